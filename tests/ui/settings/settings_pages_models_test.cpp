// The rules of the General, Language, History, Learning and Feedback pages, over real files,
// a real settings store and a loopback HTTPS peer.
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

#include "AnsweringModel.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "app/state/AppState.h"
#include "dictation/HintPromptService.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"
#include "refinement/style/StyleLearningService.h"
#include "refinement/LLMService.h"
#include "ui/settings/ContactImport.h"
#include "ui/settings/FeedbackPageModel.h"
#include "ui/settings/FeedbackSubmission.h"
#include "ui/settings/HistoryPageModel.h"
#include "ui/settings/LanguagePageModel.h"
#include "ui/settings/LearningPageModel.h"

using namespace parlwise;
using namespace parlwise::ui;

namespace {

// The settings and analytics of one test, over files in a temporary home.
struct Rig {
  // Members are built in declaration order, and each later one takes references to earlier ones:
  // the store's path comes from home, analytics from client, store and clock, and settings from
  // store and analytics. Reordering these fields would hand references to objects not yet
  // constructed.
  test::TemporaryHome home;
  QString eventsPath = home.dataHome() + "/events.jsonl";
  AnalyticsClient client;
  UserDefaultsStore store{home.configHome() + "/defaults.json"};
  ManualClock clock;
  AnalyticsService analytics{client, store, clock};
  SettingsManager settings{store, analytics};
  // The client is configured in the constructor body, once every member exists, and it is pointed
  // at the same eventsPath that historyEvents reads back.
  Rig() { client.configure(eventsPath, true); }

  // The "history_feature_used" events so far, as "feature:count".
  QStringList historyEvents() const {
    QStringList out;
    QFile file(eventsPath);
    // A missing events file means no events yet, so the list comes back empty rather than failing
    // the test.
    if (!file.open(QIODevice::ReadOnly)) return out;
    // Each line is parsed on its own. A blank or malformed line gives an empty object whose event
    // string is empty, so the filter below drops it.
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("event").toString() != "history_feature_used") continue;
      const QJsonObject p = o.value("parameters").toObject();
      // A search that found two entries reads as "search:2". The result count is taken as an
      // integer, so a missing count reads as 0.
      out.append(p.value("feature").toString() + ":" + QString::number(p.value("result_count").toInteger()));
    }
    return out;
  }
};


}  // namespace

// The table fixes where the accepted shape begins and ends. Surrounding whitespace and a doubled @
// pass, while a third @ part, a missing dot in the domain, a dot just after the @ or at the end,
// and an empty side all fail.
TEST(FeedbackForm, EmailValidation) {
  const struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"name@example.com", true},   {"  name@example.com \n", true}, {"name@@example.com", true},
      {"name@example", false},      {"name@.example.com", false},    {"name@example.com.", false},
      {"@example.com", false},      {"name@", false},                {"a@b@c.com", false},
      {"", false},                  {"   ", false},                  {"a", false},
  };
  // The address is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(isValidEmail(c.address), c.valid) << c.address;
}

// The sender always answers true, so only canSend and the hint are under test here, never the
// network.
TEST(FeedbackForm, SendNeedsTextAndAValidAddressWhenAReplyIsWanted) {
  FeedbackPageModel model([](FeedbackForm) -> QCoro::Task<bool> { co_return true; });
  model.setFeedbackBody(" \n ");
  // A body of only whitespace counts as empty, so sending stays off.
  EXPECT_FALSE(model.canSend());
  model.setFeedbackBody(" it crashed ");
  EXPECT_TRUE(model.canSend());
  model.setWantsReply(true);
  EXPECT_FALSE(model.canSend());
  // With no address typed yet the hint stays hidden. It appears only once something invalid like
  // "a" is entered.
  EXPECT_FALSE(model.showEmailHint());
  model.setReplyEmail("a");
  EXPECT_TRUE(model.showEmailHint());
  model.setReplyEmail("me@example.org");
  EXPECT_TRUE(model.canSend());
  // Once no reply is wanted, an invalid address no longer blocks sending.
  model.setWantsReply(false);
  model.setReplyEmail("a");
  EXPECT_TRUE(model.canSend());
}

