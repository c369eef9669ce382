// A new user's first start in the whole application: the wizard from its first step to Done
// with the mouse, a hub that has none of the models, and then every settings page. Each screen
// is photographed and read: no localisation key where English belongs, no character the fonts
// cannot draw, no picker without its choice, no editor without a frame.
#include <QQuickItem>
#include <QQuickWindow>
#include <functional>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "foundation/SettingsManager.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "ui/UiWiring.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/onboarding/OnboardingWizardModel.h"
#include "ui/settings/SettingsWindowController.h"

using namespace parlwise;
using namespace parlwise::ui;
using namespace std::chrono_literals;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::sceneRect;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;

namespace {

// What every screen of the walk must get right.
void lookAt(QQuickWindow* window, const QString& name) {
  screenshot(window, name);
  EXPECT_EQ(test::visibleKeyTexts(window), QStringList{}) << name.toStdString();
  EXPECT_EQ(test::undrawableCharacters(window), QStringList{}) << name.toStdString();
  EXPECT_EQ(test::blankPickers(window), QStringList{}) << name.toStdString();
  EXPECT_EQ(test::unframedEditors(window), QStringList{}) << name.toStdString();
}

QString fileName(QString title) {
  return title.toLower().remove('(').remove(')').replace(' ', '-');
}

// The item sits in the middle of the page's width (within a tenth of it).
void expectCentredOnPage(QQuickWindow* window, const QQuickItem* item, const QString& what) {
  const QQuickItem* page = waitForItem(window, "page");
  ASSERT_TRUE(item && page) << what.toStdString();
  const QRectF area = sceneRect(page), box = sceneRect(item);
  EXPECT_NEAR(box.center().x(), area.center().x(), area.width() / 10) << what.toStdString();
}

class NewUserWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop and microphone";
  }
};

