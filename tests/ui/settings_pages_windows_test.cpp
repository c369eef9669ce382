// The General, Language, History, Learning and Feedback pages in the real settings window on
// the rigs' X server, clicked and typed into, with screenshots at the running scale.
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <algorithm>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "PasteTarget.h"
#include "TestSupport.h"
#include "SettingsShell.h"
#include "UiTestSupport.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "dictation/HintPromptService.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "ui/common/PreviousApplication.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"
#include "refinement/style/StyleLearningService.h"
#include "ui/settings/SettingsWindowController.h"

using namespace parlwise;
using namespace parlwise::ui;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;

namespace {

// controller is declared after the services it is given, so it is destroyed before them.
struct Shell : test::SettingsShellParts {
  TranscriptionHistoryService history;
  TextInjectionService injection;
  StyleLearningService style;
  FeedbackTransport feedbackTransport;
  std::unique_ptr<SettingsWindowController> controller;
  // This records the texts the History page asks to add to the dictionary, in order.
  QStringList dictionaryRequests;
  // The window the settings window handed the focus to when it stepped aside.
  std::optional<quint32> focusedOnLeaving;

  // Each call builds a new controller, and any window from an earlier call is released with the
  // old one.
  QQuickWindow* open(SettingsSection section) {
    SettingsPageServices pages{&history,
                               &injection,
                               &style,
                               &llm,
                               [this](const QString& text) { dictionaryRequests.append(text); },
                               [this] { return focusedOnLeaving = stepAsideForPreviousApplication(controller->window()); },
                               feedbackTransport};
    SettingsServices services = settingsServices(pages);
    controller = std::make_unique<SettingsWindowController>(std::move(services));
    controller->show(section);
    QQuickWindow* window = controller->window();
    // EXPECT is used because gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
};

// The network as the Feedback page's real submission meets it: each request's address is
// recorded, then the request goes to the loopback peer instead, which records its body.
class CapturingNetwork : public QNetworkAccessManager {
 public:
  explicit CapturingNetwork(QUrl peer) : peer_(std::move(peer)) {}
  QList<QUrl> addresses;

 protected:
  // The address the application chose is recorded before the request is redirected. The peer then
  // receives the same headers and body at its own address.
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* body) override {
    addresses.append(request.url());
    QNetworkRequest toPeer(request);
    toPeer.setUrl(peer_);
    return QNetworkAccessManager::createRequest(op, toPeer, body);
  }

 private:
  QUrl peer_;
};

void scrollTo(QQuickWindow* window, const QString& name) {
  // This wraps the shared helper so a failed scroll names the item. The ASSERT leaves only this
  // helper, not the test.
  ASSERT_TRUE(test::scrollTo(window, name)) << name.toStdString();
}

void rightClick(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  ASSERT_TRUE(item) << name.toStdString();
  // The item's centre is mapped to scene coordinates, which is what the window's mouse event
  // expects.
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::RightButton, {}, centre.toPoint());
  // Pending events are processed so the context menu exists before the next click looks for it.
  QCoreApplication::processEvents();
}

class SettingsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
    // A fixed version gives the Feedback page a known version text.
    QCoreApplication::setApplicationVersion("1.2.3");
  }
};

}  // namespace