TEST(FeedbackForm, ImagesAttachInOrderAndUnreadableFilesAreSkipped) {
  test::TemporaryHome home;
  QImage red(4, 4, QImage::Format_RGB32), blue(6, 6, QImage::Format_RGB32), green(8, 8, QImage::Format_RGB32);
  red.fill(Qt::red);
  blue.fill(Qt::blue);
  green.fill(Qt::green);
  const QString r = home.root() + "/r.png", b = home.root() + "/b.jpg", g = home.root() + "/g.png";
  ASSERT_TRUE(red.save(r) && blue.save(b) && green.save(g));
  ASSERT_TRUE(test::writeFile(home.root() + "/broken.png", "not an image"));
  FeedbackPageModel model([](FeedbackForm) -> QCoro::Task<bool> { co_return true; });
  // Five paths go in: the unreadable file is dropped, and the repeated r is kept as a second
  // image. That leaves r(4), b(6), g(8), r(4), which is four images.
  model.attachFiles({r, home.root() + "/broken.png", b, g, r});
  ASSERT_EQ(model.imageCount(), 4);
  // Removing index 1 takes out the 6-pixel blue image, so the widths left in order are 4, 8, 4.
  model.removeImage(1);
  ASSERT_EQ(model.imageCount(), 3);
  EXPECT_EQ(model.attachedImages()[0].width(), 4);
  EXPECT_EQ(model.attachedImages()[1].width(), 8);
  EXPECT_EQ(model.attachedImages()[2].width(), 4);
}

TEST(FeedbackForm, SuccessClearsTheFormButKeepsTheCategoryFailureKeepsEverything) {
  bool answer = false;
  // answer is captured by reference, so the same model sees a failing sender first and a
  // succeeding one on the retry.
  FeedbackPageModel model([&answer](FeedbackForm) -> QCoro::Task<bool> { co_return answer; });
  model.setFeedbackType(1);
  model.setFeedbackBody("please add");
  model.setWantsReply(true);
  model.setReplyEmail("me@example.org");
  model.send();
  // send only starts the submission, so the test waits for isSending to drop before looking at the
  // outcome.
  ASSERT_TRUE(test::waitUntil([&] { return !model.isSending(); }));
  EXPECT_TRUE(model.showErrorAlert());
  EXPECT_EQ(model.feedbackBody(), "please add");
  EXPECT_TRUE(model.wantsReply());
  answer = true;
  // The failure alert is dismissed before the retry, so the success alert checked next is not
  // confused with the earlier failure.
  model.setShowErrorAlert(false);
  model.send();
  ASSERT_TRUE(test::waitUntil([&] { return model.showSentAlert(); }));
  // After success the category index 1 survives, while body, reply flag and address are reset.
  EXPECT_EQ(model.feedbackType(), 1);
  EXPECT_TRUE(model.feedbackBody().isEmpty());
  EXPECT_FALSE(model.wantsReply());
  EXPECT_TRUE(model.replyEmail().isEmpty());
}

TEST(DeviceInfo, ModelNameChipAndVersionTexts) {
  // A chip is put first inside an existing parenthesis, joined by a comma. Without a parenthesis
  // it gets its own, and without a chip the name is unchanged.
  EXPECT_EQ(modelNameWithChip("ThinkPad X1 (14-inch, 2023)", QString("i7-1365U")), "ThinkPad X1 (i7-1365U, 14-inch, 2023)");
  EXPECT_EQ(modelNameWithChip("ThinkPad X1", QString("i7-1365U")), "ThinkPad X1 (i7-1365U)");
  EXPECT_EQ(modelNameWithChip("ThinkPad X1", std::nullopt), "ThinkPad X1");
  // A brand starting with "Apple " loses that word, while other brands pass through whole.
  EXPECT_EQ(chipFromBrand("Apple M2 Pro"), "M2 Pro");
  EXPECT_EQ(chipFromBrand("AMD Ryzen 7 7840U"), "AMD Ryzen 7 7840U");
  // An empty build number is shown as "?".
  EXPECT_EQ(appVersionText("1.2.3", ""), "1.2.3 (?)");
  EXPECT_EQ(appVersionText("1.2.3", "45"), "1.2.3 (45)");
  EXPECT_EQ(memoryText(24.0), "24 GB");
}

TEST(FeedbackRequest, BodyMembersKeepTheirJsonKinds) {
  FeedbackForm form;
  form.type = FeedbackType::featureRequest;
  form.body = "  spaced  ";
  form.username = "ann";
  form.wantsReply = false;
  form.replyEmail = "typed@example.org";
  DeviceInfo device{"ann", "Box (cpu)", "Debian 12", 24.0, "1.0 (?)"};
  const QJsonObject body = makeRequestBody(form, device);
  // The body has ten members here. The peer test sees an eleventh, apiKey, which is added on the
  // way out.
  EXPECT_EQ(body.size(), 10);
  EXPECT_EQ(body["category"].toString(), "Feature Request");
  // The body text is sent untrimmed, spaces included.
  EXPECT_EQ(body["body"].toString(), "  spaced  ");
  EXPECT_TRUE(body["wantsReply"].isBool());
  // Because no reply is wanted, the email goes out empty even though an address was typed.
  EXPECT_EQ(body["email"].toString(), "");
  EXPECT_EQ(body["memory"].toString(), "24 GB");
  EXPECT_TRUE(body["images"].isArray());
  EXPECT_TRUE(body["images"].toArray().isEmpty());
}

