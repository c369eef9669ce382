#pragma once
// The history of dictations: one Markdown file per local calendar day under
// <application support>/history.
#include "foundation/HistoryEntry.h"

#include <QDate>
#include <QList>
#include <QObject>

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
  void deleteEntry(const HistoryEntry& entry);
  void cleanUp(qint64 retentionDays, const QList<HistoryEntry>& pinnedEntries);

  const std::optional<QList<QDate>>& cachedDates() const { return cachedDates_; }

  // The file format alone: a day file read into entries, and the bytes appended for one.
  static QList<HistoryEntry> parse(const QByteArray& file, const QDate& day, const QString& fileName = {});
  static QByteArray entryBytes(const QString& text, const QString& language, const QDateTime& timestamp,
                               bool llmRefined, const std::optional<QString>& llmError);

 signals:
  void cachedDatesChanged();
  void appendFailed(const QString& description);

 private:
  QString dayFilePath(const QDate& day) const;
  void invalidateDates();

  QString historyDirectory_;
  std::optional<QList<QDate>> cachedDates_;
};

}  // namespace parlwise
