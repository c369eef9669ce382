/*
 * Runs MLX-format hub checkpoints through an owned LlamaCppEngine. load fetches the checkpoint
 * when the cache folder lacks it, fetching config.json before the weight files, converts it to
 * GGUF on a worker, and opens that file. refine builds the prompt, generates, cleans the raw text
 * and validates it against the input, keeping the original text on rejection, and records metrics.
 * chat returns the stripped answer or nothing. Unloading and embeddings go straight to the
 * llama.cpp engine. Progress goes to the Progress callback when one was given.
 */
#include "refinement/MlxLanguageModelEngine.h"

#include <QDir>

#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/async/Worker.h"
#include "models/ParallelHubDownloader.h"
#include "refinement/LLMService.h"
#include "refinement/RefinementOutput.h"
#include "refinement/RefinementPrompts.h"
#include "refinement/llamacpp/LlamaCppEngine.h"
#include "refinement/mlx/MlxCheckpointConverter.h"

PARLWISE_DEFINE_LOG(lcMlxEngine, "LLMService")

namespace parlwise {

namespace {

// Elapsed time in fractional milliseconds on the steady clock; for example 1500 µs gives 1.5.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The llama.cpp engine shares this engine's clock, so its timings and ours come from one source.
MlxLanguageModelEngine::MlxLanguageModelEngine(Clock& clock, Progress progress, AnalyticsService* analytics)
    : clock_(clock),
      progress_(std::move(progress)),
      analytics_(analytics),
      llama_(std::make_shared<LlamaCppEngine>(clock)) {}

MlxLanguageModelEngine::~MlxLanguageModelEngine() = default;

QCoro::Task<> MlxLanguageModelEngine::load(QString modelID) {
  const std::optional<QString> folder = LLMService::modelCacheDirectory(modelID);
  // A model without a cache folder is refused as an invalid identifier before anything is fetched.
  if (!folder) throw LLMServiceError(LLMServiceError::Code::invalidModelID, modelID);
  // A complete cached checkpoint is used with no network access.
  if (LLMService::isMlxCheckpointDownloaded(*folder)) {
    qCInfo(lcMlxEngine, "Using cached LLM (offline): %s", qUtf8Printable(modelID));
  } else {
    qCInfo(lcMlxEngine, "Downloading LLM: %s", qUtf8Printable(modelID));
    auto fetching = fetchCheckpoint(modelID, *folder);
    co_await std::move(fetching);
  }
  // 0.95 marks the end of the fetch; conversion and opening remain. On the cached path the bar
  // jumps straight here.
  if (progress_) progress_(0.95, std::nullopt);

  const std::filesystem::path checkpoint = QDir(*folder).filesystemAbsolutePath();
  // The conversion runs off the calling thread; ensureGguf returns the path of the GGUF to open.
  auto converting = runOnWorker([checkpoint] { return refinement::mlx::ensureGguf(checkpoint); });
  const std::filesystem::path gguf = co_await std::move(converting);
  // The file is opened under the hub identifier, which refine later reads back through
  // loadedModelID.
  auto opening = llama_->loadFile(modelID, QString::fromStdString(gguf.string()));
  co_await std::move(opening);
  if (progress_) progress_(1.0, std::nullopt);
}

// config.json comes first: a checkpoint of an architecture we cannot run is refused before its
// weights are fetched.
QCoro::Task<> MlxLanguageModelEngine::fetchCheckpoint(QString modelID, QString folder) {
  // config.json alone, with no progress callback and no cancellation token.
  auto config = ParallelHubDownloader::download(modelID, QStringLiteral("main"), {QStringLiteral("config.json")},
                                                std::nullopt, folder, {}, {}, clock_);
  co_await std::move(config);
  // The returned architecture is not kept; only its check matters here, ahead of the weight
  // download.
  refinement::mlx::architectureOf(QDir(folder).filesystemAbsolutePath() / "config.json");

  // A copy of the callback is captured by value, so the lambda does not reach back into this
  // engine.
  Progress progress = progress_;
  auto files = ParallelHubDownloader::download(
      modelID, QStringLiteral("main"), LLMService::mlxModelFilePatterns(), std::nullopt, folder,
      [progress](double fraction, std::optional<double> speed) {
        if (progress) progress(fraction, speed);
      },
      {}, clock_);
  co_await std::move(files);
}

bool MlxLanguageModelEngine::unload(std::function<void()> completion) { return llama_->unload(std::move(completion)); }

QCoro::Task<QString> MlxLanguageModelEngine::refine(QString text, QStringList hintWords, QString language,
                                                    LLMRefinementOptions options,
                                                    std::function<void(const QString&)> onPartial) {
  // The local shared pointer keeps the engine alive across the suspensions below.
  const std::shared_ptr<LlamaCppEngine> engine = llama_;
  const std::optional<QString> modelID = engine->loadedModelID();
  // With no model loaded the input comes back unchanged, onPartial is not called and metrics keep
  // their old values.
  if (!modelID) co_return text;
  const Clock::TimePoint start = clock_.now();
  const auto buildStart = std::chrono::steady_clock::now();
  // The prompt carries the first 100 hint words; the output check sees them all.
  const RefinePromptSpec spec = buildRefinePromptSpec(text, hintWords.mid(0, 100), language, options, modelID);
  qCDebug(lcMlxEngine, "[LLM] systemPrompt: %s", qUtf8Printable(log::redact(spec.systemPrompt)));
  // Build time in seconds, for example 12 ms gives 0.012.
  const double buildSeconds = millisecondsSince(buildStart) / 1000.0;
  const std::string raw = co_await engine->generate(spec.systemPrompt, spec.userPrompt, spec.maxTokens,
                                                    kRefineTemperature, start, buildSeconds);

  const auto postStart = std::chrono::steady_clock::now();
  const QString output = QString::fromStdString(raw);
  const QString cleaned = cleanModelOutput(output);
  qCInfo(lcMlxEngine, "[LLM] Raw output length: %ld, cleaned length: %ld", long(output.size()), long(cleaned.size()));
  const RefinementValidation check = validateRefinementOutput(cleaned, text, hintWords, options);
  // The original text is kept unless the cleaned output passes validation.
  QString refined = text;
  if (check.isAccepted()) {
    refined = cleaned;
  } else {
    qCCritical(lcMlxEngine, "[LLM] Output rejected: %s. Falling back to original",
               qUtf8Printable(log::redact(check.payload)));
    (analytics_ ? *analytics_ : AnalyticsService::shared())
        .logRefinementFallback(check.payload, analyticsBackend(), *modelID);
  }
  // The engine's generation metrics are copied, then post-processing time and total time from the
  // start are overwritten here.
  metrics_ = engine->metrics();
  metrics_.lastPhasePostProcessMs = millisecondsSince(postStart);
  metrics_.lastProcessingTime = clock_.secondsSince(start);
  // MLX models hand over their final text once, never their pieces.
  if (onPartial) onPartial(refined);
  co_return refined;
}

QCoro::Task<std::optional<QString>> MlxLanguageModelEngine::chat(QString systemPrompt, QString userPrompt,
                                                                 int maxTokens) {
  // Held for the whole coroutine, as in refine.
  const std::shared_ptr<LlamaCppEngine> engine = llama_;
  std::string raw;
  try {
    // No start time or build time is passed, unlike refine.
    raw = co_await engine->generate(std::move(systemPrompt), std::move(userPrompt), maxTokens, kChatTemperature);
  } catch (const std::exception& e) {
    qCCritical(lcMlxEngine, "Chat failed: %s", qUtf8Printable(log::redact(QString::fromUtf8(e.what()))));
    co_return std::nullopt;
  }
  const QString answer = removeReasoningBlock(QString::fromStdString(raw)).trimmed();
  // An answer that was only a reasoning block or whitespace counts as no answer.
  if (answer.isEmpty()) co_return std::nullopt;
  co_return answer;
}

std::optional<QList<float>> MlxLanguageModelEngine::sentenceEmbedding(const QString& text) {
  return llama_->sentenceEmbedding(text);
}

const LanguageModelRunMetrics& MlxLanguageModelEngine::metrics() const { return metrics_; }

}  // namespace parlwise