class FeedbackPeer : public ::testing::Test {
 protected:
  // Each test gets a fresh self-signed certificate under its own temporary home. Without openssl
  // the whole fixture is skipped before any server exists.
  void SetUp() override {
    tls = test::makeSelfSignedTls(home.root());
    if (!tls) GTEST_SKIP() << "needs openssl";
    server = std::make_unique<test::LoopbackHttpServer>(tls->server);
  }
  bool send(FeedbackForm form, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The access key is 64 'a' characters, which the first peer test expects back as apiKey.
    FeedbackEndpoint endpoint{server->url("/feedback"), QString(64, u'a')};
    // The client side of the same TLS setup is handed in so the self-signed server is accepted.
    // The first transport member, a network manager in the window test, is null here.
    return test::await(sendFeedback(std::move(form), endpoint, {nullptr, timeout, tls->client}));
  }
  static FeedbackForm form() {
    FeedbackForm f;
    f.body = "hello";
    f.username = "ann";
    f.wantsReply = true;
    f.replyEmail = "ann@example.org";
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    f.images = {image};
    return f;
  }
  test::TemporaryHome home;
  std::optional<test::SelfSignedTls> tls;
  std::unique_ptr<test::LoopbackHttpServer> server;
};

TEST_F(FeedbackPeer, PostsElevenMembersAndTakesAny2xxAsSuccess) {
  // A 204 with an empty body must still count as success, showing that any 2xx status is accepted.
  server->route("POST", "/feedback", test::HttpResponse::withBody(204, {}));
  ASSERT_TRUE(send(form()));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
  // QJsonObject returns its keys sorted, so this list is in alphabetical order rather than the
  // order they were sent.
  EXPECT_EQ(body.keys(), (QStringList{"apiKey", "appVersion", "body", "category", "device", "email", "images", "memory",
                                      "osVersion", "username", "wantsReply"}));
  EXPECT_EQ(body["apiKey"].toString(), QString(64, u'a'));
  EXPECT_EQ(body["category"].toString(), "Bug Report");
  EXPECT_TRUE(body["wantsReply"].toBool());
  EXPECT_EQ(body["email"].toString(), "ann@example.org");
  // The image travels as base64-encoded PNG. Decoding it must give back the 3×2 size.
  const QImage sent = QImage::fromData(QByteArray::fromBase64(body["images"].toArray()[0].toString().toLatin1()), "PNG");
  EXPECT_EQ(sent.size(), QSize(3, 2));
  for (const QString& member : {"username", "device", "osVersion", "memory", "appVersion"})
    EXPECT_TRUE(body[member].isString()) << member.toStdString();
}

TEST_F(FeedbackPeer, ErrorStatusesAndTimeoutsFail) {
  // Both a client error and a server error must fail, even though each reply has a body.
  for (int status : {404, 500}) {
    server->route("POST", "/feedback", test::HttpResponse::withBody(status, "no"));
    EXPECT_FALSE(send(form())) << status;
  }
  test::HttpResponse slow = test::HttpResponse::withBody(200, "late");
  // The reply is held back ten times longer than the 300 ms timeout, so only the timeout can end
  // this request.
  slow.delay = std::chrono::milliseconds(3000);
  server->route("POST", "/feedback", slow);
  EXPECT_FALSE(send(form(), std::chrono::milliseconds(300)));
}

TEST_F(FeedbackPeer, RedirectsAreFollowedOnlyWithinTheSameHttpsOrigin) {
  // A 307 to another path on the same server is followed, and the request lands once at /moved.
  server->route("POST", "/feedback", test::HttpResponse::redirect(server->url("/moved").toEncoded(), 307));
  server->route("POST", "/moved", test::HttpResponse::withBody(200, "ok"));
  EXPECT_TRUE(send(form()));
  EXPECT_EQ(server->requestCount("/moved"), 1);

  // This second server uses the same certificate but is a separate server, so a redirect to it
  // leaves the feedback server's origin.
  test::LoopbackHttpServer elsewhere(tls->server);
  elsewhere.route("POST", "/steal", test::HttpResponse::withBody(200, "ok"));
  server->route("POST", "/feedback", test::HttpResponse::redirect(elsewhere.url("/steal").toEncoded(), 307));
  EXPECT_FALSE(send(form()));
  // Built without TLS, this server's address is plain HTTP, so a redirect to it must be refused as
  // well.
  test::LoopbackHttpServer plain;
  plain.route("POST", "/steal", test::HttpResponse::withBody(200, "ok"));
  server->route("POST", "/feedback", test::HttpResponse::redirect(plain.url("/steal").toEncoded(), 307));
  EXPECT_FALSE(send(form()));
  // Neither foreign server may receive anything, not even a first attempt.
  EXPECT_EQ(elsewhere.requests().size(), 0);
  EXPECT_EQ(plain.requests().size(), 0);
}