TEST_F(NewUserWalk, FromTheFirstStartThroughTheWizardToEverySettingsPage) {
  test::TemporaryHome home;
  // A hub without any model: the speech and formatting models cannot be fetched.
  test::LoopbackHttpServer hub;
  qputenv("HF_ENDPOINT", hub.baseUrl().toUtf8());
  // The microphone has a long name, as some devices have (the rigs' feed under another name).
  const QString longName = "USB Audio Device with a Very Long Product Name (Analog Stereo Microphone Input)";
  // The rigs' microphone made anew under that name (this test holds the microphone).
  auto describeMicrophone = [](const QString& description) {
    QByteArray modules;
    test::runCommand("pactl", {"list", "modules", "short"}, &modules, 10000);
    for (const QByteArray& line : modules.split('\n'))
      if (line.contains("source_name=parlwise_mic "))
        test::runCommand("pactl", {"unload-module", QString::fromUtf8(line.split('\t').value(0))}, nullptr, 10000);
    const int loaded = test::runCommand(
        "pactl", {"load-module", "module-remap-source", "master=parlwise_mic_feed.monitor", "source_name=parlwise_mic",
                  "source_properties='device.description=\"" + description + "\"'"}, nullptr, 10000);
    test::runCommand("pactl", {"set-default-source", "parlwise_mic"}, nullptr, 10000);
    return loaded;
  };
  ASSERT_EQ(describeMicrophone(longName), 0);
  struct Restore {
    std::function<int(const QString&)> describe;
    ~Restore() { describe("ParlwiseVirtualMicrophone"); }
  } restore{describeMicrophone};
  AppDelegate delegate(std::make_unique<keyevents::X11KeyEventSource>());
  UiWindows windows(delegate);
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  auto settingsShown = [&] {
    return windows.settings() && windows.settings()->window() && windows.settings()->window()->isVisible();
  };

  OnboardingWindowController* onboarding = windows.onboarding();
  ASSERT_TRUE(onboarding);
  QQuickWindow* wizard = onboarding->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  ASSERT_TRUE(waitForItem(wizard, "loginSkip"));
  lookAt(wizard, "walk-1-permissions");
  EXPECT_FALSE(settingsShown()) << "the settings window opened over the setup";
  ASSERT_TRUE(click(wizard, "loginSkip"));
  ASSERT_TRUE(test::waitUntil([&] { return waitForItem(wizard, "next")->isEnabled(); }));
  ASSERT_TRUE(click(wizard, "next"));
  ASSERT_TRUE(test::waitUntil([&] { return onboarding->wizard()->currentStep() == 1; }));

  // The language picker shows the language in force from the start.
  QQuickItem* language = waitForItem(wizard, "language");
  ASSERT_TRUE(language);
  EXPECT_GE(language->property("currentIndex").toInt(), 0);
  EXPECT_FALSE(language->property("displayText").toString().isEmpty());
  // The speech model's failed download is the step's error, and Next leads to the alert.
  ASSERT_TRUE(waitForItem(wizard, "modelFailed")) << "the failure never reached the step";
  EXPECT_FALSE(findItem(wizard, "modelLoading"));
  lookAt(wizard, "walk-2-basic-settings-failed");
  ASSERT_TRUE(click(wizard, "next"));
  ASSERT_TRUE(waitForItem(wizard, "continueWithoutFormatting")) << "no alert";
  EXPECT_TRUE(test::findText(wizard, "AI Model Not Ready"));
  lookAt(wizard, "walk-2-model-not-ready");
  ASSERT_TRUE(click(wizard, "continueWithoutFormatting"));
  ASSERT_TRUE(test::waitUntil([&] { return onboarding->wizard()->currentStep() == 2; }));
  ASSERT_TRUE(waitForItem(wizard, "script"));
  lookAt(wizard, "walk-3-test-recording");
  EXPECT_FALSE(settingsShown()) << "the settings window opened over the setup";
  ASSERT_TRUE(click(wizard, "done"));
  ASSERT_TRUE(test::waitUntil([&] { return delegate.settings().onboardingCompleted(); }));

  // After the wizard the start-up chain shows the settings window; every page is walked.
  if (!test::waitUntil(settingsShown, 30s)) windows.showSettings("General");
  QQuickWindow* window = windows.settings()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QQuickItem* sidebar = waitForItem(window, "sidebar");
  ASSERT_TRUE(sidebar);
  QStringList titles;
  for (const QVariant& row : sidebar->property("model").toList()) titles << row.toMap()["title"].toString();
  ASSERT_GE(titles.size(), 8);
  for (const QString& title : titles) {
    SCOPED_TRACE(title.toStdString());
    ASSERT_TRUE(click(window, "sidebar_" + title));
    test::waitUntil([&] { return !test::anyTransition(window); }, 5s);
    QTest::qWait(300);  // the page's first layout
    lookAt(window, "walk-page-" + fileName(title));
  }

  // Style learning on shows the sample editor.
  ASSERT_TRUE(click(window, "sidebar_Learning (Beta)"));
  ASSERT_TRUE(click(window, "enableStyleLearning"));
  ASSERT_TRUE(waitForItem(window, "sampleInput"));
  lookAt(window, "walk-page-learning-on");

  // The page heading is the page's own title.
  ASSERT_TRUE(click(window, "sidebar_Read Aloud (Beta)"));
  ASSERT_TRUE(test::waitUntil([&] {
    const QQuickItem* heading = findItem(window, "pageHeading");
    return heading && heading->property("text").toString() == "Read Aloud";
  }, 10s)) << (findItem(window, "pageHeading") ? findItem(window, "pageHeading")->property("text").toString().toStdString()
                                                : "no heading");

  // The dictionary's empty state sits in the middle of the page.
  ASSERT_TRUE(click(window, "sidebar_Replacement"));
  ASSERT_TRUE(test::waitUntil([&] { return test::findText(window, "No dictionary entries"); }, 10s));
  expectCentredOnPage(window, test::findText(window, "No dictionary entries"), "dictionary empty state");

  // So does a search's.
  ASSERT_TRUE(click(window, "sidebar_History"));
  ASSERT_TRUE(click(window, "searchField"));
  test::typeText(window, "zzzq");
  ASSERT_TRUE(test::waitUntil([&] { return test::findText(window, "No results found"); }, 10s));
  screenshot(window, "walk-page-history-no-results");
  expectCentredOnPage(window, test::findText(window, "No results found"), "search empty state");

  // The microphone's long name stops short of its button.
  ASSERT_TRUE(click(window, "sidebar_General"));
  ASSERT_TRUE(test::waitUntil([&] {
    const QQuickItem* name = findItem(window, "microphoneName");
    return name && name->property("text").toString() == longName;
  }, 20s)) << "the long-named device never became the microphone";
  screenshot(window, "walk-page-general-long-microphone");
  QQuickItem* microphone = waitForItem(window, "microphoneName");
  QQuickItem* soundSettings = waitForItem(window, "openSoundSettings");
  const QQuickItem* label = test::findText(window, "Microphone");
  ASSERT_TRUE(microphone && soundSettings && label);
  // Where the name is painted: text wider than its label spills out of it.
  const QRectF nameBox = sceneRect(microphone);
  const qreal painted = microphone->property("contentWidth").toReal();
  const bool rightAligned = microphone->property("horizontalAlignment").toInt() == Qt::AlignRight;
  const qreal nameLeft = rightAligned ? nameBox.right() - painted : nameBox.left();
  const qreal nameRight = rightAligned ? nameBox.right() : nameBox.left() + painted;
  const std::string name = microphone->property("text").toString().toStdString();
  EXPECT_GE(nameLeft, sceneRect(label).left() + label->property("contentWidth").toReal()) << name;
  EXPECT_LE(nameRight, sceneRect(soundSettings).left()) << name;
  EXPECT_LE(sceneRect(soundSettings).right(), sceneRect(waitForItem(window, "page")).right()) << "button cut";

  // The Debug page, which only a developer's start opens, with the Gemma 4 view in its margins.
  window->close();
  ASSERT_TRUE(test::waitUntil([&] { return !window->isVisible(); }, 10s));
  windows.showSettings("Debug");
  window = windows.settings()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QQuickItem* gemma = waitForItem(window, "gemma4Verification");
  ASSERT_TRUE(gemma);
  QTest::qWait(300);
  lookAt(window, "walk-page-debug");
  const QRectF page = sceneRect(waitForItem(window, "page"));
  for (QQuickItem* item : test::visibleItems(window)) {
    if (!item->inherits("QQuickText") || !gemma->isAncestorOf(item)) continue;
    const qreal right = sceneRect(item).left() + std::min(item->width(), item->property("contentWidth").toReal());
    EXPECT_LE(right, page.right() - 12) << item->property("text").toString().toStdString();
  }
}

}  // namespace
