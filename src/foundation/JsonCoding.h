#pragma once
// JSON coding of the shared records: each record type offers
//   static std::optional<T> fromJson(const QJsonValue&)  and  QJsonValue toJson() const.
// Lists decode all-or-nothing: one element that fails makes the whole list fail.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace parlwise::json {

template <typename T>
struct Coder {
  static std::optional<T> decode(const QJsonValue& value) { return T::fromJson(value); }
  static std::optional<QJsonValue> encode(const T& value) { return value.toJson(); }
};

template <typename T>
struct Coder<QList<T>> {
  static std::optional<QList<T>> decode(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QList<T> result;
    for (const QJsonValue& element : value.toArray()) {
      std::optional<T> item = Coder<T>::decode(element);
      if (!item) return std::nullopt;
      result.append(std::move(*item));
    }
    return result;
  }
  static std::optional<QJsonValue> encode(const QList<T>& list) {
    QJsonArray array;
    for (const T& item : list) {
      std::optional<QJsonValue> encoded = Coder<T>::encode(item);
      if (!encoded) return std::nullopt;
      array.append(*encoded);
    }
    return QJsonValue(array);
  }
};

template <typename T>
std::optional<T> decode(const QJsonValue& value) {
  return Coder<T>::decode(value);
}
template <typename T>
std::optional<QJsonValue> encode(const T& value) {
  return Coder<T>::encode(value);
}

// Decodes compact or pretty JSON text (object or array) into T.
template <typename T>
std::optional<T> decodeBytes(const QByteArray& bytes);
// Encodes T as compact JSON text; none when it cannot be encoded.
template <typename T>
std::optional<QByteArray> encodeBytes(const T& value);

// UUIDs: canonical 8-4-4-4-12 text, written upper-case, read in either case.
QString uuidText(const QUuid& id);
std::optional<QUuid> parseUuid(const QJsonValue& value);

// Dates as seconds (with fraction) since 2001-01-01 00:00:00 UTC. Millisecond precision;
// fractions are cut, never rounded into the next millisecond.
double secondsSinceReferenceDate(const QDateTime& date);
QDateTime dateFromReferenceSeconds(double seconds);
std::optional<QDateTime> parseReferenceDate(const QJsonValue& value);

// Strict field readers: present with the right JSON type, else none.
std::optional<QString> requiredString(const QJsonObject& object, const char* key);
std::optional<bool> requiredBool(const QJsonObject& object, const char* key);
// Missing or null gives `fallback`; another type gives none.
std::optional<bool> optionalBool(const QJsonObject& object, const char* key, bool fallback);
// Missing or null gives an empty optional in `out`; returns false on a wrong type.
bool optionalString(const QJsonObject& object, const char* key, std::optional<QString>& out);
// A JSON number that is a whole number within [min, max].
std::optional<qint64> integralNumber(const QJsonValue& value, qint64 min, qint64 max);

}  // namespace parlwise::json

#include <QJsonDocument>

namespace parlwise::json {

template <typename T>
std::optional<T> decodeBytes(const QByteArray& bytes) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  return decode<T>(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
}

template <typename T>
std::optional<QByteArray> encodeBytes(const T& value) {
  const std::optional<QJsonValue> encoded = encode(value);
  if (!encoded) return std::nullopt;
  if (encoded->isArray()) return QJsonDocument(encoded->toArray()).toJson(QJsonDocument::Compact);
  if (encoded->isObject()) return QJsonDocument(encoded->toObject()).toJson(QJsonDocument::Compact);
  return std::nullopt;
}

}  // namespace parlwise::json