TEST(FeedbackEndpointSettings, KeyAndAddressComeFromTheSettings) {
  test::TemporaryHome home;
  UserDefaultsStore store(home.configHome() + "/defaults.json");
  // Unset, the report goes to the application's own service without a key.
  EXPECT_EQ(FeedbackEndpoint::fromSettings(store).url, QUrl("https://parlwise.app/api/feedback"));
  EXPECT_EQ(FeedbackEndpoint::fromSettings(store).accessKey, "");
  store.set("feedbackEndpointURL", "https://feedback.invalid/report");
  store.set("feedbackAccessKey", QString(64, u'f'));
  // The endpoint is read from the store on each call, so values set after the earlier call are
  // picked up.
  const FeedbackEndpoint endpoint = FeedbackEndpoint::fromSettings(store);
  EXPECT_EQ(endpoint.url, QUrl("https://feedback.invalid/report"));
  EXPECT_EQ(endpoint.accessKey, QString(64, u'f'));
  // Without an HTTPS endpoint nothing is sent.
  EXPECT_FALSE(test::await(sendFeedback({}, {QUrl("http://127.0.0.1:1/x"), "k"})));
}

TEST(LanguagePage, SystemLanguageResolvesToTheLanguageSubtag) {
  // An empty engine gives the full language list, while "apple_v2" gives the narrower one used for
  // the analyser cases.
  const auto full = languageOptions("");
  const auto analyser = languageOptions("apple_v2");
  const struct {
    const char* preferred;
    bool analyserEngine;
    const char* code;
    const char* label;
  } cases[] = {
      {"ja-JP", false, "ja", "System Language (日本語)"},
      {"zh-Hans-CN", false, "zh", "System Language (中文)"},
      {"is-IS", false, "en", "System Language (English)"},
      {"fil-PH", false, "tl", "System Language (Filipino)"},
      {"fi-FI", false, "fi", "System Language (Suomi)"},
      {"pl-PL", true, "en", "System Language (English)"},
      {"fi-FI", true, "fi", "System Language (Suomi)"},
  };
  for (const auto& c : cases) {
    const auto& options = c.analyserEngine ? analyser : full;
    const QString code = systemLanguageCode({c.preferred}, options);
    EXPECT_EQ(code, c.code) << c.preferred;
    EXPECT_EQ(systemLanguageLabel(code, options), QString::fromUtf8(c.label)) << c.preferred;
  }
  // With no preferred languages at all, the code is "en".
  EXPECT_EQ(systemLanguageCode({}, full), "en");
}

TEST(LanguagePage, ChoosingWritesStateAndSettingsAndLogsEachTime) {
  Rig rig;
  AppState state;
  // The preferred system languages are fixed to en-US so the page does not depend on the machine
  // running the test.
  LanguagePageModel page(rig.settings, state, {"en-US"});
  page.selectLanguage("de");
  EXPECT_EQ(state.selectedLanguage(), "de");
  EXPECT_EQ(rig.settings.selectedLanguage(), "de");
  // Choosing the same language again still logs, so the events file holds the key twice.
  page.selectLanguage("de");
  QFile events(rig.eventsPath);
  ASSERT_TRUE(events.open(QIODevice::ReadOnly));
  EXPECT_EQ(events.readAll().count("\"language\""), 2);
  // The page reads the engine from the settings live, so switching engines shrinks the list to 21
  // without rebuilding the page.
  rig.settings.setSelectedASREngine("apple_v2");
  EXPECT_EQ(page.languages().size(), 21);
}