TEST_F(SettingsPages, GeneralAndLanguageWriteTheSettings) {
  Shell shell;
  QQuickWindow* window = shell.open(SettingsSection::general);
  ASSERT_TRUE(waitForItem(window, "showDockIconSwitch"));
  screenshot(window, "pages-general");
  ASSERT_TRUE(click(window, "showDockIconSwitch"));
  ASSERT_TRUE(click(window, "showMenuBarIconSwitch"));
  EXPECT_FALSE(shell.settings.showDockIcon());
  EXPECT_FALSE(shell.settings.showMenuBarIcon());
  // With both icons hidden a warning appears, and turning one back on removes it.
  ASSERT_TRUE(waitForItem(window, "iconsHiddenWarning"));
  screenshot(window, "pages-general-icons-hidden");
  ASSERT_TRUE(click(window, "showMenuBarIconSwitch"));
  EXPECT_TRUE(test::waitUntil([&] { return !findItem(window, "iconsHiddenWarning"); }, std::chrono::seconds(5)));
  // Sounds off hides the pickers but keeps the names.
  scrollTo(window, "playSoundFeedbackSwitch");
  ASSERT_TRUE(click(window, "playSoundFeedbackSwitch"));
  EXPECT_TRUE(test::waitUntil([&] { return !findItem(window, "startSoundPicker"); }, std::chrono::seconds(5)));
  // Turning sounds off hides the pickers but keeps the chosen sound name.
  EXPECT_EQ(shell.settings.startSoundName(), "Purr");

  ASSERT_TRUE(click(window, "sidebar_Language"));
  ASSERT_TRUE(waitForItem(window, "systemLanguageRow"));
  screenshot(window, "pages-language");
  scrollTo(window, "language_de");
  ASSERT_TRUE(click(window, "language_de"));
  EXPECT_EQ(shell.settings.selectedLanguage(), "de");
  EXPECT_EQ(shell.state.selectedLanguage(), "de");
  screenshot(window, "pages-language-chosen");
}

TEST_F(SettingsPages, LearningAddsSamplesWhenSwitchedOn) {
  Shell shell;
  QQuickWindow* window = shell.open(SettingsSection::learning);
  ASSERT_TRUE(waitForItem(window, "enableStyleLearning"));
  // The contacts section exists only after learning is switched on.
  EXPECT_FALSE(findItem(window, "contactsSection"));
  screenshot(window, "pages-learning-off");
  ASSERT_TRUE(click(window, "enableStyleLearning"));
  ASSERT_TRUE(shell.settings.enableStyleLearning());
  ASSERT_TRUE(click(window, "sampleInput"));
  test::typeText(window, "Thanks, see you soon.");
  // The add button is enabled asynchronously after typing, so the test waits for it.
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, "addSample")->isEnabled(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(click(window, "addSample"));
  ASSERT_EQ(shell.style.samples().size(), 1);
  EXPECT_EQ(shell.style.samples()[0].text, "Thanks, see you soon.");
  ASSERT_TRUE(waitForItem(window, "sample_0"));
  ASSERT_TRUE(waitForItem(window, "contactsSection"));
  screenshot(window, "pages-learning-on");
}

TEST_F(SettingsPages, FeedbackSendsToTheHttpsPeerAndThanks) {
  Shell shell;
  const auto tls = test::makeSelfSignedTls(shell.home.root());
  if (!tls) GTEST_SKIP() << "needs openssl";
  test::LoopbackHttpServer peer(tls->server);
  peer.route("POST", "/feedback", test::HttpResponse::withBody(200, "ok"));
  CapturingNetwork network(peer.url("/feedback"));
  // Requests go through the capturing network and trust the self-signed peer via the client TLS
  // setup.
  shell.feedbackTransport = {&network, std::chrono::seconds(60), tls->client};
  // Nothing configured: reports go to the application's own service.
  UserDefaultsStore::shared().remove("feedbackEndpointURL");
  UserDefaultsStore::shared().remove("feedbackAccessKey");
  QQuickWindow* window = shell.open(SettingsSection::feedback);
  ASSERT_TRUE(waitForItem(window, "sendFeedback"));
  // With an empty body, sending is disabled from the start.
  EXPECT_FALSE(findItem(window, "sendFeedback")->isEnabled());
  // The first category is shown chosen before anything is clicked.
  EXPECT_EQ(findItem(window, "feedbackType")->property("currentIndex").toInt(), 0);
  EXPECT_TRUE(findItem(window, "feedbackType_0")->property("checked").toBool());
  screenshot(window, "pages-feedback");
  ASSERT_TRUE(click(window, "feedbackType_1"));
  ASSERT_TRUE(click(window, "feedbackBody"));
  test::typeText(window, "Please add dark mode");
  scrollTo(window, "wantsReply");
  ASSERT_TRUE(click(window, "wantsReply"));
  ASSERT_TRUE(click(window, "replyEmail"));
  test::typeText(window, "a");
  ASSERT_TRUE(waitForItem(window, "emailHint"));
  screenshot(window, "pages-feedback-invalid-email");
  test::typeText(window, "@example.org");
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, "sendFeedback")->isEnabled(); }, std::chrono::seconds(5)));
  scrollTo(window, "sendFeedback");
  ASSERT_TRUE(click(window, "sendFeedback"));
  ASSERT_TRUE(waitForItem(window, "sentOK"));
  screenshot(window, "pages-feedback-sent");
  // The application aimed at its default address, even though the peer received the request.
  EXPECT_EQ(network.addresses, QList<QUrl>{QUrl("https://parlwise.app/api/feedback")});
  ASSERT_EQ(peer.requests().size(), 1);
  const QJsonObject body = QJsonDocument::fromJson(peer.requests().value(0).body).object();
  // Without a configured key, the key is sent empty.
  EXPECT_EQ(body["apiKey"].toString(), "");
  EXPECT_EQ(body["category"].toString(), "Feature Request");
  EXPECT_EQ(body["body"].toString(), "Please add dark mode");
  EXPECT_EQ(body["email"].toString(), "a@example.org");
}

