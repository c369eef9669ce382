#include "refinement/MlxLanguageModelEngine.h"

#include <QDir>

#include "foundation/Log.h"
#include "foundation/async/Worker.h"
#include "models/ModelFiles.h"
#include "models/ParallelHubDownloader.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppEngine.h"
#include "refinement/mlx/MlxCheckpointConverter.h"

PARLWISE_DEFINE_LOG(lcMlxEngine, "LLMService")

namespace parlwise {

MlxLanguageModelEngine::MlxLanguageModelEngine(Clock& clock, Progress progress)
    : clock_(clock), progress_(std::move(progress)), llama_(std::make_shared<LlamaCppEngine>(clock)) {}

MlxLanguageModelEngine::~MlxLanguageModelEngine() = default;

QCoro::Task<> MlxLanguageModelEngine::load(QString modelID) {
  const std::optional<QString> folder = LLMService::modelCacheDirectory(modelID);
  if (!folder) throw LLMServiceError(LLMServiceError::Code::invalidModelID, modelID);
  if (isSafetensorsModelComplete(*folder)) {
    qCInfo(lcMlxEngine, "Using cached LLM (offline): %s", qUtf8Printable(modelID));
  } else {
    qCInfo(lcMlxEngine, "Downloading LLM: %s", qUtf8Printable(modelID));
    auto fetching = fetchCheckpoint(modelID, *folder);
    co_await std::move(fetching);
  }
  if (progress_) progress_(0.95, std::nullopt);

  const std::filesystem::path checkpoint = QDir(*folder).filesystemAbsolutePath();
  auto converting = runOnWorker([checkpoint] { return refinement::mlx::ensureGguf(checkpoint); });
  const std::filesystem::path gguf = co_await std::move(converting);
  auto opening = llama_->loadFile(modelID, QString::fromStdString(gguf.string()));
  co_await std::move(opening);
  if (progress_) progress_(1.0, std::nullopt);
}

// config.json comes first: a checkpoint of an architecture we cannot run is refused before its
// weights are fetched.
QCoro::Task<> MlxLanguageModelEngine::fetchCheckpoint(QString modelID, QString folder) {
  auto config = ParallelHubDownloader::download(modelID, QStringLiteral("main"), {QStringLiteral("config.json")},
                                                std::nullopt, folder, {}, {}, clock_);
  co_await std::move(config);
  refinement::mlx::architectureOf(QDir(folder).filesystemAbsolutePath() / "config.json");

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
  const std::shared_ptr<LlamaCppEngine> engine = llama_;
  co_return co_await engine->refine(std::move(text), std::move(hintWords), std::move(language), std::move(options),
                                    std::move(onPartial));
}

QCoro::Task<std::optional<QString>> MlxLanguageModelEngine::chat(QString systemPrompt, QString userPrompt,
                                                                 int maxTokens) {
  const std::shared_ptr<LlamaCppEngine> engine = llama_;
  co_return co_await engine->chat(std::move(systemPrompt), std::move(userPrompt), maxTokens);
}

std::optional<QList<float>> MlxLanguageModelEngine::sentenceEmbedding(const QString& text) {
  return llama_->sentenceEmbedding(text);
}

const LanguageModelRunMetrics& MlxLanguageModelEngine::metrics() const { return llama_->metrics(); }

}  // namespace parlwise
