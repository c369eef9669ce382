// The first start of the whole application in this process: the wizard it opens, and the
// dictation key that wizard installs held down with XTest while the script is spoken into the
// rigs' microphone. A process of its own, so the defaults are those of a first start.
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/hotkeys/HotkeyManager.h"
#include "app/state/AppState.h"
#include "foundation/SettingsManager.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "ui/UiWiring.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/onboarding/TestRecordingModel.h"

// After Qt: Xlib's macros clash with Qt's names.
#include "DesktopDriving.h"
#include <X11/keysym.h>

using namespace parlwise;
using namespace parlwise::ui;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;

namespace {

TEST(WizardDictation, TheTestRecordingShowsWhatTheHeldDictationKeyRecorded) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop and microphone";
  test::TemporaryHome home;
  // A hub that has none of the models: the speech model's download fails.
  test::LoopbackHttpServer hub;
  qputenv("HF_ENDPOINT", hub.baseUrl().toUtf8());
  AppDelegate delegate(std::make_unique<keyevents::X11KeyEventSource>());
  UiWindows windows(delegate);
  delegate.settings().setSelectedLanguage("en");
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  OnboardingWindowController* onboarding = windows.onboarding();
  ASSERT_TRUE(onboarding);
  QQuickWindow* window = onboarding->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(click(window, "loginSkip"));
  ASSERT_TRUE(test::waitUntil([&] { return waitForItem(window, "next")->isEnabled(); }));
  ASSERT_TRUE(click(window, "next"));
  ASSERT_TRUE(test::waitUntil([&] { return onboarding->wizard()->currentStep() == 1; }));
  // The preparation fetches the Qwen3-ASR model balance mode uses; the hub's refusal is shown
  // on the step, not a progress line that never ends.
  ASSERT_TRUE(waitForItem(window, "modelFailed")) << "no error shown";
  EXPECT_FALSE(findItem(window, "modelLoading"));
  EXPECT_FALSE(waitForItem(window, "modelError")->property("text").toString().isEmpty());
  EXPECT_NE(delegate.settings().selectedASREngine(), "apple_v2");
  screenshot(window, "onboarding-2-model-failed");
  ASSERT_TRUE(click(window, "next"));
  ASSERT_TRUE(waitForItem(window, "continueWithoutFormatting")) << "no alert";
  screenshot(window, "onboarding-2-model-not-ready");
  ASSERT_TRUE(click(window, "continueWithoutFormatting"));
  ASSERT_TRUE(test::waitUntil([&] { return onboarding->wizard()->currentStep() == 2; }));
  EXPECT_EQ(delegate.settings().selectedMode(), "plainText");
  EXPECT_EQ(delegate.settings().selectedASREngine(), "");
  // Nothing but the wizard has started, yet leaving the settings step installed the key.
  EXPECT_FALSE(delegate.appState().isInitialized());
  ASSERT_TRUE(test::waitUntil([&] {
    return delegate.hotkeyManager() && delegate.hotkeyManager()->detector()->isRunning();
  }));

  QQuickItem* script = waitForItem(window, "script");
  QQuickItem* status = waitForItem(window, "status");
  ASSERT_TRUE(script && status);
  QTemporaryDir dir;
  const QString wav = dir.filePath("script.wav");
  ASSERT_TRUE(test::renderSpeech(script->property("text").toString(), wav, 130)) << "espeak-ng or sox failed";
  EXPECT_EQ(status->property("text").toString(), "Ready");

  test::sendKey(XK_F5, true);
  ASSERT_TRUE(test::waitUntil([&] { return status->property("text").toString() == "Recording..."; }));
  screenshot(window, "onboarding-3-recording");
  QProcess* playing = test::startPlayingIntoMicrophone(wav, window);
  ASSERT_TRUE(test::waitUntil([&] { return playing->state() == QProcess::NotRunning; }));
  EXPECT_EQ(playing->exitCode(), 0);
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));  // the last word reaches the recorder
  test::sendKey(XK_F5, false);

  // What the step shows is the recognised text and its score against the script.
  QQuickItem* finalText = waitForItem(window, "finalText");
  ASSERT_TRUE(finalText);
  ASSERT_TRUE(test::waitUntil([&] { return !onboarding->wizard()->step()->property("finalText").toString().isEmpty(); }))
      << status->property("text").toString().toStdString();
  const QString recognised = delegate.appState().transcribedText();
  EXPECT_EQ(finalText->property("text").toString(), recognised);
  const int score = accuracyScore(script->property("text").toString(), recognised);
  EXPECT_GT(score, 0) << recognised.toStdString();
  QQuickItem* accuracy = waitForItem(window, "accuracy");
  ASSERT_TRUE(accuracy);
  EXPECT_EQ(accuracy->property("text").toString(), QStringLiteral("Accuracy: %1%").arg(score));
  EXPECT_EQ(status->property("text").toString(), "Ready");
  screenshot(window, "onboarding-3-spoken");
}

}  // namespace
