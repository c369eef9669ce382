/*
 * Binds the backend's three operations to the pipeline. load awaits the pipeline's load and wraps
 * the result in a recognizer that forwards each transcription to it. download awaits the model
 * fetch, and deleteCache removes the cached files for a repo id.
 */
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/QwenASREngine.h"

namespace parlwise {
namespace {

// Shared ownership keeps the pipeline alive as long as any holder of the recognizer does.
class PipelineRecognizer : public QwenRecognizer {
 public:
  explicit PipelineRecognizer(std::shared_ptr<Qwen3ASRPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  QString transcribe(const std::vector<float>& samples, const QString& language,
                     const QString& context) const override {
    return pipeline_->transcribe(samples, language, context);
  }

 private:
  std::shared_ptr<Qwen3ASRPipeline> pipeline_;
};

}  // namespace

QwenASRBackend QwenASRBackend::pipeline() {
  QwenASRBackend backend;
  // The arguments are taken by value and moved into the pipeline call, so they live in the
  // coroutine frame across the suspension.
  backend.load = [](QString repoID, Progress progress) -> QCoro::Task<std::shared_ptr<const QwenRecognizer>> {
    auto loading = Qwen3ASRPipeline::load(std::move(repoID), std::move(progress));
    std::shared_ptr<Qwen3ASRPipeline> loaded = co_await std::move(loading);
    co_return std::make_shared<PipelineRecognizer>(std::move(loaded));
  };
  backend.download = [](QString repoID, ParallelHubDownloader::ProgressHandler progress,
                        CancellationToken cancel) -> QCoro::Task<> {
    auto fetching = Qwen3ASRPipeline::downloadModel(std::move(repoID), std::move(progress), std::move(cancel));
    co_await std::move(fetching);
  };
  backend.deleteCache = [](const QString& repoID) { Qwen3ASRPipeline::deleteCache(repoID); };
  return backend;
}

}  // namespace parlwise
