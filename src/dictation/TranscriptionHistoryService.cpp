/*
 * Keeps dictation history as one Markdown file per local day, named yyyy-MM-dd.md, in the history
 * folder under application support. append writes each entry as a "## HH:mm:ss [language]"
 * heading, an optional llm-failed comment and the escaped text. parse reads that layout back, and
 * deleteEntry and cleanUp rewrite or remove files by matching headings. Entries and search read
 * through a HistoryDayCache held weakly, while the sorted date list is cached here and dropped,
 * with cachedDatesChanged, after successful changes.
 */
#include "dictation/TranscriptionHistoryService.h"

#include "foundation/AtomicFile.h"
#include "dictation/HistoryDayCache.h"
#include "dictation/UnicodeText.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTimeZone>

#include <algorithm>

PARLWISE_DEFINE_LOG(lcHistory, "History")

namespace parlwise {
namespace {

// File names are both written and parsed with this format, so a file whose base name does not
// match it is never listed as a day.
const QString kDayFormat = QStringLiteral("yyyy-MM-dd");
const QString kTimeFormat = QStringLiteral("HH:mm:ss");

// One copy of each pattern per thread: day files are parsed on the history search's worker too.
// Language codes may carry a region or script ("zh-Hans", "en-US").
const QRegularExpression& headingPattern() {
  // Captures the time and the language code; the whole line must match, so any text after the
  // bracket makes it an ordinary line.
  static thread_local const QRegularExpression re(QStringLiteral("^## (\\d{2}:\\d{2}:\\d{2}) \\[([\\w-]+)\\]$"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
const QRegularExpression& commentPattern() {
  // Captures the failure reason that entryBytes writes.
  static thread_local const QRegularExpression re(QStringLiteral("^<!-- llm-failed: (.*) -->$"));
  return re;
}
// A text line that would read back as a heading or a comment gets one more leading
// backslash on writing and loses one on reading.
const QRegularExpression& escapablePattern() {
  // Group 1 takes any backslashes already present, so an escaped line is escaped once more: "\##
  // 10:00:00 [en]" is written as "\\## 10:00:00 [en]" and reads back with one removed.
  static thread_local const QRegularExpression re(
      QStringLiteral("^(\\\\*)(## \\d{2}:\\d{2}:\\d{2} \\[[\\w-]+\\]|<!-- llm-failed: .* -->)$"),
      QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

QString escapeTextLines(const QString& text) {
  // Only whole lines are tested, so text without such lines comes back unchanged.
  QStringList lines = text.split(u'\n');
  for (QString& line : lines) {
    if (escapablePattern().match(line).hasMatch()) line.prepend(u'\\');
  }
  return lines.join(u'\n');
}

QString unescapeTextLine(const QString& line) {
  // A line without a leading backslash is returned without running the pattern.
  if (!line.startsWith(u'\\')) return line;
  const auto m = escapablePattern().match(line);
  // The backslash is removed only when the rest of the line has the escapable form, so a line that
  // merely begins with a backslash keeps it.
  return (m.hasMatch() && !m.capturedView(1).isEmpty()) ? line.mid(1) : line;
}

QString headingFor(const QDateTime& timestamp, const QString& language) {
  // Local time, matching the local day that names the file, so deleteEntry can rebuild the same
  // heading from the same timestamp.
  return QStringLiteral("## ") + timestamp.toLocalTime().toString(kTimeFormat) + QStringLiteral(" [") + language +
         QStringLiteral("]");
}

std::optional<QString> decodeStrict(const QByteArray& bytes) {
  // Stateless decoding with an error check: invalid UTF-8 yields nullopt rather than replacement
  // characters.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return s;
}

}  // namespace

TranscriptionHistoryService::TranscriptionHistoryService(QObject* parent)
    : QObject(parent), historyDirectory_(paths::applicationSupport() + QStringLiteral("/history")) {}

QString TranscriptionHistoryService::dayFilePath(const QDate& day) const {
  return historyDirectory_ + u'/' + day.toString(kDayFormat) + QStringLiteral(".md");
}

void TranscriptionHistoryService::invalidateDates() {
  // With nothing cached there is no one to tell; the next availableDates call rebuilds the list
  // and emits.
  if (!cachedDates_) return;
  cachedDates_.reset();
  emit cachedDatesChanged();
}

QByteArray TranscriptionHistoryService::entryBytes(const QString& text, const QString& language,
                                                   const QDateTime& timestamp, bool llmRefined,
                                                   const std::optional<QString>& llmError) {
  // The leading newline leaves a blank line between an appended entry and the previous one.
  QString entry = QStringLiteral("\n") + headingFor(timestamp, language) + u'\n';
  // The comment is written only for unrefined entries. "-->" and line breaks are replaced so the
  // reason stays on one comment line that commentPattern reads back.
  if (!llmRefined && llmError) {
    QString reason = *llmError;
    reason.replace(QStringLiteral("-->"), QStringLiteral("- -"));
    reason.replace(u'\n', u' ');
    entry += QStringLiteral("<!-- llm-failed: ") + reason + QStringLiteral(" -->\n");
  }
  entry += u'\n' + escapeTextLines(text) + u'\n';
  return entry.toUtf8();
}

bool TranscriptionHistoryService::append(const QString& text, const QString& language, const QDateTime& timestamp,
                                         bool llmRefined, const std::optional<QString>& llmError) {
  // Empty text writes nothing and counts as success.
  if (text.isEmpty()) return true;
  if (!QFileInfo::exists(historyDirectory_)) {
    // A failed mkpath is only logged; the write below is still attempted.
    if (QDir().mkpath(historyDirectory_)) {
      qCInfo(lcHistory) << "Created history directory";
    } else {
      qCCritical(lcHistory).noquote() << "Failed to create history directory:"
                                      << log::redact(QStringLiteral("cannot create ") + historyDirectory_);
    }
  }
  // The file is chosen by local date, matching the local time in the heading.
  const QDate day = timestamp.toLocalTime().date();
  const QString path = dayFilePath(day);
  const QString fileName = QFileInfo(path).fileName();
  const QByteArray bytes = entryBytes(text, language, timestamp, llmRefined, llmError);
  const bool existed = QFileInfo::exists(path);
  try {
    if (existed) {
      appendToFile(path, bytes);
      qCInfo(lcHistory).noquote() << "Appended history entry to" << fileName;
    } else {
      // A new file starts without the leading blank line: the entry's outer newlines are trimmed
      // and one line end is added.
      writeFileAtomically(path, text::trimNewlines(QString::fromUtf8(bytes)).toUtf8() + '\n');
      qCInfo(lcHistory).noquote() << "Created history file:" << fileName;
    }
  } catch (const FileWriteError& e) {
    qCCritical(lcHistory).noquote() << (existed ? "Failed to append history entry:" : "Failed to create history file:")
                                    << log::redact(e.description());
    // Only FileWriteError is caught; listeners get its description through appendFailed, and false
    // is returned.
    emit appendFailed(e.description());
    return false;
  }
  // A new file may add a date, so the cached dates are dropped after each successful append.
  invalidateDates();
  return true;
}

QList<HistoryEntry> TranscriptionHistoryService::parse(const QByteArray& file,
                                                                                   const QDate& day,
                                                                                   const QString& fileName) {
  QList<HistoryEntry> out;
  const QList<QByteArray> rawLines = file.split('\n');
  // The entry being gathered: the heading's fields, an optional failure reason, body lines, and
  // the heading's index for log messages.
  struct Current {
    QString time, language;
    std::optional<QString> error;
    QStringList body;
    qsizetype firstLine = -1;
    bool unreadable = false;
  };
  std::optional<Current> current;
  // Finishes the current entry. Unreadable entries and entries with an empty body are dropped; the
  // text is the body joined and trimmed.
  auto close = [&] {
    if (!current) return;
    Current c = std::move(*current);
    current.reset();
    const QString text = c.body.join(u'\n').trimmed();
    if (c.unreadable) {
      qCWarning(lcHistory).noquote() << "Skipped an unreadable history entry in" << fileName << "at line"
                                     << c.firstLine + 1;
      return;
    }
    if (text.isEmpty()) return;
    // The heading pattern guarantees "dd:dd:dd"; QTime rejects hours past 23 and the like.
    const QTime time(c.time.mid(0, 2).toInt(), c.time.mid(3, 2).toInt(), c.time.mid(6, 2).toInt());
    // The date comes from the file's day, not from the heading.
    const QDateTime timestamp = time.isValid() ? QDateTime(day, time) : QDateTime();
    if (!timestamp.isValid()) {
      qCWarning(lcHistory).noquote() << "Skipped a history entry with an invalid time in" << fileName << "at line"
                                     << c.firstLine + 1;
      return;
    }
    // Each parse makes fresh UUIDs, so two reads of one file give different ids. Refined means no
    // failure comment was seen.
    HistoryEntry entry{QUuid::createUuid(), timestamp, c.language, text, !c.error.has_value(), c.error};
    out.append(std::move(entry));
  };
  // Lines are decoded one by one only when the file holds bytes that are not UTF-8.
  const bool wholeFileValid = decodeStrict(file).has_value();
  for (qsizetype i = 0; i < rawLines.size(); ++i) {
    QByteArray raw = rawLines[i];
    // Files edited by hand may have CR LF line ends.
    if (raw.endsWith('\r')) raw.chop(1);
    const std::optional<QString> line = wholeFileValid ? std::optional(QString::fromUtf8(raw)) : decodeStrict(raw);
    if (!line) {
      // A bad line before the first heading is simply skipped.
      if (current) current->unreadable = true;
      continue;
    }
    // The prefix test keeps the regex off most lines; a heading closes the previous entry and
    // opens a new one.
    if (const auto m = line->startsWith(QLatin1String("## ")) ? headingPattern().match(*line) : QRegularExpressionMatch();
        m.hasMatch()) {
      close();
      current = Current{m.captured(1), m.captured(2), std::nullopt, {}, i, false};
      continue;
    }
    if (const auto m = line->startsWith(QLatin1String("<!--")) ? commentPattern().match(*line) : QRegularExpressionMatch();
        m.hasMatch()) {
      // A comment before any heading is ignored; a second comment in the same entry replaces the
      // first.
      if (current) current->error = m.captured(1);
      continue;
    }
    // Lines before the first heading belong to no entry and are dropped.
    if (current) current->body.append(unescapeTextLine(*line));
  }
  // The last entry has no following heading to close it.
  close();
  return out;
}

std::shared_ptr<HistoryDayCache> TranscriptionHistoryService::dayCache() const {
  // The cache lives only while some caller holds it; once every holder has released it, the next
  // call builds a fresh one.
  if (auto cache = dayCache_.lock()) return cache;
  auto cache = std::make_shared<HistoryDayCache>();
  dayCache_ = cache;
  return cache;
}

QList<HistoryEntry> TranscriptionHistoryService::entries(const QDate& day) const {
  QList<HistoryEntry> out;
  const auto records = dayCache()->day({day, dayFilePath(day)});
  for (const HistoryRecord& r : *records) out.append(r.entry());
  return out;
}

QList<HistoryDayFile> TranscriptionHistoryService::dayFiles() {
  QList<HistoryDayFile> out;
  for (const QDate& day : availableDates()) out.append({day, dayFilePath(day)});
  return out;
}

QList<QDate> TranscriptionHistoryService::availableDates() {
  // Kept until invalidateDates; building the list emits cachedDatesChanged.
  if (cachedDates_) return *cachedDates_;
  QList<QDate> dates;
  const QDir dir(historyDirectory_);
  if (dir.exists()) {
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files)) {
      if (info.suffix() != u"md") continue;
      const QDate d = QDate::fromString(info.completeBaseName(), kDayFormat);
      if (d.isValid()) dates.append(d);
    }
  }
  // Newest day first, which recentEntries relies on.
  std::sort(dates.begin(), dates.end(), std::greater<>());
  cachedDates_ = dates;
  emit cachedDatesChanged();
  return dates;
}

QList<HistoryEntry> TranscriptionHistoryService::recentEntries(int limit) {
  QList<HistoryEntry> out;
  if (limit < 1) return out;
  for (const QDate& day : availableDates()) {
    const QList<HistoryEntry> dayEntries = entries(day);
    // Each day's entries are added in reverse file order, and whole days are added before the
    // limit is checked. With limit 3 and days of 2 and 4 entries, 6 are gathered and mid keeps the
    // first 3.
    for (auto it = dayEntries.rbegin(); it != dayEntries.rend(); ++it) out.append(*it);
    if (out.size() >= limit) break;
  }
  return out.mid(0, limit);
}

QList<HistoryEntry> TranscriptionHistoryService::search(const QString& query) {
  // The search takes a stop flag; one that is never set lets it run to the end.
  const std::atomic<bool> never{false};
  QList<HistoryEntry> out;
  for (const HistoryRecord& r : dayCache()->search(dayFiles(), query, never)) out.append(r.entry());
  return out;
}

void TranscriptionHistoryService::deleteEntry(const HistoryEntry& entry) {
  // The day and heading are rebuilt from the timestamp in local time, as append built them.
  const QDate day = entry.timestamp.toLocalTime().date();
  const QString path = dayFilePath(day);
  const QString fileName = QFileInfo(path).fileName();
  const auto bytes = readHistoryFile(path);
  if (!bytes) return;
  const QString target = headingFor(entry.timestamp, entry.language);
  // Entries end where the parser sees the next heading; text lines that look like one are
  // escaped in the file, so they never end an entry here either.
  QList<QByteArray> kept;
  bool dropping = false;
  // A heading turns dropping on only when it equals the target, and any other heading turns it
  // off. Every section with exactly that time and language is removed, and lines before the first
  // heading are kept.
  for (QByteArray line : bytes->split('\n')) {
    QByteArray bare = line;
    if (bare.endsWith('\r')) bare.chop(1);
    const QString decoded = QString::fromUtf8(bare);
    if (headingPattern().match(decoded).hasMatch()) dropping = decoded == target;
    if (!dropping) kept.append(line);
  }
  // Trimming removes blank lines left at the ends; when only whitespace remains, the file is
  // deleted instead.
  const QByteArray rest = kept.join('\n').trimmed();
  if (!rest.isEmpty()) {
    try {
      writeFileAtomically(path, rest + '\n');
    } catch (const FileWriteError& e) {
      qCCritical(lcHistory).noquote() << "Failed to delete entry:" << log::redact(e.description());
      return;
    }
    qCInfo(lcHistory).noquote() << "Deleted entry from" << fileName;
  } else {
    QFile file(path);
    if (!file.remove()) {
      qCCritical(lcHistory).noquote() << "Failed to delete entry:" << log::redact(file.errorString());
      return;
    }
    qCInfo(lcHistory).noquote() << "Removed empty history file:" << fileName;
  }
  invalidateDates();
}

void TranscriptionHistoryService::cleanUp(qint64 retentionDays, const QList<HistoryEntry>& pinnedEntries) {
  // A retention of zero or less keeps everything.
  if (retentionDays < 1) return;
  const QDateTime cutoff = QDateTime::currentDateTime().addDays(-retentionDays);
  if (!cutoff.isValid()) return;
  QSet<QString> pinned;
  for (const HistoryEntry& e : pinnedEntries) pinned.insert(e.pinKey());
  const QDir dir(historyDirectory_);
  if (!dir.exists()) return;
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files)) {
    if (info.suffix() != u"md") continue;
    const QDate day = QDate::fromString(info.completeBaseName(), kDayFormat);
    // A file is old when its day starts before the cutoff. With 30 days at noon, the cutoff is
    // noon 30 days back: that day started earlier and goes, while the next day stays.
    if (!day.isValid() || day.startOfDay() >= cutoff) continue;
    const auto bytes = readHistoryFile(info.filePath());
    if (!bytes) {
      // Unread entries may be pinned ones: leave the file for a later pass.
      qCWarning(lcHistory).noquote() << "Could not read old history file, kept:" << info.fileName();
      continue;
    }
    // Pins match by pinKey, because parse gives every entry a new UUID.
    const QList<HistoryEntry> parsed = parse(*bytes, day, info.fileName());
    const bool anyPinned =
        std::any_of(parsed.begin(), parsed.end(), [&](const HistoryEntry& e) { return pinned.contains(e.pinKey()); });
    // A file with a pinned entry is kept, and each other entry goes through deleteEntry, which
    // rereads and rewrites the file once per entry.
    if (anyPinned) {
      qint64 deleted = 0;
      for (const HistoryEntry& e : parsed) {
        if (pinned.contains(e.pinKey())) continue;
        deleteEntry(e);
        ++deleted;
      }
      if (deleted > 0) {
        qCInfo(lcHistory).noquote() << QStringLiteral("Cleaned up %1 non-pinned entries from %2.md")
                                           .arg(deleted)
                                           .arg(info.completeBaseName());
      }
      continue;
    }
    // With no pinned entries the whole file is removed at once.
    QFile file(info.filePath());
    if (file.remove()) {
      qCInfo(lcHistory).noquote() << QStringLiteral("Cleaned up old history file: %1.md").arg(info.completeBaseName());
    } else {
      qCCritical(lcHistory).noquote() << "Failed to clean up history file:" << log::redact(file.errorString());
    }
  }
  // The dates are dropped even when no file changed.
  invalidateDates();
}

}  // namespace parlwise
