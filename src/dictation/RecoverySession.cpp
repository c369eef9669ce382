/*
 * Writes the journal record as compact JSON and reads it back with strict checks. Writing turns
 * the UUID into upper case without braces, both dates into UTC whole seconds ending in Z, and the
 * stage into one of two words. Reading requires all seven keys as strings, then checks the UUID,
 * both dates and the stage. The first problem is reported through the optional error text. A
 * record round-trips except for sub-second precision, which the date text drops.
 */
#include "dictation/RecoverySession.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>

namespace parlwise {
namespace {

// Milliseconds are cut off, not rounded. For example 10:15:30.750 at +02:00 becomes "…T08:15:30Z".
QString isoText(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")); }

// The pattern admits only second precision with Z or a numeric offset, with or without a colon. It
// turns away fractional seconds and date-only text, which ISODate parsing alone would take.
std::optional<QDateTime> parseIso(const QString& s) {
  static const QRegularExpression form(
      QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:?\\d{2})$"));
  if (!form.match(s).hasMatch()) return std::nullopt;
  const QDateTime t = QDateTime::fromString(s, Qt::ISODate);
  if (!t.isValid()) return std::nullopt;
  // Normalised to UTC, so the stored time does not depend on the offset the text carried.
  return t.toUTC();
}

QString stageText(RecoveryStage s) {
  return s == RecoveryStage::recording ? QStringLiteral("recording") : QStringLiteral("transcribing");
}

}  // namespace

QByteArray RecoverySession::toJson() const {
  QJsonObject o;
  o.insert(QStringLiteral("sessionID"), sessionID.toString(QUuid::WithoutBraces).toUpper());
  o.insert(QStringLiteral("startedAt"), isoText(startedAt));
  o.insert(QStringLiteral("language"), language);
  o.insert(QStringLiteral("engine"), engine);
  o.insert(QStringLiteral("rawText"), rawText);
  o.insert(QStringLiteral("stage"), stageText(stage));
  o.insert(QStringLiteral("updatedAt"), isoText(updatedAt));
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<RecoverySession> RecoverySession::fromJson(const QByteArray& json, QString* error) {
  auto fail = [&](const QString& why) -> std::optional<RecoverySession> {
    if (error) *error = why;
    return std::nullopt;
  };
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) return fail(parseError.errorString());
  if (!doc.isObject()) return fail(QStringLiteral("the journal is not a JSON object"));
  const QJsonObject o = doc.object();
  // Checked in this order, so the first missing or non-string key is the one named in the error.
  for (const char* key : {"sessionID", "startedAt", "language", "engine", "rawText", "stage", "updatedAt"}) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return fail(QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
    if (!v.isString()) return fail(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key)));
  }
  RecoverySession s;
  const QString id = o.value(QStringLiteral("sessionID")).toString();
  s.sessionID = QUuid::fromString(id);
  // The length of 36 allows only the hyphenated form without braces, which the parser would also
  // accept at 38 characters. Text it cannot parse gives a null UUID.
  if (id.size() != 36 || s.sessionID.isNull()) return fail(QStringLiteral("\"sessionID\" is not a UUID"));
  const auto startedAt = parseIso(o.value(QStringLiteral("startedAt")).toString());
  const auto updatedAt = parseIso(o.value(QStringLiteral("updatedAt")).toString());
  if (!startedAt || !updatedAt) return fail(QStringLiteral("a date is not in the ISO 8601 form"));
  s.startedAt = *startedAt;
  s.updatedAt = *updatedAt;
  const QString stage = o.value(QStringLiteral("stage")).toString();
  // The comparison is case-sensitive: "Recording" is an unknown stage.
  if (stage == u"recording") {
    s.stage = RecoveryStage::recording;
  } else if (stage == u"transcribing") {
    s.stage = RecoveryStage::transcribing;
  } else {
    return fail(QStringLiteral("unknown stage"));
  }
  s.language = o.value(QStringLiteral("language")).toString();
  s.engine = o.value(QStringLiteral("engine")).toString();
  s.rawText = o.value(QStringLiteral("rawText")).toString();
  return s;
}

}  // namespace parlwise
