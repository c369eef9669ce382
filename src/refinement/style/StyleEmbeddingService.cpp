/*
 * Produces sentence vectors for text and uses them to pick the stored style samples closest to a
 * query. A vector comes from the loaded language model when one answers, tagged "model:" plus its
 * id, else from a hashed bag of words and character n-grams in kTextVectorSpace. Vectors are
 * compared only within one space: for a text-space query, rankSamples rebuilds text vectors for
 * samples stored under another space. When no query vector or no comparable sample exists, the
 * newest samples stand in.
 */
#include "refinement/style/StyleEmbeddingService.h"

#include "refinement/LLMService.h"

#include <algorithm>
#include <cmath>

namespace parlwise {
namespace {

// FNV-1a over UTF-8: stable across runs and platforms, unlike qHash with its random seed.
uint64_t stableHash(const QString& feature) {
  const QByteArray bytes = feature.toUtf8();
  uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

void addFeature(std::vector<float>& v, const QString& feature, float weight) {
  const uint64_t h = stableHash(feature);
  // Each feature lands in one slot by hash modulo the dimension count, and the hash's top bit
  // picks its sign, so unrelated features sharing a slot tend to cancel rather than pile up.
  const size_t slot = size_t(h % StyleEmbeddingService::kTextVectorDimensions);
  v[slot] += (h >> 63) ? -weight : weight;
}

}  // namespace

StyleEmbeddingService::StyleEmbeddingService(ModelEmbedding modelEmbedding)
    : modelEmbedding_(std::move(modelEmbedding)) {}

StyleEmbeddingService StyleEmbeddingService::fromLanguageModel(const LLMService& llm) {
  // The lambda holds llm by reference, so the service must not outlive it; putting the model id in
  // the space name keeps vectors of different models from being compared.
  return StyleEmbeddingService([&llm](const QString& text) -> std::optional<SentenceVector> {
    const std::optional<QString> model = llm.loadedModelID();
    std::optional<QList<float>> values = model ? llm.sentenceEmbedding(text) : std::nullopt;
    if (!values) return std::nullopt;
    return SentenceVector{QStringLiteral("model:") + *model, std::move(*values)};
  });
}

std::optional<SentenceVector> StyleEmbeddingService::embedding(const QString& text, const QString&) const {
  // An empty model vector counts as no answer and the text vector is used; the language argument
  // is ignored.
  if (modelEmbedding_)
    if (auto fromModel = modelEmbedding_(text); fromModel && !fromModel->values.isEmpty()) return fromModel;
  std::optional<QList<float>> values = textVector(text);
  if (!values) return std::nullopt;
  return SentenceVector{QString::fromLatin1(kTextVectorSpace), std::move(*values)};
}

std::optional<QList<float>> StyleEmbeddingService::textVector(const QString& text) {
  // NFKC plus case folding make full-width and capital forms equal, so "ＡＢ" and "ab" give the same
  // features.
  const QString folded = text.normalized(QString::NormalizationForm_KC).toCaseFolded();
  // Letters and digits only; every other character separates words.
  QList<QString> words;
  QString current;
  QString letters;
  for (const char32_t c : folded.toUcs4()) {
    const QString ch = QString::fromUcs4(&c, 1);
    // Nonspacing marks stay in the word, so decomposed accents do not split it.
    if (QChar::isLetterOrNumber(c) || QChar::category(c) == QChar::Mark_NonSpacing) {
      current += ch;
      letters += ch;
    } else {
      if (!current.isEmpty()) words << current;
      current.clear();
      // One space per separator in letters gives the n-grams word boundaries.
      letters += QLatin1Char(' ');
    }
  }
  if (!current.isEmpty()) words << current;
  if (words.isEmpty()) return std::nullopt;

  std::vector<float> v(kTextVectorDimensions, 0.0f);
  for (const QString& word : words) addFeature(v, QStringLiteral("w:") + word, 1.0f);
  // Character n-grams carry the scripts without spaces between words.
  const QList<uint> units = letters.toUcs4();
  // Example: "Hi!" gives letters "hi " and features w:hi (1.0), c1:h and c1:i (0.25; the lone
  // space is skipped), then c2:hi, c2:"i " and c3:"hi " (0.5 each); grams touching a space are
  // kept.
  for (int n = 1; n <= 3; ++n)
    for (qsizetype i = 0; i + n <= units.size(); ++i) {
      QString gram = QString::fromUcs4(reinterpret_cast<const char32_t*>(units.constData() + i), n);
      if (gram.trimmed().isEmpty()) continue;
      addFeature(v, QStringLiteral("c%1:").arg(n) + gram, n == 1 ? 0.25f : 0.5f);
    }
  double norm = 0;
  for (const float x : v) norm += double(x) * x;
  // Features can cancel to all zeros, which like text without letters or digits yields nullopt;
  // otherwise the result has unit length.
  if (norm <= 0) return std::nullopt;
  const float scale = float(1.0 / std::sqrt(norm));
  QList<float> out;
  out.reserve(kTextVectorDimensions);
  for (const float x : v) out << x * scale;
  return out;
}

float StyleEmbeddingService::cosineSimilarity(const QList<float>& a, const QList<float>& b) {
  float dot = 0, na = 0, nb = 0;
  // Only the shared prefix is compared; a zero vector scores 0 instead of dividing by zero.
  for (qsizetype i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float norms = std::sqrt(na) * std::sqrt(nb);
  return norms > 0 ? dot / norms : 0.0f;
}

QList<StyleSample> StyleEmbeddingService::newestSamples(const QList<StyleSample>& samples, int limit) {
  QList<StyleSample> sorted = samples;
  // Stable, so samples with equal createdAt keep input order; a negative limit returns none.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const StyleSample& a, const StyleSample& b) { return a.createdAt > b.createdAt; });
  return sorted.mid(0, std::max(0, limit));
}

QList<StyleSample> StyleEmbeddingService::findSimilarSamples(const QString& text, const QList<StyleSample>& samples,
                                                             const QString& language, int limit) const {
  if (const std::optional<SentenceVector> query = embedding(text, language)) return rankSamples(*query, samples, limit);
  return newestSamples(samples, limit);
}

QList<StyleSample> StyleEmbeddingService::rankSamples(const SentenceVector& query, const QList<StyleSample>& samples,
                                                      int limit) {
  const bool textSpace = query.space == QLatin1String(kTextVectorSpace);
  std::vector<std::pair<const StyleSample*, float>> scored;
  for (const StyleSample& sample : samples) {
    // Samples without a stored embedding are skipped even for a text-space query, where their
    // vector could be rebuilt.
    if (!sample.embedding) continue;
    std::optional<QList<float>> vector;
    if (sample.embeddingSpace == query.space)
      vector = sample.embedding;
    else if (textSpace)
      vector = textVector(sample.text);
    // A vector whose length differs from the query's is dropped.
    if (!vector || vector->size() != query.values.size()) continue;
    scored.emplace_back(&sample, cosineSimilarity(query.values, *vector));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  QList<StyleSample> best;
  for (size_t i = 0; i < scored.size() && qsizetype(i) < limit; ++i) best << *scored[i].first;
  // When nothing scored, or limit is not positive, the newest samples are returned (none for a
  // limit of 0 or less).
  if (!best.isEmpty()) return best;
  return newestSamples(samples, limit);
}

}  // namespace parlwise
