#pragma once
// Sentence vectors for the writing samples and the ranking of samples by similarity to a
// transcript. The vector comes from the loaded language model when one can give it, else from
// a deterministic vector of the text's own character and word features.
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "foundation/StyleRecords.h"

namespace parlwise {

class StyleEmbeddingService {
 public:
  // The loaded model's mean-pooled sentence vector of a text, or none (no model loaded).
  using ModelEmbedding = std::function<std::optional<QList<float>>(const QString& text)>;

  explicit StyleEmbeddingService(ModelEmbedding modelEmbedding = {});

  // None only for a text with no features at all (empty or only spaces and punctuation).
  std::optional<QList<float>> embedding(const QString& text, const QString& language) const;
  // At most `limit` samples, most similar first (ties keep their stored order); the newest
  // samples when nothing is comparable.
  QList<StyleSample> findSimilarSamples(const QString& text, const QList<StyleSample>& samples,
                                        const QString& language, int limit) const;

  // Hashed character 1-3-grams and words of the case-folded, compatibility-normalised text,
  // L2-normalised; the same text always gives the same vector.
  static constexpr int kTextVectorDimensions = 512;
  static std::optional<QList<float>> textVector(const QString& text);
  static float cosineSimilarity(const QList<float>& a, const QList<float>& b);
  // Newest first, stable for equal dates, at most `limit`.
  static QList<StyleSample> newestSamples(const QList<StyleSample>& samples, int limit);

 private:
  ModelEmbedding modelEmbedding_;
};

}  // namespace parlwise
