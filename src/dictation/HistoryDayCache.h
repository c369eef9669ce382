#pragma once
// The day files of the history as parsed, kept while each file stays as it was, so that a long
// history is read once and searched from memory on any thread.
#include "foundation/HistoryEntry.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace parlwise {

// One entry as held in memory: the text stays UTF-8, in one block with the rest of its day (see
// HistoryDayCache::day), so a history costs about its files' size.
struct HistoryRecord {
  QUuid id;
  QDateTime timestamp;
  QString language;
  QByteArray text;
  std::optional<QString> llmError;
  // Plain ASCII text is searched in place, without decoding it.
  bool ascii = false;

  HistoryEntry entry() const;
  QString textString() const { return QString::fromUtf8(text); }
};

}  // namespace parlwise

// Lists of records grow by moving bytes, not by copying every record.
Q_DECLARE_TYPEINFO(parlwise::HistoryRecord, Q_RELOCATABLE_TYPE);

namespace parlwise {

struct HistoryDayFile {
  QDate day;
  QString path;
};

// A day file's contents; a missing day file is normal, one that is there but unreadable gets a log line.
std::optional<QByteArray> readHistoryFile(const QString& path);

// Thread-safe: the settings window's searches run on a worker while dictations append.
class HistoryDayCache {
 public:
  // The day's entries in file order, parsed again only when the file's size, time or identity changed.
  std::shared_ptr<const QList<HistoryRecord>> day(const HistoryDayFile& file);
  // The entries of the days (in the order given, each in file order) whose text holds the query,
  // ignoring case. Empty when `stop` was raised before the end.
  QList<HistoryRecord> search(const QList<HistoryDayFile>& days, const QString& query, const std::atomic<bool>& stop);

 private:
  struct Stamp {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Parsed {
    Stamp stamp;
    std::shared_ptr<const QList<HistoryRecord>> records;
  };
  static std::optional<Stamp> stampOf(const QString& path);

  std::mutex mutex_;
  QHash<QString, Parsed> days_;
  // Counts the files parsed: a search that parsed some hands back what parsing left free.
  std::atomic<quint64> parses_ = 0;
};

}  // namespace parlwise
