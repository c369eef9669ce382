#pragma once
// One finished dictation as the rest of the application sees it.
#include <QDateTime>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QUuid>
#include <optional>

namespace parlwise {

struct HistoryEntry {
  QUuid id;
  QDateTime timestamp;
  QString language;
  QString text;
  bool llmRefined = true;
  std::optional<QString> llmError;

  // "yyyy-MM-dd HH:mm:ss|<language>" in the local time zone: recognises a pinned entry
  // across readings of the history files, which store no identifiers.
  QString pinKey() const;

  static std::optional<HistoryEntry> fromJson(const QJsonValue& value);
  QJsonValue toJson() const;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

size_t qHash(const HistoryEntry& entry, size_t seed = 0);

}  // namespace parlwise

Q_DECLARE_METATYPE(parlwise::HistoryEntry)
