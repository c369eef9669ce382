#pragma once
// Sentence vectors for the writing samples and the ranking of samples by similarity to a
// transcript. The vector comes from the loaded language model when one can give it, else from
// a deterministic vector of the text's own character and word features. Each vector names the
// space that made it: only vectors of one space are compared.
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "foundation/StyleRecords.h"

namespace parlwise {

class LLMService;

struct SentenceVector {
  QString space;
  QList<float> values;

  friend bool operator==(const SentenceVector&, const SentenceVector&) = default;
};

class StyleEmbeddingService {
 public:
  // The loaded model's mean-pooled sentence vector of a text, or none (no model loaded).
  using ModelEmbedding = std::function<std::optional<SentenceVector>(const QString& text)>;
  static constexpr char kTextVectorSpace[] = "text-features-512";

  explicit StyleEmbeddingService(ModelEmbedding modelEmbedding = {});
  // Vectors of the model `llm` holds, in a space named after it.
  static StyleEmbeddingService fromLanguageModel(const LLMService& llm);

  // None only for a text with no features at all (empty or only spaces and punctuation).
  std::optional<SentenceVector> embedding(const QString& text, const QString& language) const;
  // At most `limit` samples, most similar first (ties keep their stored order); the newest
  // samples when nothing is comparable.
  QList<StyleSample> findSimilarSamples(const QString& text, const QList<StyleSample>& samples,
                                        const QString& language, int limit) const;
  // The same for a query vector. A sample without a vector never counts; one of another space
  // counts in the text-feature space (its vector is cheap to make on the spot), not in a model's.
  static QList<StyleSample> rankSamples(const SentenceVector& query, const QList<StyleSample>& samples, int limit);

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