namespace {

// Three days of history written by the history service itself.
struct HistoryRig : Rig {
  TranscriptionHistoryService history;
  TextInjectionService injection;
  // Every day is relative to the current date, so the newest history lies two days back and today
  // stays empty.
  QDate today = QDate::currentDate();
  QDate d1 = today.addDays(-9), d2 = today.addDays(-5), d3 = today.addDays(-2);
  HistoryRig() {
    auto at = [](QDate d, int h, int m, int s) { return QDateTime(d, QTime(h, m, s)); };
    // The history service writes these entries itself, so the page reads the same day files the
    // application would produce.
    history.append("alpha meeting notes", "en", at(d1, 9, 0, 0), false, std::nullopt);
    history.append("beta review", "en", at(d2, 10, 0, 0), false, std::nullopt);
    history.append("gamma Meeting", "en", at(d2, 11, 0, 0), false, std::nullopt);
    history.append("delta twin one", "en", at(d3, 12, 0, 0), false, std::nullopt);
    // These two entries fall on the same second, which the pin test relies on.
    history.append("delta twin two", "en", at(d3, 12, 0, 0), false, std::nullopt);
  }
  // The two trailing members are left default-constructed.
  HistoryPageServices services() { return {history, settings, injection, analytics, {}, {}}; }
};

QStringList texts(const QVariantList& rows) {
  QStringList out;
  // Each row is a map, and only its "text" value is compared.
  for (const QVariant& r : rows) out.append(r.toMap().value("text").toString());
  return out;
}

// The search runs on a worker; its results arrive through the event loop.
void searchFor(HistoryPageModel& page, const QString& text) {
  page.setSearchText(text);
  // The wait allows up to 30 seconds for the worker. On a timeout, the failure names the search
  // text.
  ASSERT_TRUE(test::waitUntil([&] { return !page.searchPending(); }, std::chrono::seconds(30))) << text.toStdString();
}

}  // namespace

TEST(HistoryPage, DaysStepBetweenDaysWithHistory) {
  // Stepping from a date with no history jumps to the nearest date that has some. From 7 March,
  // back goes to 5 March and forward to 9 March.
  EXPECT_EQ(previousDate({QDate(2026, 3, 9), QDate(2026, 3, 5)}, QDate(2026, 3, 7)), QDate(2026, 3, 5));
  EXPECT_EQ(nextDate({QDate(2026, 3, 9), QDate(2026, 3, 5)}, QDate(2026, 3, 7)), QDate(2026, 3, 9));
  // The date itself does not count as its own neighbour, so with only 9 March there is nothing
  // before it.
  EXPECT_EQ(previousDate({QDate(2026, 3, 9)}, QDate(2026, 3, 9)), std::nullopt);

  HistoryRig rig;
  HistoryPageModel page(rig.services());
  // The page opens on today. Today has no entries but older days do, and there is nothing later.
  EXPECT_TRUE(page.isToday());
  EXPECT_TRUE(page.otherRows().isEmpty());
  EXPECT_TRUE(page.hasPreviousDate());
  EXPECT_FALSE(page.hasNextDate());
  page.goToPreviousDate();
  EXPECT_EQ(page.selectedDate(), rig.d3);
  page.goToPreviousDate();
  EXPECT_EQ(page.selectedDate(), rig.d2);
  // Rows within a day run newest first: 11:00 gamma comes before 10:00 beta.
  EXPECT_EQ(texts(page.otherRows()), (QStringList{"gamma Meeting", "beta review"}));
  // Three days before the oldest entry there is no previous date, and stepping forward lands on
  // that oldest day.
  page.setSelectedDate(rig.d1.addDays(-3));
  EXPECT_FALSE(page.hasPreviousDate());
  page.goToNextDate();
  EXPECT_EQ(page.selectedDate(), rig.d1);
}

TEST(HistoryPage, SearchListsNewestFirstAndReportsEachChange) {
  HistoryRig rig;
  HistoryPageModel page(rig.services());
  searchFor(page, "meeting");
  // The match ignores case and spans days: "Meeting" and "meeting" both match, newest first.
  EXPECT_EQ(texts(page.otherRows()), (QStringList{"gamma Meeting", "alpha meeting notes"}));
  searchFor(page, "nothing like it");
  EXPECT_TRUE(page.otherRows().isEmpty());
  page.setSearchText("");
  // Clearing the search finishes at once without a worker, and it logs nothing. Only the two real
  // searches appear.
  EXPECT_FALSE(page.searchPending());
  EXPECT_EQ(rig.historyEvents(), (QStringList{"search:2", "search:0"}));
}

