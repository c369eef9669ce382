// Switching speech engines on the Models page while the application runs, in this process on
// the rigs' desktop: the page is clicked, the shell reacts to the changed setting, and the
// next dictation through the held key goes to the engine chosen last. Each choice loads its
// model once, a choice that overtakes a running load wins, and a switch in the middle of a
// dictation leaves the following one to the new engine.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SpeechFixtures.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/qwen3/QwenASREngine.h"
#include "foundation/SettingsManager.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "ui/UiWiring.h"
#include "ui/settings/SettingsWindowController.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>
#include "CraftedModelDictation.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString kSentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");

void copyFolder(const QString& from, const QString& to) {
  for (QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
    const QString file = it.next();
    const QString target = to + "/" + QDir(from).relativeFilePath(file);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::copy(file, target);
  }
}

// Holds the dictation key over the first spoken sentence and returns what the field received.
std::optional<QString> dictate(const std::function<void()>& whileHeld = {}) {
  Child field(PARLWISE_PASTE_TARGET, QProcessEnvironment::systemEnvironment());
  if (!waitUntil([&] { return field.output.contains("READY"); }, 10s)) return std::nullopt;
  sendKey(XK_F5, true);
  waitUntil([] { return false; }, 500ms);
  const bool played = playIntoMicrophone(spokenSentences().front().wav);
  if (whileHeld) whileHeld();
  waitUntil([] { return false; }, 300ms);
  sendKey(XK_F5, false);
  if (!played) return std::nullopt;
  // A dictation whose engine went away while it was held brings no text: no need to wait long.
  return waitForFieldText(field.output, whileHeld ? 15s : 60s);
}

bool clickRow(QQuickWindow* window, const QString& name) { return scrollTo(window, name) && click(window, name); }

}  // namespace

TEST(EngineSwitching, ModelsPageChoicesLoadOnceAndTheNextDictationUsesTheChosenEngine) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  QTemporaryDir work;
  QByteArray failure;
  const QString checkpoint = craftQwen3ASRCheckpoint(work.path(), kSentence, &failure);
  ASSERT_FALSE(checkpoint.isEmpty()) << failure.toStdString();
  qputenv("QWEN3_CACHE_DIR", (home.root() + "/qwen3-cache").toUtf8());
  copyFolder(checkpoint, qwen3ModelDirectory(kRepo));

  LogCapture log;
  AppDelegate delegate(std::make_unique<keyevents::X11KeyEventSource>());
  ui::UiWindows windows(delegate);
  SettingsManager& settings = delegate.settings();
  settings.setSelectedMode("develop");
  settings.setSelectedASREngine("");
  settings.setUseLLMRefinement(false);
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return delegate.appState().isInitialized() && delegate.appState().statusMessage() == "Ready"; }));

  ASRBenchmarkService& asr = delegate.asrBenchmarkService();
  QwenASREngine* engine = asr.qwenEngine();
  ASSERT_TRUE(engine);
  // Every load of the engine, also one that begins while another runs, writes this line.
  auto loadsStarted = [&] { return log.countStartingWith("Memory before load"); };
  auto settled = [&] { return !engine->isLoading() && delegate.appState().isModelLoaded(); };
  auto qwenTranscriptions = [&] { return log.linesContaining("[Qwen3-ASR] transcribe language=").size(); };

  windows.showSettings("Models");
  QQuickWindow* window = windows.settings()->window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QString status = "status_" + kRepo;
  ASSERT_TRUE(waitForItem(window, status));

  // One choice, one load: the page's own load and the shell's reaction to the setting meet.
  ASSERT_TRUE(clickRow(window, status));
  ASSERT_TRUE(waitUntil([&] { return asr.activeEngine() == ASREngine::qwen && settled(); }, 120s));
  waitUntil([] { return false; }, 500ms);
  EXPECT_EQ(loadsStarted(), 1);
  EXPECT_EQ(engine->loadedModelID(), kRepo);
  EXPECT_EQ(settings.selectedASREngine(), "qwen");
  EXPECT_EQ(settings.selectedASRModelName(), kRepo);
  screenshot(window, "app-engine-switch-qwen");
  const std::optional<QString> first = dictate();
  ASSERT_TRUE(first) << "no text arrived from the Qwen dictation";
  EXPECT_EQ(first->trimmed(), kSentence);
  EXPECT_EQ(qwenTranscriptions(), 1);

  // Back to the built-in engine, then Qwen again and at once the built-in engine once more:
  // the last choice wins whether or not the load had ended.
  auto chooseOriginal = [&] {
    ASSERT_TRUE(clickRow(window, "originalRow"));
    // The question comes only while an engine is active.
    if (waitUntil([&] { return findItem(window, "asrChangeConfirm") != nullptr; }, 2s)) {
      ASSERT_TRUE(click(window, "asrChangeConfirm"));
    }
    ASSERT_TRUE(waitUntil([&] { return settings.selectedASREngine().isEmpty(); }, 10s));
  };
  chooseOriginal();
  ASSERT_TRUE(waitUntil([&] { return !asr.activeEngine(); }, 10s));
  const int before = loadsStarted();
  ASSERT_TRUE(clickRow(window, status));
  chooseOriginal();
  ASSERT_TRUE(waitUntil([&] { return !engine->isLoading(); }, 120s));
  waitUntil([] { return false; }, 1s);
  EXPECT_EQ(loadsStarted(), before + 1);
  EXPECT_FALSE(asr.activeEngine()) << "a load the built-in engine overtook stayed active";
  EXPECT_FALSE(engine->loadedModelID());
  EXPECT_TRUE(delegate.appState().isModelLoaded());
  EXPECT_EQ(settings.selectedASREngine(), "");

  // Qwen once more, then the built-in engine chosen while a dictation is held: that dictation
  // ends without Qwen's text reaching the field, and the next one is the built-in engine's.
  ASSERT_TRUE(waitUntil([&] { return findItem(window, status) && findItem(window, status)->isEnabled(); }, 30s));
  ASSERT_TRUE(clickRow(window, status));
  ASSERT_TRUE(waitUntil([&] { return asr.activeEngine() == ASREngine::qwen && settled(); }, 120s));
  const auto transcribedBefore = qwenTranscriptions();
  dictate(chooseOriginal);
  ASSERT_TRUE(waitUntil([&] { return delegate.appState().recordingState() == RecordingState::idle; }, 60s));
  EXPECT_FALSE(asr.activeEngine());
  const auto afterSwitch = qwenTranscriptions();
  const std::optional<QString> builtIn = dictate();
  ASSERT_TRUE(builtIn) << "no text arrived from the built-in engine";
  EXPECT_FALSE(builtIn->trimmed().isEmpty());
  EXPECT_EQ(qwenTranscriptions(), afterSwitch) << "the dictation after the switch went to Qwen";
  EXPECT_LE(afterSwitch, transcribedBefore + 1);
  screenshot(window, "app-engine-switch-original");
  window->close();
}
