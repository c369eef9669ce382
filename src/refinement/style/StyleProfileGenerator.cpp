/*
 * Builds a style-analysis request from the fixed system instruction and a numbered listing of the
 * newest samples trimmed to a character budget, then sends it through LLMService::chat. A trimmed,
 * non-blank answer becomes a StyleProfile that records the generation time and how many samples
 * were chosen.
 */
#include "refinement/style/StyleProfileGenerator.h"

#include <QPointer>

#include "foundation/TextMetrics.h"
#include "refinement/LLMService.h"
#include "refinement/style/StyleEmbeddingService.h"

namespace parlwise::StyleProfileGenerator {
namespace {

constexpr qsizetype kSampleCharacters = 300;
// Budget for the whole listing. It is checked after each entry is appended, so the last entry can
// overrun it: entries of 1200, 1100 and 900 characters stop after the third, at 3200.
constexpr qsizetype kListingCharacters = 3000;

}  // namespace

const QString& systemPrompt() {
  static const QString prompt = QStringLiteral(
      "Analyze the following text samples written by a single person and describe their writing style in detail.\n"
      "Include: tone, formality level, sentence structure patterns, vocabulary preferences, characteristic "
      "expressions, punctuation habits, and any notable tendencies.\n"
      "Respond in the same language as the majority of the samples.\n"
      "Keep your analysis concise (under 300 words).\n"
      "Output only the analysis \u2014 no preamble or commentary.");
  return prompt;
}

QString userPrompt(const QList<StyleSample>& samples, int* kept) {
  // kMaximumSamples here is this namespace's limit of 20, not StyleLearningService's 50.
  const QList<StyleSample> newest = StyleEmbeddingService::newestSamples(samples, kMaximumSamples);
  // `kept` is the number chosen before the character budget applies, so it can exceed the number
  // actually listed.
  if (kept) *kept = int(newest.size());
  QString listing;
  qsizetype listed = 0;
  for (qsizetype i = 0; i < newest.size(); ++i) {
    QString text = newest[i].text;
    if (characterCount(text) > kSampleCharacters) text = leadingCharacters(text, kSampleCharacters) + QStringLiteral("...");
    const QString entry = QString::number(i + 1) + QStringLiteral(". ") + text + QLatin1Char('\n');
    listing += entry;
    listed += characterCount(entry);
    if (listed > kListingCharacters) break;
  }
  return QStringLiteral("Text samples:\n") + listing;
}

QCoro::Task<std::optional<StyleProfile>> generate(QList<StyleSample> samples, LLMService& llmService) {
  // Returns before building any prompt, so no model call is made with too few samples or no loaded
  // model.
  if (samples.size() < kMinimumSamples || !llmService.loadedModelID()) co_return std::nullopt;
  int kept = 0;
  const QString user = userPrompt(samples, &kept);
  QPointer<LLMService> service(&llmService);
  auto asking = llmService.chat(systemPrompt(), user, 500);
  const std::optional<QString> answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  const QString summary = answer->trimmed();
  // An answer of only whitespace counts as no profile.
  if (summary.isEmpty()) co_return std::nullopt;
  co_return StyleProfile{summary, QDateTime::currentDateTimeUtc(), kept};
}

}  // namespace parlwise::StyleProfileGenerator
