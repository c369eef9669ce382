/*
 * JSON coding and hashing for two style records. Decoding is all-or-nothing: every required key is
 * checked, and any malformed optional key or embedding element makes fromJson return nullopt
 * rather than a partial value. toJson writes optional keys only when they are present, so a sample
 * that is decoded and then re-encoded keeps absent keys absent.
 */
#include "foundation/StyleRecords.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <limits>

#include "foundation/JsonCoding.h"

namespace parlwise {
namespace {
// Matches the exact strings only; a missing key, a different case or a non-string gives nullopt,
// which rejects the whole sample.
std::optional<StyleSample::SampleSource> parseSource(const QJsonValue& value) {
  if (value == QJsonValue(QStringLiteral("url"))) return StyleSample::SampleSource::url;
  if (value == QJsonValue(QStringLiteral("manual"))) return StyleSample::SampleSource::manual;
  return std::nullopt;
}
}  // namespace

std::optional<StyleSample> StyleSample::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  StyleSample sample;
  const auto id = json::parseUuid(o.value(QLatin1String("id")));
  const auto text = json::requiredString(o, "text");
  const auto source = parseSource(o.value(QLatin1String("source")));
  const auto createdAt = json::parseReferenceDate(o.value(QLatin1String("createdAt")));
  if (!id || !text || !source || !createdAt) return std::nullopt;
  if (!json::optionalString(o, "sourceURL", sample.sourceURL)) return std::nullopt;
  if (!json::optionalString(o, "embeddingSpace", sample.embeddingSpace)) return std::nullopt;
  const QJsonValue embedding = o.value(QLatin1String("embedding"));
  // A missing or null embedding leaves the optional empty; any other value that is not an array
  // rejects the sample.
  if (!embedding.isUndefined() && !embedding.isNull()) {
    if (!embedding.isArray()) return std::nullopt;
    QList<float> vector;
    for (const QJsonValue& element : embedding.toArray()) {
      if (!element.isDouble()) return std::nullopt;
      const double number = element.toDouble();
      // Rejects numbers a float cannot hold: 1e39 exceeds the float maximum of about 3.4e38 and
      // fails here instead of becoming infinity.
      if (std::fabs(number) > std::numeric_limits<float>::max()) return std::nullopt;
      vector << static_cast<float>(number);
    }
    sample.embedding = std::move(vector);
  }
  // The required fields are copied in only after every check has passed.
  sample.id = *id;
  sample.text = *text;
  sample.source = *source;
  sample.createdAt = *createdAt;
  return sample;
}

QJsonValue StyleSample::toJson() const {
  QJsonObject o{
      {QStringLiteral("id"), json::uuidText(id)},
      {QStringLiteral("text"), text},
      {QStringLiteral("source"), source == SampleSource::url ? QStringLiteral("url") : QStringLiteral("manual")},
      {QStringLiteral("createdAt"), json::secondsSinceReferenceDate(createdAt)},
  };
  if (sourceURL) o.insert(QStringLiteral("sourceURL"), *sourceURL);
  if (embedding) {
    QJsonArray vector;
    // Each float widens to double exactly, so decoding gives back the same float.
    for (float number : *embedding) vector.append(static_cast<double>(number));
    o.insert(QStringLiteral("embedding"), vector);
  }
  if (embeddingSpace) o.insert(QStringLiteral("embeddingSpace"), *embeddingSpace);
  return o;
}

size_t qHash(const StyleSample& sample, size_t seed) {
  // An absent embedding hashes as 0, and has_value is also mixed in, so an absent embedding and an
  // empty one differ through that flag.
  size_t embeddingHash = sample.embedding ? qHashRange(sample.embedding->begin(), sample.embedding->end()) : 0;
  return qHashMulti(seed, sample.id, sample.text, static_cast<int>(sample.source), sample.sourceURL.has_value(),
                    sample.sourceURL.value_or(QString()), sample.createdAt, sample.embedding.has_value(),
                    embeddingHash, sample.embeddingSpace.value_or(QString()));
}

std::optional<StyleProfile> StyleProfile::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto summary = json::requiredString(o, "summary");
  const auto generatedAt = json::parseReferenceDate(o.value(QLatin1String("generatedAt")));
  // The bounds are ±2^53, the range in which a double holds every integer exactly; a sampleCount
  // outside it fails decoding.
  const auto count = json::integralNumber(o.value(QLatin1String("sampleCount")), -(qint64(1) << 53), qint64(1) << 53);
  if (!summary || !generatedAt || !count) return std::nullopt;
  return StyleProfile{*summary, *generatedAt, *count};
}

QJsonValue StyleProfile::toJson() const {
  return QJsonObject{{QStringLiteral("summary"), summary},
                     {QStringLiteral("generatedAt"), json::secondsSinceReferenceDate(generatedAt)},
                     {QStringLiteral("sampleCount"), sampleCount}};
}

}  // namespace parlwise