TEST(HistoryPage, TheNewestSearchWinsAndTheOlderNeverShows) {
  HistoryRig rig;
  HistoryPageModel page(rig.services());
  // Each keystroke starts a search; the ones overtaken before their end neither show nor count.
  page.setSearchText("b");
  page.setSearchText("be");
  // "b" and "be" are each overtaken by the next keystroke. Only "bet", which matches just beta, is
  // shown and counted.
  searchFor(page, "bet");
  EXPECT_EQ(texts(page.otherRows()), QStringList{"beta review"});
  // The 200 ms pause gives the overtaken searches time to finish, proving their late results do
  // not replace the rows.
  QTest::qWait(200);
  EXPECT_EQ(texts(page.otherRows()), QStringList{"beta review"});
  EXPECT_EQ(rig.historyEvents(), QStringList{"search:1"});

  // Deleting a result while searching lists the rest and counts them before the deletion.
  searchFor(page, "delta");
  ASSERT_EQ(texts(page.otherRows()), (QStringList{"delta twin two", "delta twin one"}));
  // "e" matches all five entries, newest first, so both delta twins lead the list.
  searchFor(page, "e");
  // After removing row 0, both delta twins are gone and three rows remain. The log shows the
  // refreshed search:3 ahead of delete:1.
  page.remove(0);
  EXPECT_EQ(texts(page.otherRows()), (QStringList{"gamma Meeting", "beta review", "alpha meeting notes"}));
  // mid(1) skips the search:1 from the first half. Then come delta's 2 hits, e's 5, the refreshed
  // 3 and the single deletion.
  EXPECT_EQ(rig.historyEvents().mid(1), (QStringList{"search:2", "search:5", "search:3", "delete:1"}));
}

TEST(HistoryPage, ADayFileIsParsedOnceAndReadAgainWhenItChanges) {
  HistoryRig rig;
  HistoryPageModel page(rig.services());
  page.setSelectedDate(rig.d2);
  const HistoryRecord first = page.displayed().at(0);
  page.setSelectedDate(rig.d1);
  page.setSelectedDate(rig.d2);
  // Records parsed afresh would carry new ids, so an equal id shows that returning to an unchanged
  // day reused the earlier parse.
  EXPECT_EQ(page.displayed().at(0).id, first.id) << "the file was parsed again though it did not change";

  // Changed behind the page's back, at the same size: read again.
  const QString path = rig.history.dayFilePath(rig.d2);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  QByteArray bytes = file.readAll();
  // "gamma" and "GAMMA" have the same length, so the file is rewritten in place at the same size.
  // The size alone cannot reveal the change.
  bytes.replace("gamma", "GAMMA");
  ASSERT_TRUE(file.seek(0));
  ASSERT_EQ(file.write(bytes), bytes.size());
  file.close();
  page.setSelectedDate(rig.d1);
  page.setSelectedDate(rig.d2);
  // The changed text appears both in the day view and in search results, so neither keeps the
  // stale parse.
  EXPECT_EQ(texts(page.otherRows()), (QStringList{"GAMMA Meeting", "beta review"}));
  searchFor(page, "GAMMA");
  EXPECT_EQ(texts(page.otherRows()), QStringList{"GAMMA Meeting"});
}

TEST(HistoryPage, PinsShareTheirSecondAndDeletingAPinnedEntryUnpinsIt) {
  HistoryRig rig;
  HistoryPageModel page(rig.services());
  page.setSelectedDate(rig.d2);
  page.togglePin(0);
  // Pinning moves the row from the other rows into the pinned rows.
  EXPECT_EQ(page.pinnedRows().size(), 1);
  // Removing the pinned entry also clears its stored pin, leaving beta review as the day's only
  // row.
  page.remove(0);
  EXPECT_TRUE(rig.settings.pinnedEntries().isEmpty());
  EXPECT_EQ(texts(page.otherRows()), QStringList{"beta review"});
  page.setSelectedDate(rig.d3);
  page.togglePin(0);
  // Both entries of that second share the pin.
  EXPECT_EQ(page.pinnedRows().size(), 2);
  // The two rows come from one stored pin, since the twins share their second.
  EXPECT_EQ(rig.settings.pinnedEntries().size(), 1);
  // One removal empties the whole day. With d3 gone there is no later day with history.
  page.remove(0);
  EXPECT_TRUE(rig.settings.pinnedEntries().isEmpty());
  EXPECT_FALSE(page.hasNextDate());
  EXPECT_TRUE(page.otherRows().isEmpty() && page.pinnedRows().isEmpty());

  searchFor(page, "beta");
  page.togglePin(0);
  // Each pin and delete is logged with count 1, even for the twins. Pinning during a search logs
  // search:1 a second time before pin:1.
  EXPECT_EQ(rig.historyEvents(), (QStringList{"pin:1", "delete:1", "pin:1", "delete:1", "search:1", "search:1", "pin:1"}));
}

