#pragma once
// Samples of the user's own writing and the generated summary of their style.
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace parlwise {

struct StyleSample {
  enum class SampleSource { url, manual };

  QUuid id;
  QString text;
  SampleSource source = SampleSource::manual;
  std::optional<QString> sourceURL;
  QDateTime createdAt;
  std::optional<QList<float>> embedding;
  // What made `embedding` (a model's or the text-feature space); none in files written before
  // it was kept, whose vectors are made anew.
  std::optional<QString> embeddingSpace;

  static std::optional<StyleSample> fromJson(const QJsonValue& value);
  QJsonValue toJson() const;

  friend bool operator==(const StyleSample&, const StyleSample&) = default;
};

size_t qHash(const StyleSample& sample, size_t seed = 0);

struct StyleProfile {
  QString summary;
  QDateTime generatedAt;
  qint64 sampleCount = 0;

  static std::optional<StyleProfile> fromJson(const QJsonValue& value);
  QJsonValue toJson() const;
};

}  // namespace parlwise
