// The Read Aloud page in the real settings window on the rigs' X server: the model downloaded
// and loaded with clicks, a text typed, synthesized, played and saved; screenshots at the
// running scale.
#include <QFile>
#include <algorithm>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "ReadAloudRig.h"
#include "TestSupport.h"
#include "SettingsShell.h"
#include "UiTestSupport.h"
#include "foundation/KeychainService.h"
#include "tts/GeminiCloudAccess.h"
#include "ui/readaloud/TTSQwen3LocalSectionModel.h"
#include "ui/settings/SettingsWindowController.h"

// After Qt: Xlib's macros clash with Qt's names.
#include "DesktopDriving.h"

using namespace parlwise;
using namespace parlwise::ui;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;

namespace {

// Shell adds the Read Aloud rig, a list of every path the page asks to reveal, and the window
// controller to the shared settings parts. The tests count `revealed` to learn when a save has
// finished and which file it wrote.
struct Shell : test::SettingsShellParts {
  test::ReadAloudRig rig;
  QStringList revealed;
  std::unique_ptr<SettingsWindowController> controller;

  // The standard settings services are kept, but the Read Aloud page factory is replaced. The page
  // is built over the rig's service, playback and defaults, with helpers that never open a dialog.
  // The window comes back only after it is exposed, so callers can look items up at once.
  QQuickWindow* open(SettingsSection section) {
    SettingsServices services = settingsServices();
    services.makeReadAloudPage = [this]() -> QObject* {
      TTSDownloadHelpers helpers;
      // Each save request is answered at once with the page's proposed file name inside the rig's
      // directory, so the saved file can be found on disk.
      helpers.chooseDestination = [this](const TTSSavePanelRequest& request) {
        return std::optional(rig.dir.filePath(request.proposedName));
      };
      helpers.reveal = [this](const QString& path) { revealed << path; };
      return new TTSQwen3LocalSectionModel(*rig.service, rig.playback, rig.defaults, helpers);
    };
    controller = std::make_unique<SettingsWindowController>(std::move(services));
    controller->show(section);
    QQuickWindow* window = controller->window();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that
    // return void.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
};

// The text is empty when the item never appears, so a comparison against it fails instead of
// dereferencing null.
QString labelText(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  return item ? item->property("text").toString() : QString();
}

// Scrolls the page so that the item is in the window, as a person would before clicking it.
bool clickScrolled(QQuickWindow* window, const QString& name) {
  // A missing item reports failure without scrolling or clicking.
  QQuickItem* item = waitForItem(window, name);
  if (!item) return false;
  // The walk climbs the ancestors to the nearest Flickable and scrolls only that one, because of
  // the break.
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable")) continue;
    // This is the item's top-left corner in the flickable's content coordinates, which is the same
    // space that contentY measures.
    const QPointF inContent = item->mapToItem(p->property("contentItem").value<QQuickItem*>(), QPointF(0, 0));
    // `room` is the largest scroll offset. For example, contentHeight 1200 in a view 800 high
    // gives 400. When the content is shorter than the view, `room` is negative and the max below
    // turns it into 0.
    const double room = p->property("contentHeight").toDouble() - p->height();
    // The item is placed a third of the way down the view and clamped to the scrollable range. For
    // an item at y 900 in an 800-high view, 900 − 266.7 = 633.3, which is clamped to 400.
    p->setProperty("contentY", std::clamp(inContent.y() - p->height() / 3, 0.0, std::max(0.0, room)));
    break;
  }
  // Pending events are handled so the new contentY is laid out before `click` works out where the
  // item sits.
  QCoreApplication::processEvents();
  return click(window, name);
}

class ReadAloudPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, on machines without the rigs' X server.
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
  }
};

}  // namespace