TEST(StyleLearning, AFailedGenerationKeepsTheProfileAndRegenerateNeedsAModel) {
  Rig rig;
  const QString modelID = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
  // The helper prepares a model that always answers with this summary. An empty return is taken as
  // success.
  ASSERT_EQ(test::writeAnsweringModel(modelID, "Short, friendly sentences."), "");
  LLMService llm;
  StyleLearningService style;
  HintPromptService dictionary(rig.analytics);
  // The dictionary-request callback ignores what it gets, and the last member is left default.
  LearningPageModel page({style, llm, rig.settings, dictionary, [](auto) {}, {}});
  for (const char* s : {"one", "two"}) {
    page.setSampleTextInput(s);
    page.addSampleFromInput();
  }
  test::await(llm.loadModel(modelID, true));
  // With a model loaded but only two samples, regenerating is still off.
  EXPECT_FALSE(page.canRegenerate());
  page.setSampleTextInput("three");
  page.addSampleFromInput();
  // The third sample is what enables the first generation.
  ASSERT_TRUE(page.canGenerateFirstProfile());
  page.regenerateProfile();
  ASSERT_TRUE(test::waitUntil([&] { return style.profile() && !style.isGeneratingProfile(); }));
  EXPECT_EQ(style.profile()->sampleCount, 3);

  // Without a model the button is off, and a generation that runs anyway keeps the profile.
  llm.unloadModel(true);
  EXPECT_FALSE(page.canRegenerate());
  EXPECT_FALSE(page.regenerateHint().isEmpty());
  // A generation forced without a model must leave the earlier profile and its summary in place.
  test::await(style.generateProfile(llm));
  ASSERT_TRUE(style.profile());
  EXPECT_EQ(style.profile()->summary, "Short, friendly sentences.");
  // A fresh service reads from storage, showing that both the profile and the three samples were
  // saved.
  StyleLearningService reread;
  ASSERT_TRUE(reread.profile());
  EXPECT_EQ(reread.samples().size(), 3);

  // Removing all samples also drops the profile and deletes its saved file.
  page.removeAllSamples();
  EXPECT_FALSE(style.profile());
  EXPECT_FALSE(QFile::exists(*StyleLearningService::storageDirectory() + "/style_profile.json"));
}

TEST(StyleLearning, SampleInputIsCappedAtThreeHundredCharacters) {
  Rig rig;
  StyleLearningService style;
  HintPromptService dictionary(rig.analytics);
  LLMService llm;
  LearningPageModel page({style, llm, rig.settings, dictionary, [](auto) {}, {}});
  page.setSampleTextInput(QString(1000, u'x'));
  // 1000 characters are cut to 300.
  EXPECT_EQ(page.sampleCharacterCount(), 300);
  const QString family = QString::fromUtf8("👨‍👩‍👧");
  // Each family emoji is one character but eight UTF-16 units. With 299 x's the first emoji is the
  // 300th character and is kept whole, 307 units in all, while the second is dropped.
  page.setSampleTextInput(QString(299, u'x') + family + family);
  EXPECT_EQ(page.sampleTextInput(), QString(299, u'x') + family);
  // Input made only of whitespace cannot be added as a sample.
  page.setSampleTextInput(" \n ");
  EXPECT_FALSE(page.canAddSample());
}

namespace {

// There are six cards: one with phonetic readings, one with only an organisation, one with
// nicknames, an organisation name containing a colon, a family name with an escaped newline, and a
// vCard 2.1 name in quoted-printable UTF-8.
const char* kCards =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:山田 太郎\r\nN:山田;太郎;;;\r\nX-PHONETIC-LAST-NAME:やまだ\r\n"
    "X-PHONETIC-FIRST-NAME:たろう\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Acme Corp\r\nORG:Acme Corp;Sales\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nNICKNAME:JD,Janie\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nORG:Team: Red\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Long\\nName;Ann;;;\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=89lise;Ren=C3=A9;;;\r\nEND:VCARD\r\n";

// Each pair is written as "source>target" so whole lists compare as strings.
QStringList pairTexts(const ReplacementPairs& pairs) {
  QStringList out;
  for (const auto& p : pairs) out.append(p.source + ">" + p.target);
  return out;
}

}  // namespace

TEST(Contacts, CardsBecomeNamePairsInTheRulesOrder) {
  const QList<ContactCard> cards = parseVCards(kCards);
  ASSERT_EQ(cards.size(), 6);
  const struct {
    int card;
    QStringList pairs;
  } cases[] = {
      {0, {"やまだ>山田", "たろう>太郎", "やまだたろう>山田太郎"}},
      {1, {"Acme Corp>Acme Corp"}},
      {2, {"Doe>Doe", "Jane>Jane", "DoeJane>DoeJane", "JD>JD"}},
      {5, {"Élise>Élise", "René>René", "ÉliseRené>ÉliseRené"}},
  };
  for (const auto& c : cases) {
    ReplacementPairs pairs;
    extractNamePairs(cards[c.card], pairs);
    EXPECT_EQ(pairTexts(pairs), c.pairs) << c.card;
  }
  // The own-card names are the written forms only, without the readings.
  EXPECT_EQ(extractMeCardNames(cards[0]), (QSet<QString>{"山田", "太郎", "山田太郎"}));
}

