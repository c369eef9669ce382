/*
 * Tests the crash-recovery journal, a compact JSON file that CrashRecoveryService writes for the
 * dictation in progress. The file is written when a session begins and rewritten by a timer on the
 * manual clock each time the live text changes. Saving the raw text freezes it, and ending the
 * session deletes it. A second service on the same home stands for the next start and reads back
 * whatever a crash left. Malformed journals are deleted on load, a failed session is kept with
 * what was heard, and each test runs in its own temporary home.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "dictation/CrashRecoveryService.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace parlwise;
using namespace std::chrono_literals;

namespace {

// A missing file reads as empty, so journal() then yields an empty object.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

class Recovery : public ::testing::Test {
 protected:
  test::TemporaryHome home;
  // A fixed clock makes timestamps predictable and lets tests fire the save timer by advancing it.
  ManualClock clock{QDateTime::fromString("2026-03-14T09:26:53Z", Qt::ISODate)};
  CrashRecoveryService service{clock};
  DictationState state;

  // Re-reads the file on every call, so each check sees what is on disk at that moment.
  QJsonObject journal() { return QJsonDocument::fromJson(readAll(service.recoveryFilePath())).object(); }
};

}  // namespace

TEST_F(Recovery, TheJournalFileIsTheRecordInCompactJson) {
  RecoverySession s;
  s.sessionID = QUuid::fromString(QStringLiteral("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"));
  s.startedAt = QDateTime::fromString("2026-03-14T09:26:53Z", Qt::ISODate);
  s.language = "ja";
  s.engine = "apple";
  s.rawText = QString::fromUtf8("こんにちは \"quoted\"");
  s.stage = RecoveryStage::transcribing;
  s.updatedAt = QDateTime::fromString("2026-03-14T09:27:01Z", Qt::ISODate);
  const QByteArray json = s.toJson();
  // Keys come out in alphabetical order. The UUID is upper case without braces, times are UTC ISO
  // strings ending in Z, quotes are escaped and non-ASCII text is written as raw UTF-8.
  EXPECT_EQ(json, QByteArray("{\"engine\":\"apple\",\"language\":\"ja\",\"rawText\":\"") +
                      QString::fromUtf8("こんにちは").toUtf8() +
                      " \\\"quoted\\\"\",\"sessionID\":\"6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F\","
                      "\"stage\":\"transcribing\",\"startedAt\":\"2026-03-14T09:26:53Z\","
                      "\"updatedAt\":\"2026-03-14T09:27:01Z\"}");
  const auto back = RecoverySession::fromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessionID, s.sessionID);
  EXPECT_EQ(back->startedAt, s.startedAt);
  EXPECT_EQ(back->updatedAt, s.updatedAt);
  EXPECT_EQ(back->rawText, s.rawText);
  EXPECT_EQ(back->stage, s.stage);
  EXPECT_EQ(back->language, "ja");
  EXPECT_EQ(back->engine, "apple");
}

TEST_F(Recovery, MalformedJournalsAreDeletedAndLogged) {
  const QByteArray valid =
      R"({"sessionID":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f","startedAt":"2026-03-14T09:26:53Z","language":"en",)"
      R"("engine":"qwen","rawText":"hi","stage":"recording","updatedAt":"2026-03-14T09:26:53Z","extra":1})";
  ASSERT_TRUE(RecoverySession::fromJson(valid)) << "lower-case UUIDs and extra keys are accepted";
  // The file is empty, not JSON, an array, missing updatedAt, rawText of the wrong type, an
  // unknown stage, a time not in ISO form, or a bad UUID. Each one is deleted on load.
  const std::vector<QByteArray> broken = {
      "",
      "not json",
      "[]",
      QByteArray(valid).replace(R"(,"updatedAt":"2026-03-14T09:26:53Z")", ""),
      QByteArray(valid).replace(R"("rawText":"hi")", R"("rawText":5)"),
      QByteArray(valid).replace("recording", "paused"),
      QByteArray(valid).replace("2026-03-14T09:26:53Z\",\"language", "2026-03-14 09:26:53\",\"language"),
      QByteArray(valid).replace("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "not-a-uuid"),
  };
  QDir().mkpath(service.recoveryDirectory());
  for (const QByteArray& json : broken) {
    writeFile(service.recoveryFilePath(), json);
    EXPECT_FALSE(service.loadPendingSession()) << json.toStdString();
    EXPECT_FALSE(QFile::exists(service.recoveryFilePath())) << json.toStdString();
  }
  writeFile(service.recoveryFilePath(), valid);
  EXPECT_TRUE(service.loadPendingSession());
  EXPECT_TRUE(QFile::exists(service.recoveryFilePath())) << "a readable journal stays for the caller";
  // Loading does not make the pending journal the current session.
  EXPECT_FALSE(service.currentSession());
}

TEST_F(Recovery, ARecordingIsJournalledAtOnceThenSoonAfterEveryChangeOfTheLiveText) {
  EXPECT_FALSE(QFileInfo::exists(service.recoveryDirectory()));
  service.beginSession("en", "apple", &state);
  ASSERT_TRUE(QFile::exists(service.recoveryFilePath()));
  // Readable and writable by the owner only.
  EXPECT_EQ(QFile::permissions(service.recoveryFilePath()), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                QFileDevice::ReadUser | QFileDevice::WriteUser);
  EXPECT_EQ(journal().value("stage"), "recording");
  EXPECT_EQ(journal().value("rawText"), "");
  const QString firstUpdate = journal().value("updatedAt").toString();

  clock.advance(5s);  // no live text yet: nothing to write
  EXPECT_EQ(journal().value("updatedAt").toString(), firstUpdate);

  // A crash a moment after the first words must not lose them.
  state.setTranscribedText("hello");
  // Advancing by kSaveInterval after a change fires the periodic save.
  clock.advance(CrashRecoveryService::kSaveInterval);
  EXPECT_EQ(journal().value("rawText"), "hello");
  EXPECT_LT(CrashRecoveryService::kSaveInterval, 1s);
  state.setTranscribedText("hello wor");
  clock.advance(CrashRecoveryService::kSaveInterval);
  EXPECT_EQ(journal().value("rawText"), "hello wor");
  EXPECT_NE(journal().value("updatedAt").toString(), firstUpdate);

  // Saving the raw text moves the stage to transcribing and stops following the live text, so
  // later changes are never written.
  service.saveRawText("hello world");
  state.setTranscribedText("something newer");
  clock.advance(10s);
  EXPECT_EQ(journal().value("stage"), "transcribing");
  EXPECT_EQ(journal().value("rawText"), "hello world") << "the periodic save stops with the raw text";

  // After a crash the next start finds the raw text.
  CrashRecoveryService nextStart(clock);
  const auto pending = nextStart.loadPendingSession();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->rawText, "hello world");
  EXPECT_EQ(pending->language, "en");

  // Ending the session deletes the file, and no pending timer recreates it.
  service.endSession();
  EXPECT_FALSE(QFile::exists(service.recoveryFilePath()));
  clock.advance(10s);
  EXPECT_FALSE(QFile::exists(service.recoveryFilePath()));
}

TEST_F(Recovery, ASecondSessionReplacesTheFirstAndNothingIsWrittenWithoutOne) {
  // Without a begun session nothing is written.
  service.saveRawText("orphan");
  EXPECT_FALSE(QFile::exists(service.recoveryFilePath()));

  service.beginSession("ja", "apple", &state);
  const QString firstID = journal().value("sessionID").toString();
  // Traced in fifths of the interval: the second session begins at 3/5, and the change comes right
  // after. At 5/5 from the first begin, the journal is still empty. Another 3/5 later, a full
  // interval after the change, "x" is saved, so only the second session's timing counts.
  clock.advance(CrashRecoveryService::kSaveInterval / 5 * 3);
  service.beginSession("en", "qwen", &state);
  EXPECT_NE(journal().value("sessionID").toString(), firstID);
  EXPECT_EQ(journal().value("engine"), "qwen");
  state.setTranscribedText("x");
  clock.advance(CrashRecoveryService::kSaveInterval / 5 * 2);  // the first session's save would have come now
  EXPECT_EQ(journal().value("rawText"), "");
  clock.advance(CrashRecoveryService::kSaveInterval / 5 * 3);
  EXPECT_EQ(journal().value("rawText"), "x");
  EXPECT_EQ(clock.pendingTimers(), 1u) << "one periodic save at a time";
}

// A failed transcription leaves its journal for the next start, with what was heard so far.
TEST_F(Recovery, AFailedSessionStaysForTheNextStart) {
  struct Case {
    const char* name;
    QString liveText, heardText, expected;
  };
  const Case cases[] = {
      {"the live transcript wins", "hello", "hullo", "hello"},
      {"else the preview's text", "", "hullo there", "hullo there"},
      {"nothing heard stays empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.setTranscribedText(c.liveText);
    service.beginSession("de", "qwen", &state);
    clock.advance(CrashRecoveryService::kSaveInterval);
    // Keeps the live text if there is any, else the heard text. The stage stays recording and the
    // session is no longer current.
    service.keepFailedSession(c.heardText);
    EXPECT_FALSE(service.currentSession());
    state.setTranscribedText("later text");
    clock.advance(10s);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "no periodic save after the failure";

    CrashRecoveryService nextStart(clock);
    const auto pending = nextStart.loadPendingSession();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->rawText, c.expected);
    EXPECT_EQ(pending->stage, RecoveryStage::recording);
    EXPECT_EQ(pending->engine, "qwen");
    // Deleted so the next case starts without a journal.
    nextStart.deleteRecoveryFile();
  }
}

// On a full disk the journal keeps the last text that fitted instead of becoming empty.
TEST(RecoveryOnAFullDisk, TheLastJournalThatFittedStays) {
  test::DataHomeOnTmpfs disk;
  // Skips where a small filesystem cannot be mounted.
  if (!disk.fs.mounted()) GTEST_SKIP() << qPrintable(disk.fs.failure());
  test::SmallTmpfs& fs = disk.fs;
  ManualClock clock;
  CrashRecoveryService service(clock);
  DictationState state;
  service.beginSession("en", "apple", &state);
  state.setTranscribedText("words before the disk filled");
  clock.advance(CrashRecoveryService::kSaveInterval);
  const QByteArray saved = readAll(service.recoveryFilePath());
  ASSERT_TRUE(saved.contains("words before the disk filled"));
  fs.fillUp();
  state.setTranscribedText("words before the disk filled and after");
  clock.advance(CrashRecoveryService::kSaveInterval);
  service.saveRawText("the raw transcription");
  // Neither the periodic save nor saveRawText changed the file once the disk was full, and the
  // older journal still loads.
  EXPECT_EQ(readAll(service.recoveryFilePath()), saved);
  ASSERT_TRUE(CrashRecoveryService(clock).loadPendingSession());
}