TEST_F(ReadAloudPage, DownloadLoadSynthesizePlayAndSave) {
  Shell shell;
  QQuickWindow* window = shell.open(SettingsSection::readAloud);
  // This is an ASSERT, because every later step looks for items that exist only on the real page.
  ASSERT_NE(waitForItem(window, "inputText"), nullptr) << "the page is shown, not the placeholder";
  EXPECT_EQ(findItem(window, "unavailable"), nullptr);
  EXPECT_EQ(findItem(window, "downloadSection"), nullptr);  // nothing synthesized yet
  EXPECT_EQ(findItem(window, "errorSection"), nullptr);
  EXPECT_EQ(labelText(window, "synthesizeLabel"), QStringLiteral("Synthesize"));
  screenshot(window, "readaloud-not-downloaded");

  // The model is downloaded and loaded with clicks. The wait then needs both the load button gone
  // and the status label showing the check mark.
  ASSERT_TRUE(click(window, "download_qwen3tts"));
  ASSERT_TRUE(click(window, "load_qwen3tts"));
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, "load_qwen3tts") == nullptr &&
                                           labelText(window, "status_qwen3tts") == QStringLiteral("\u2714"); }));

  ASSERT_TRUE(click(window, "inputText"));
  test::typeText(window, "Hello there");
  // "Hello there" is 11 characters, counting the space.
  EXPECT_EQ(labelText(window, "charCount"), QStringLiteral("11 chars"));
  // Typed text is written through to the defaults at once under `ttsTabLastText`.
  EXPECT_EQ(shell.rig.defaults.stringForKey("ttsTabLastText"), QStringLiteral("Hello there"));
  ASSERT_TRUE(click(window, "voicePicker"));
  ASSERT_TRUE(click(window, "voicePicker"));  // open and close again: the voice stays Serena
  screenshot(window, "readaloud-ready");

  // The button is scrolled into view first, because a plain click on an off-screen item may miss
  // it.
  ASSERT_TRUE(clickScrolled(window, "synthesizeButton"));
  // The WAV button appears only once there is a result, so its presence marks the end of
  // synthesis.
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, "downloadWAV") != nullptr; }));
  // Exactly one engine request is expected. The voice goes out in lower case even though the
  // picker shows "Serena".
  ASSERT_EQ(shell.rig.engine()->requests.size(), 1u);
  EXPECT_EQ(shell.rig.engine()->requests[0].text, QStringLiteral("Hello there"));
  EXPECT_EQ(shell.rig.engine()->requests[0].voice, QStringLiteral("serena"));
  EXPECT_EQ(labelText(window, "durationLine"), QStringLiteral("Duration: 0.3s"));
  // The page waits for playback to settle to idle before checking that the button now reads
  // "Regenerate".
  ASSERT_TRUE(test::waitUntil([&] { return shell.rig.playback.state() == TTSPlayback::State::idle; }));
  EXPECT_EQ(labelText(window, "synthesizeLabel"), QStringLiteral("Regenerate"));

  // The fourth speed button sets a playback rate of 1.5.
  ASSERT_TRUE(clickScrolled(window, "speed_3"));
  EXPECT_FLOAT_EQ(shell.rig.playback.rate(), 1.5f);
  ASSERT_TRUE(clickScrolled(window, "playButton"));
  EXPECT_TRUE(test::waitUntil([&] { return shell.rig.playback.state() == TTSPlayback::State::playing; }));
  screenshot(window, "readaloud-playing");
  ASSERT_TRUE(clickScrolled(window, "stopButton"));
  // Stop is checked without waiting, so the click must move playback to idle before it returns.
  EXPECT_EQ(shell.rig.playback.state(), TTSPlayback::State::idle);

  // The WAV save reveals its path before the click returns. The MP4 save below must be waited for.
  ASSERT_TRUE(clickScrolled(window, "downloadWAV"));
  ASSERT_EQ(shell.revealed.size(), 1);
  EXPECT_TRUE(QFile::exists(shell.revealed[0]));
  EXPECT_TRUE(shell.revealed[0].endsWith(".wav"));
  ASSERT_TRUE(clickScrolled(window, "downloadMP4"));
  ASSERT_TRUE(test::waitUntil([&] { return shell.revealed.size() == 2; }));
  EXPECT_TRUE(shell.revealed[1].endsWith(".mp4"));
  // More than 1000 bytes shows that the MP4 holds real content, not just an empty container.
  EXPECT_GT(QFile(shell.revealed[1]).size(), 1000);
  EXPECT_EQ(findItem(window, "errorSection"), nullptr);
  screenshot(window, "readaloud-saved");
}