TEST_F(SettingsPages, HistoryBrowsesPinsAndReinjectsIntoAnotherApplication) {
  Shell shell;
  // The settings store lives as long as the process: a repeated run starts without the last pin.
  shell.settings.setPinnedEntries({});
  const QDate today = QDate::currentDate();
  shell.history.append("yesterday's note", "en", QDateTime(today.addDays(-1), QTime(8, 0)), false, std::nullopt);
  // Times just after midnight always lie before the current time, so both entries count as
  // today's. The later one becomes row 0.
  shell.history.append("first today", "en", QDateTime(today, QTime(0, 0, 1)), false, std::nullopt);
  shell.history.append("paste me again", "en", QDateTime(today, QTime(0, 0, 2)), false, std::nullopt);

  test::PasteTarget target(PARLWISE_PASTE_TARGET);
  ASSERT_TRUE(target.waitReady());
  QQuickWindow* window = shell.open(SettingsSection::history);
  ASSERT_TRUE(waitForItem(window, "row_0"));
  screenshot(window, "pages-history");

  rightClick(window, "row_1");
  ASSERT_TRUE(click(window, "pin"));
  ASSERT_TRUE(waitForItem(window, "pinnedRow_1"));
  EXPECT_EQ(shell.settings.pinnedEntries().size(), 1);
  screenshot(window, "pages-history-pinned");

  ASSERT_TRUE(click(window, "searchField"));
  test::typeText(window, "note");
  // The search runs off the window's thread: the rows of earlier keystrokes may show first.
  EXPECT_TRUE(test::waitUntil([&] { return findItem(window, "row_0") && !findItem(window, "row_1"); },
                              std::chrono::seconds(30)));
  screenshot(window, "pages-history-search");
  // Four backspaces erase "note" and return the page to the day view with its label.
  for (int i = 0; i < 4; ++i) QTest::keyClick(window, Qt::Key_Backspace);
  ASSERT_TRUE(waitForItem(window, "dayLabel"));

  rightClick(window, "row_0");
  ASSERT_TRUE(click(window, "registerToDictionary"));
  // The dictionary callback receives the newest row's text.
  EXPECT_EQ(shell.dictionaryRequests, QStringList{"paste me again"});

  rightClick(window, "row_0");
  ASSERT_TRUE(click(window, "reinject"));
  // Re-injection hands focus to the paste target, types the text there and hides the settings
  // window.
  EXPECT_EQ(shell.focusedOnLeaving, target.window());
  EXPECT_TRUE(target.waitForText("paste me again")) << target.text().toStdString();
  EXPECT_FALSE(window->isVisible());
}
