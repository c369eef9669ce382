/*
 * Tests how TranscriptionHistoryService keeps dictations in one Markdown file per day: the exact
 * bytes append writes, reading back through entries and the static parse, deletion, listing and
 * search across days, retention, and behaviour on a full disk. The History fixture pairs the
 * service with a temporary home and reads or writes day files directly at
 * historyDirectory()/yyyy-MM-dd.md. That lets tests compare raw bytes and plant hand-made files
 * before calling the service. Assertions rely on the service's own ordering: dates newest first,
 * and entries within a file in the order written.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "dictation/TranscriptionHistoryService.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

using namespace parlwise;

namespace {

// Builds a local date and time from plain numbers, to the second, because entry headings carry
// hh:mm:ss.
QDateTime at(int y, int m, int d, int hh, int mm, int ss) { return QDateTime(QDate(y, m, d), QTime(hh, mm, ss)); }

class History : public ::testing::Test {
 protected:
  test::TemporaryHome home;
  TranscriptionHistoryService service;

  // Mirrors the file naming the tests expect of the service, e.g. kDay gives
  // historyDirectory()/2025-03-07.md.
  QString dayPath(const QDate& d) const { return service.historyDirectory() + "/" + d.toString("yyyy-MM-dd") + ".md"; }
  QByteArray read(const QDate& d) const {
    QFile f(dayPath(d));
    // A missing or unopenable file reads as empty bytes, so a removed day file compares equal to
    // an empty QByteArray.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void write(const QDate& d, const QByteArray& bytes) {
    // The history directory may not exist yet, since appending empty text creates no folder, so
    // planted files need it made first.
    QDir().mkpath(service.historyDirectory());
    QFile f(dayPath(d));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
};

const QDate kDay(2025, 3, 7);

}  // namespace

TEST_F(History, DayFilesHaveTheGoldenLayoutAndReadBack) {
  // The trailing blank lines are trimmed in the golden file, and the error string given together
  // with refined=true leaves no llm-failed line.
  service.append("first dictated text\n\n", "ja", at(2025, 3, 7, 9, 15, 2), true, QString("ignored when refined"));
  service.append("second dictated text", "en", at(2025, 3, 7, 9, 20, 11), false, QString("a-->b\nc"));
  service.append("third", "fr", at(2025, 3, 7, 9, 30, 0), false, std::nullopt);
  // Layout per entry: "## hh:mm:ss [lang]", an optional llm-failed comment, a blank line, the
  // text, with one blank line between entries. The error "a-->b\nc" is written as "a- -b c", so it
  // can neither close the HTML comment early nor span lines.
  EXPECT_EQ(read(kDay),
            "## 09:15:02 [ja]\n\nfirst dictated text\n"
            "\n## 09:20:11 [en]\n<!-- llm-failed: a- -b c -->\n\nsecond dictated text\n"
            "\n## 09:30:00 [fr]\n\nthird\n");
  // The day file must have no read permission for group or others.
  EXPECT_EQ(QFile::permissions(dayPath(kDay)) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

  const QList<HistoryEntry> entries = service.entries(kDay);
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].timestamp, at(2025, 3, 7, 9, 15, 2));
  EXPECT_EQ(entries[0].language, "ja");
  EXPECT_EQ(entries[0].text, "first dictated text");
  EXPECT_TRUE(entries[0].llmRefined);
  EXPECT_EQ(entries[0].llmError, std::nullopt);
  EXPECT_FALSE(entries[1].llmRefined);
  EXPECT_EQ(entries[1].llmError, QString("a- -b c"));
  // A false refined flag with no error writes no comment line, so reading back cannot tell it from
  // a refined entry.
  EXPECT_TRUE(entries[2].llmRefined) << "a failure without a reason leaves no trace";
  // Identifiers are made at read time, so an entry from one reading never matches the same entry's
  // id from another.
  EXPECT_NE(entries[0].id, service.entries(kDay)[0].id) << "identifiers are new on every reading";
}

TEST_F(History, TextLinesThatLookLikeMarkupRoundTripAndDeletionKeepsThem) {
  // The text holds lines shaped like a heading and an llm-failed comment, the same lines with
  // leading backslashes, a heading without a time, and runs of blank lines. It must come back
  // unchanged, and none of it may split the entry.
  const QString tricky = QString::fromUtf8(
      "## 10:00:00 [en]\n<!-- llm-failed: not a comment -->\n\\## 10:00:00 [en]\n\\\\<!-- llm-failed: x -->\n"
      "## Notes\nmiddle\n\n\nafter blank lines");
  service.append(tricky, "en", at(2025, 3, 7, 8, 0, 0), true, std::nullopt);
  service.append("other", "zh-Hans", at(2025, 3, 7, 10, 0, 0), true, std::nullopt);
  QList<HistoryEntry> entries = service.entries(kDay);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].text, tricky);
  EXPECT_TRUE(entries[0].llmRefined);
  EXPECT_EQ(entries[1].language, "zh-Hans");

  // Deleting the later entry must leave every line of the earlier one, heading-like lines
  // included.
  service.deleteEntry(entries[1]);
  entries = service.entries(kDay);
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].text, tricky);

  // A heading-like text line is no boundary: deleting the entry removes all of its text.
  service.append("later", "en", at(2025, 3, 7, 10, 0, 0), true, std::nullopt);
  service.deleteEntry(service.entries(kDay)[0]);
  entries = service.entries(kDay);
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].text, "later");
}

TEST_F(History, TheParserSkipsWhatItCannotReadEntryByEntry) {
  // Each case pairs raw day-file bytes with the texts the parser should yield, in order.
  struct Case {
    const char* name;
    QByteArray file;
    QStringList texts;
  };
  // Text before the first heading and an entry with an impossible time are dropped.
  // Whitespace-only text gives no entry. Outer whitespace is trimmed but inner blank lines stay,
  // CRLF becomes LF, and bad UTF-8 loses only its own entry.
  const std::vector<Case> cases = {
      {"preamble and invalid time", "stray\n## 25:00:00 [en]\n\nlost\n## 09:00:00 [en]\n\nkept\n", {"kept"}},
      {"empty text", "## 09:00:00 [en]\n\n   \n", {}},
      {"blank lines inside", "## 09:00:00 [en]\n\n  a\n\n\nb  \n", {"a\n\n\nb"}},
      {"carriage returns", "## 09:00:00 [en]\r\n\r\nline one\r\nline two\r\n", {"line one\nline two"}},
      {"invalid UTF-8 costs one entry", "## 09:00:00 [en]\n\nbad \xff\xfe\n## 09:01:00 [en]\n\ngood\n", {"good"}},
  };
  for (const Case& c : cases) {
    QStringList texts;
    // parse needs no file: it takes the bytes and the day, which supplies the date that the
    // time-only headings lack.
    for (const auto& e : TranscriptionHistoryService::parse(c.file, kDay)) texts << e.text;
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

TEST_F(History, DeletionRemovesEntriesOfTheSameSecondAndLanguageAndEmptyFiles) {
  // Three entries share 09:00:00 [en], the first unreadable; entries() skips it, so at(0) is
  // "one".
  write(kDay, "## 09:00:00 [en]\n\nbad \xff\n\n## 09:00:00 [en]\n\none\n\n## 09:00:00 [en]\n\ntwo\n\n## 09:00:00 [ja]\n\nthree\n");
  service.deleteEntry(service.entries(kDay).at(0));
  // Deleting "one" removed both other 09:00:00 [en] entries too, the unreadable one included, and
  // left only the ja entry.
  EXPECT_EQ(read(kDay), "## 09:00:00 [ja]\n\nthree\n");
  service.deleteEntry(service.entries(kDay).at(0));
  // Deleting the last remaining entry removes the day file itself.
  EXPECT_FALSE(QFile::exists(dayPath(kDay)));

  write(kDay, "## 09:00:00 [en]\n\nbad \xff\n\n## 09:05:00 [en]\n\nfine\n");
  service.deleteEntry(service.entries(kDay).at(0));
  // The unreadable entry has another time than "fine", so only "fine" goes and the unreadable
  // bytes stay, now with no trailing blank line.
  EXPECT_EQ(read(kDay), "## 09:00:00 [en]\n\nbad \xff\n") << "an unreadable entry's bytes are kept";
}

TEST_F(History, ListingRecentEntriesAndSearchGoNewestDayFirst) {
  service.append("Apple pie", "en", at(2025, 3, 6, 9, 0, 0), true, std::nullopt);
  service.append("apple tart", "en", at(2025, 3, 7, 9, 0, 0), true, std::nullopt);
  service.append("APPLE juice", "en", at(2025, 3, 7, 10, 0, 0), true, std::nullopt);
  // An empty file still counts as a date, while notes.md and a .txt file do not match the day-file
  // name and are ignored.
  write(QDate(2025, 3, 8), "");
  QDir dir(service.historyDirectory());
  for (const char* name : {"notes.md", "2025-03-09.txt"}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("## 09:00:00 [en]\n\napple\n");
  }
  EXPECT_EQ(service.availableDates(), (QList<QDate>{QDate(2025, 3, 8), kDay, QDate(2025, 3, 6)}));

  // recentEntries(n) walks dates newest first and, within a day, newest entry first, stopping
  // after n entries; n = 0 gives none.
  ASSERT_EQ(service.recentEntries(1).size(), 1);
  EXPECT_EQ(service.recentEntries(1)[0].text, "APPLE juice");
  QStringList recent;
  for (const auto& e : service.recentEntries(10)) recent << e.text;
  EXPECT_EQ(recent, (QStringList{"APPLE juice", "apple tart", "Apple pie"}));
  EXPECT_TRUE(service.recentEntries(0).isEmpty());

  QStringList found;
  for (const auto& e : service.search("aPPle ")) found << e.text;
  // Search ignores case and surrounding spaces in the query. Days go newest first, but within a
  // day entries keep file order, so "apple tart" (09:00) precedes "APPLE juice" (10:00). An empty
  // query finds nothing.
  EXPECT_EQ(found, (QStringList{"apple tart", "APPLE juice", "Apple pie"}));
  EXPECT_TRUE(service.search("").isEmpty());

  QSignalSpy changed(&service, &TranscriptionHistoryService::cachedDatesChanged);
  service.append("", "en", at(2025, 3, 7, 11, 0, 0), true, std::nullopt);
  // Appending empty text returns before touching disk or the date cache.
  EXPECT_EQ(changed.count(), 0) << "empty text changes nothing";
  service.append("new", "en", at(2025, 3, 10, 11, 0, 0), true, std::nullopt);
  // A first entry on a new day, 2025-03-10, emits cachedDatesChanged once and leaves cachedDates()
  // reading as false; availableDates then lists the new day first.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(service.cachedDates());
  EXPECT_EQ(service.availableDates().first(), QDate(2025, 3, 10));
}

TEST_F(History, EntriesOfOneDayReadBackWholeWhateverTheirScript) {
  const QStringList texts{"Grüße aus Köln", "東京の天気は晴れ", "plain words", "a 🎤 in the middle", "Ünïcödé at the end ü"};
  // Languages alternate de, ja by index, and seconds 0 to 4 keep the entries in writing order.
  for (int i = 0; i < texts.size(); ++i) service.append(texts[i], i % 2 ? "ja" : "de", at(2025, 3, 7, 9, 0, i), true, std::nullopt);
  QStringList read;
  QStringList languages;
  for (const auto& e : service.entries(kDay)) {
    read << e.text;
    languages << e.language;
  }
  EXPECT_EQ(read, texts);
  EXPECT_EQ(languages, (QStringList{"de", "ja", "de", "ja", "de"}));
  const auto found = [&](const QString& query) {
    QStringList out;
    for (const auto& e : service.search(query)) out << e.text;
    return out;
  };
  // Case folding reaches beyond ASCII ("KÖLN" finds "Köln", "END Ü" finds "end ü"), and an emoji
  // matches as a plain substring.
  EXPECT_EQ(found("KÖLN"), QStringList{texts[0]});
  EXPECT_EQ(found("🎤"), QStringList{texts[3]});
  EXPECT_EQ(found("words"), QStringList{texts[2]});
  EXPECT_EQ(found("END Ü"), QStringList{texts[4]});
}

TEST_F(History, EmptyTextCreatesNoFolder) {
  service.append("", "en", at(2025, 3, 7, 9, 0, 0), true, std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(service.historyDirectory()));
}

TEST_F(History, RetentionRemovesOldDaysButKeepsPinnedEntries) {
  const QDateTime now = QDateTime::currentDateTime();
  // Dates relative to now keep the 30-day limit meaningful whatever day the test runs: 31 and 40
  // days old fall outside it, 5 days inside.
  const QDateTime old = now.addDays(-31);
  const QDateTime older = now.addDays(-40);
  const QDateTime recent = now.addDays(-5);
  // Two entries seconds apart on the 31-day-old day; the earlier one is pinned below.
  service.append("pinned", "en", old.addSecs(-10), true, std::nullopt);
  service.append("not pinned", "en", old.addSecs(-5), true, std::nullopt);
  service.append("gone", "en", older, true, std::nullopt);
  service.append("recent", "en", recent, true, std::nullopt);

  // A retention of 0 days removes nothing, so all three days remain.
  service.cleanUp(0, {});
  EXPECT_EQ(service.availableDates().size(), 3);

  const HistoryEntry pinned = service.entries(old.date()).at(0);
  ASSERT_EQ(pinned.text, "pinned");
  // With 30 days, the 40-day-old day goes, the 31-day-old day keeps only the pinned entry, and the
  // 5-day-old day is untouched.
  service.cleanUp(30, {pinned});
  QStringList left;
  for (const QDate& d : service.availableDates()) {
    for (const auto& e : service.entries(d)) left << e.text;
  }
  // Dates are listed newest first, so "recent" precedes "pinned".
  EXPECT_EQ(left, (QStringList{"recent", "pinned"}));
}

// The disk filled up between two dictations: neither a torn entry nor an empty new day file
// is left behind, and the failure is reported instead of "appended".
TEST(HistoryOnAFullDisk, AFailedAppendLeavesEveryDayFileAsItWasAndSaysSo) {
  // The data home lives on a small tmpfs; if it cannot be mounted, the test is skipped with the
  // mount's failure text.
  test::DataHomeOnTmpfs disk;
  if (!disk.fs.mounted()) GTEST_SKIP() << qPrintable(disk.fs.failure());
  test::SmallTmpfs& fs = disk.fs;
  TranscriptionHistoryService service;
  QSignalSpy failures(&service, &TranscriptionHistoryService::appendFailed);
  // The first append fits and creates the day file, whose bytes are kept to compare after the
  // failures.
  ASSERT_TRUE(service.append("kept entry", "en", at(2025, 3, 7, 9, 0, 0), true, std::nullopt));
  const QString existing = service.historyDirectory() + "/2025-03-07.md";
  QFile file(existing);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray before = file.readAll();
  file.close();
  // Takes the rest of the filesystem's space before the next appends.
  fs.fillUp();

  // The existing file's last page still has room for the start of a long entry.
  EXPECT_FALSE(service.append(QString(9000, 'p'), "en", at(2025, 3, 7, 9, 5, 0), true, std::nullopt));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), before);
  file.close();
  EXPECT_FALSE(service.append("next day", "en", at(2025, 3, 8, 9, 0, 0), true, std::nullopt));
  // A failed append on a new day must not leave an empty file for that day.
  EXPECT_FALSE(QFile::exists(service.historyDirectory() + "/2025-03-08.md"));
  // appendFailed is emitted once per failed append, and its first argument names the day file
  // involved.
  ASSERT_EQ(failures.size(), 2);
  EXPECT_TRUE(failures.at(0).at(0).toString().contains("2025-03-07.md")) << failures.at(0).at(0).toString().toStdString();
  EXPECT_EQ(service.entries(QDate(2025, 3, 7)).size(), 1);
}
