#pragma once
// The history of dictations: one Markdown file per local calendar day under
// <application support>/history.
#include "dictation/HistoryDayCache.h"
#include "foundation/HistoryEntry.h"

#include <QDate>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

namespace parlwise {

class TranscriptionHistoryService : public QObject {
  Q_OBJECT
 public:
  explicit TranscriptionHistoryService(QObject* parent = nullptr);

  const QString& historyDirectory() const { return historyDirectory_; }

  // False when the entry could not be written; `appendFailed` then tells why.
  bool append(const QString& text, const QString& language, const QDateTime& timestamp, bool llmRefined,
              const std::optional<QString>& llmError);
  QList<HistoryEntry> entries(const QDate& day) const;
  // Newest first; cached until the folder changes.
  QList<QDate> availableDates();
  QList<HistoryEntry> recentEntries(int limit);
  QList<HistoryEntry> search(const QString& query);
  // The days of availableDates() with their files, for a search that runs elsewhere.
  QList<HistoryDayFile> dayFiles();
  // The parsed day files, shared while someone holds them: a page that keeps it open reads each
  // file once; without a holder every reading parses afresh.
  std::shared_ptr<HistoryDayCache> dayCache() const;
  void deleteEntry(const HistoryEntry& entry);
  void cleanUp(qint64 retentionDays, const QList<HistoryEntry>& pinnedEntries);

  const std::optional<QList<QDate>>& cachedDates() const { return cachedDates_; }
  QString dayFilePath(const QDate& day) const;

  // The file format alone: a day file read into entries, and the bytes appended for one.
  static QList<HistoryEntry> parse(const QByteArray& file, const QDate& day, const QString& fileName = {});
  static QByteArray entryBytes(const QString& text, const QString& language, const QDateTime& timestamp,
                               bool llmRefined, const std::optional<QString>& llmError);

 signals:
  void cachedDatesChanged();
  void appendFailed(const QString& description);

 private:
  void invalidateDates();

  QString historyDirectory_;
  std::optional<QList<QDate>> cachedDates_;
  mutable std::weak_ptr<HistoryDayCache> dayCache_;
};

}  // namespace parlwise
