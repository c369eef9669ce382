/*
 * Implements the shared JSON field readers and value codings: UUID text, dates as seconds since
 * the 2001 reference date, and strict typed field access. Each reader gives none (or false) on a
 * wrong type instead of converting, so callers can read every field and then reject the whole
 * record.
 */
#include "foundation/JsonCoding.h"

#include <QRegularExpression>
#include <cmath>

namespace parlwise::json {
namespace {
// This is the reference date, 2001-01-01 00:00:00 UTC, in milliseconds since the Unix epoch, used
// as the offset between the two time scales.
constexpr double kReferenceDateMsSince1970 = 978307200000.0;
}

// QUuid's text form is lower-case hex, so it is upper-cased to give the written form.
QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> parseUuid(const QJsonValue& value) {
  // The pattern demands the bare 8-4-4-4-12 form. Braced text, which QUuid::fromString would also
  // accept, is therefore rejected.
  static const QRegularExpression pattern(
      QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString();
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  return QUuid::fromString(text);
}

double secondsSinceReferenceDate(const QDateTime& date) {
  // For example, 2001-01-01 00:00:01.500 UTC is 978307201500 ms, which gives 1.5 seconds. Dates
  // before the reference date give negative values.
  return (static_cast<double>(date.toMSecsSinceEpoch()) - kReferenceDateMsSince1970) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds) {
  // The small allowance keeps x.xxx s, written as a double, from reading back one ms early.
  const double ms = std::floor(seconds * 1000.0 + 1e-3) + kReferenceDateMsSince1970;
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
}

std::optional<QDateTime> parseReferenceDate(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double seconds = value.toDouble();
  // Limits the magnitude to 1e13 seconds, which keeps the millisecond value near 1e16, well inside
  // qint64, before the cast in dateFromReferenceSeconds.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) return std::nullopt;
  return dateFromReferenceSeconds(seconds);
}

std::optional<QString> requiredString(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

std::optional<bool> requiredBool(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isBool()) return std::nullopt;
  return value.toBool();
}

std::optional<bool> optionalBool(const QJsonObject& object, const char* key, bool fallback) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return fallback;
  if (!value.isBool()) return std::nullopt;
  return value.toBool();
}

bool optionalString(const QJsonObject& object, const char* key, std::optional<QString>& out) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) {
    out.reset();
    return true;
  }
  if (!value.isString()) return false;
  out = value.toString();
  return true;
}

std::optional<qint64> integralNumber(const QJsonValue& value, qint64 min, qint64 max) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // Rejects NaN, infinity and fractions such as 3.5 before the range check, so the cast below
  // never truncates.
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  if (number < static_cast<double>(min) || number > static_cast<double>(max)) return std::nullopt;
  return static_cast<qint64>(number);
}

}  // namespace parlwise::json