TEST(Contacts, NamesTheDictionaryCannotHoldAreCleanedOrLeftOut) {
  const ReplacementPairs stored = storablePairs(
      {{"Team: Red", "Team: Red"}, {"Long\nName", "Long\nName"}, {" x ", "x"}, {"x", "x"}, {"", "y"}});
  EXPECT_EQ(pairTexts(stored), (QStringList{"Long Name>Long Name", "x>x"}));
}

TEST(Contacts, ImportWritesBothFilesAccumulatesNamesAndRemovalEmptiesThem) {
  Rig rig;
  HintPromptService dictionary(rig.analytics);
  StyleLearningService style;
  LLMService llm;
  const QString first = rig.home.root() + "/first.vcf", second = rig.home.root() + "/second.vcf";
  ASSERT_TRUE(test::writeFile(first, kCards));
  // The same name in decomposed form counts as the one already there.
  ASSERT_TRUE(test::writeFile(second, QString("BEGIN:VCARD\nN:Doe;Jane;;;\nEND:VCARD\nBEGIN:VCARD\nN:E\u0301lise;;;;\nEND:VCARD\n"
                                              "BEGIN:VCARD\nN:New;;;;\nEND:VCARD\n").toUtf8()));
  // The last member equals card 0's formatted name, and card 0's names are what end up in the
  // own-card file below.
  LearningPageModel page({style, llm, rig.settings, dictionary, [](auto) {}, "山田 太郎"});
  test::await(page.importContactFiles({first}));
  ASSERT_TRUE(page.contactsError().isEmpty());
  const QSet<QString> names = loadNameSet(contactNamesFilePath());
  EXPECT_TRUE(names.contains("山田太郎"));
  EXPECT_TRUE(names.contains("Long Name"));
  EXPECT_FALSE(names.contains("Team: Red"));
  // On a first import the running total and this import's count are the same.
  EXPECT_EQ(page.totalContactNames(), names.size());
  EXPECT_EQ(page.contactsImportCount(), names.size());
  EXPECT_EQ(loadNameSet(meCardNamesFilePath()), (QSet<QString>{"山田", "太郎", "山田太郎"}));
  // The own card comes first, and again in the enumeration; repeats are stored once.
  EXPECT_EQ(dictionary.contactReplacements().first().source, "やまだ");
  QFile saved(HintPromptService::contactReplacementsFilePath());
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // The saved file parses back to exactly the list in memory.
  EXPECT_EQ(HintPromptService::parse(saved.readAll()), dictionary.contactReplacements());

  test::await(page.importContactFiles({second}));
  // Doe and Jane are already known, and the decomposed É plus combining accent counts as the
  // stored Élise. Only New is new, so the count is 1.
  EXPECT_EQ(page.contactsImportCount(), 1);
  EXPECT_EQ(page.totalContactNames(), names.size() + 1);
  // The list holds the latest import only; no own card this time, so its file is emptied.
  EXPECT_EQ(dictionary.contactReplacements().size(), 5);
  EXPECT_TRUE(loadNameSet(meCardNamesFilePath()).isEmpty());
  EXPECT_TRUE(QFile::exists(meCardNamesFilePath()));

  test::await(page.importContactFiles({rig.home.root() + "/missing.vcf"}));
  // An unreadable file sets the error text and still ends the importing state.
  EXPECT_EQ(page.contactsError(), "Failed to read contacts.");
  EXPECT_FALSE(page.isImportingContacts());

  page.removeImportedContacts();
  EXPECT_EQ(page.totalContactNames(), 0);
  EXPECT_TRUE(dictionary.contactReplacements().isEmpty());
  // Removal empties both name files but leaves them on disk.
  EXPECT_TRUE(QFile::exists(contactNamesFilePath()));
  EXPECT_TRUE(loadNameSet(contactNamesFilePath()).isEmpty());
  EXPECT_TRUE(QFile::exists(meCardNamesFilePath()));
}

TEST(Contacts, NameFilesReadAsSetsAndAnythingElseAsEmpty) {
  test::TemporaryHome home;
  const QString path = home.root() + "/names.json";
  saveNameSet({"A", "B"}, path, "x %s");
  EXPECT_EQ(loadNameSet(path), (QSet<QString>{"A", "B"}));
  // A JSON object, an array of numbers, and text that is not JSON all read as an empty set.
  for (const char* bad : {"{\"a\":1}", "[1,2]", "not json"}) {
    ASSERT_TRUE(test::writeFile(path, bad));
    EXPECT_TRUE(loadNameSet(path).isEmpty()) << bad;
  }
  // A missing file also reads as empty.
  EXPECT_TRUE(loadNameSet(home.root() + "/none.json").isEmpty());
}