TEST_F(ReadAloudPage, AFailedLoadShowsItsMessageWithRetry) {
  Shell shell;
  // The scripted engine fails its prepare step, so the load click ends in failure. The same text
  // then shows in the header, in the model row, and, wrapped by `engineUnavailable`, in the error
  // section.
  shell.rig.scripted.failPrepare = true;
  QQuickWindow* window = shell.open(SettingsSection::readAloud);
  ASSERT_TRUE(click(window, "download_qwen3tts"));
  ASSERT_TRUE(click(window, "load_qwen3tts"));
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, "retryLoad") != nullptr; }));
  EXPECT_EQ(labelText(window, "headerFailure"), QStringLiteral("weights missing"));
  EXPECT_EQ(labelText(window, "rowFailure"), QStringLiteral("weights missing"));
  EXPECT_EQ(labelText(window, "errorMessage"),
            TTSError::engineUnavailable(QStringLiteral("weights missing")).description());
  screenshot(window, "readaloud-load-failed");
}

// The key the missing-key message sends the user here for: typed into a password field, kept in
// the desktop keyring, never shown back, and cleared again.
TEST_F(ReadAloudPage, TheCloudAPIKeyIsTypedIntoTheKeyringAndCleared) {
  // Any stored key is removed first, so the page starts in its no-key state whatever an earlier
  // run left behind.
  const QString account = QString::fromLatin1(gemini::kAPIKeyAccount);
  KeychainService::shared().deleteItem(account);
  Shell shell;
  QQuickWindow* window = shell.open(SettingsSection::readAloud);
  ASSERT_TRUE(waitForItem(window, "cloudAPIKeySection"));
  EXPECT_EQ(labelText(window, "geminiAPIKeyStatus"), "No key is saved.");
  // Clear is disabled while no key is stored. The result of `findItem` is used without a null
  // check.
  EXPECT_FALSE(findItem(window, "clearGeminiAPIKey")->isEnabled());
  ASSERT_TRUE(clickScrolled(window, "geminiAPIKeyField"));
  // `typeOnKeyboard` sends real key events, which reach only the active window, so activation is
  // awaited before typing.
  window->requestActivate();
  ASSERT_TRUE(test::waitUntil([&] { return window->isActive(); }));
  QQuickItem* field = findItem(window, "geminiAPIKeyField");
  ASSERT_TRUE(field->hasActiveFocus());
  // The inner space survives trimming, which touches only the ends, so the stored key equals the
  // typed one.
  const QString key = "AIzaTestKey 0123456789";
  test::typeOnKeyboard(key);
  EXPECT_EQ(field->property("text").toString(), key);
  // A displayText that differs from the text means the field echoes a mask and not the characters.
  EXPECT_NE(field->property("displayText").toString(), key) << "the key is shown as dots";
  screenshot(window, "readaloud-api-key-typed");
  ASSERT_TRUE(click(window, "saveGeminiAPIKey"));

  EXPECT_EQ(KeychainService::shared().read(account), key.trimmed());
  EXPECT_EQ(field->property("text").toString(), "") << "a saved key is not kept in the page";
  EXPECT_EQ(labelText(window, "geminiAPIKeyStatus"), "A key is saved in the keyring.");
  // No text of the window shows the key.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (const char* name : {"text", "displayText", "placeholderText"})
      EXPECT_FALSE(item->property(name).toString().contains("0123456789")) << item->objectName().toStdString();
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(window->contentItem());
  screenshot(window, "readaloud-api-key-saved");

  // A page opened later knows a key is stored, without reading it into the view.
  shell.controller.reset();
  Shell again;
  window = again.open(SettingsSection::readAloud);
  EXPECT_EQ(labelText(window, "geminiAPIKeyStatus"), "A key is saved in the keyring.");
  ASSERT_TRUE(clickScrolled(window, "clearGeminiAPIKey"));
  // Clearing removes the keyring entry, so reading it gives nullopt and the status returns to "No
  // key is saved."
  EXPECT_EQ(KeychainService::shared().read(account), std::nullopt);
  EXPECT_EQ(labelText(window, "geminiAPIKeyStatus"), "No key is saved.");
}
