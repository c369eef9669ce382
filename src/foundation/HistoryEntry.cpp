/*
 * Decodes and encodes one dictation record as a JSON object, and supplies the key and hash that
 * identify it. fromJson reads every field through the shared strict readers before assigning any
 * of them, so a record with any bad field yields none rather than a partial entry. toJson writes
 * the same keys back, with the date as reference seconds.
 */
#include "foundation/HistoryEntry.h"

#include <QHashFunctions>
#include <QJsonObject>

#include "foundation/JsonCoding.h"

namespace parlwise {

QString HistoryEntry::pinKey() const {
  // The timestamp is rendered in local time without milliseconds. A key therefore matches only
  // across readings made in the same time zone, and two entries from the same second in the same
  // language share a key.
  return timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char('|') + language;
}

std::optional<HistoryEntry> HistoryEntry::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  HistoryEntry entry;
  const auto id = json::parseUuid(object.value(QLatin1String("id")));
  const auto timestamp = json::parseReferenceDate(object.value(QLatin1String("timestamp")));
  const auto language = json::requiredString(object, "language");
  const auto text = json::requiredString(object, "text");
  // A missing or null llmRefined reads as true; only a value of another JSON type rejects the
  // record.
  const auto refined = json::optionalBool(object, "llmRefined", true);
  if (!id || !timestamp || !language || !text || !refined) return std::nullopt;
  // Writes straight into the entry. A missing or null field leaves it empty; a non-string rejects
  // the whole record.
  if (!json::optionalString(object, "llmError", entry.llmError)) return std::nullopt;
  entry.id = *id;
  entry.timestamp = *timestamp;
  entry.language = *language;
  entry.text = *text;
  entry.llmRefined = *refined;
  return entry;
}

QJsonValue HistoryEntry::toJson() const {
  QJsonObject object{
      {QStringLiteral("id"), json::uuidText(id)},
      {QStringLiteral("timestamp"), json::secondsSinceReferenceDate(timestamp)},
      {QStringLiteral("language"), language},
      {QStringLiteral("text"), text},
      {QStringLiteral("llmRefined"), llmRefined},
  };
  // The key is left out when there is no error, and fromJson reads a missing key back as none.
  if (llmError) object.insert(QStringLiteral("llmError"), *llmError);
  return object;
}

size_t qHash(const HistoryEntry& entry, size_t seed) {
  // has_value is hashed beside the text, so an absent error and an empty error string hash
  // differently, in line with the defaulted equality.
  return qHashMulti(seed, entry.id, entry.timestamp, entry.language, entry.text, entry.llmRefined,
                    entry.llmError.has_value(), entry.llmError.value_or(QString()));
}

}  // namespace parlwise
