#include <QDir>

#include "asr/Qwen3ModelFiles.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/QwenASREngine.h"
#include "foundation/async/Worker.h"
#include "models/ParallelHubDownloader.h"

namespace parlwise {
namespace {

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

// The repository's files into its cache folder. Every awaited task and callback is a named
// local: g++ 12 destroys temporaries inside co_await twice.
QCoro::Task<> fetch(QString repoID, QString folder, QwenASRBackend::Progress progress) {
  ParallelHubDownloader::ProgressHandler report = [progress](double fraction, std::optional<double>) {
    if (progress) progress(QStringLiteral("Downloading weights..."), 0.8 * fraction);
  };
  std::optional<QString> failure;
  try {
    auto downloading = ParallelHubDownloader::download(repoID, QStringLiteral("main"), qwen3CheckpointFilePatterns(),
                                                       std::nullopt, folder, std::move(report));
    co_await std::move(downloading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure)
    throw Qwen3DownloadError(Qwen3DownloadError::Code::failedToDownload,
                             QStringLiteral("Failed to download: ") + repoID + QStringLiteral(": ") + *failure);
}

}  // namespace

QwenASRBackend QwenASRBackend::pipeline() {
  QwenASRBackend backend;
  backend.load = [](QString repoID, Progress progress) -> QCoro::Task<std::shared_ptr<const QwenRecognizer>> {
    const QString folder = qwen3ModelDirectory(repoID);
    if (!safetensorsWeightsComplete(folder)) {
      auto fetching = fetch(repoID, folder, progress);
      co_await std::move(fetching);
    }
    // Weights are read on a worker; the main thread only waits.
    auto read = [folder, repoID] { return Qwen3ASRPipeline::loadFromFolder(QDir(folder).filesystemAbsolutePath(), repoID); };
    auto reading = runOnWorker(std::move(read));
    std::shared_ptr<Qwen3ASRPipeline> loaded = co_await std::move(reading);
    if (progress) progress(QStringLiteral("Ready"), 1.0);
    co_return std::make_shared<PipelineRecognizer>(std::move(loaded));
  };
  backend.download = [](QString repoID, Progress progress) -> QCoro::Task<> {
    auto fetching = fetch(repoID, qwen3ModelDirectory(repoID), std::move(progress));
    co_await std::move(fetching);
  };
  backend.deleteCache = [](const QString& repoID) { Qwen3ASRPipeline::deleteCache(repoID); };
  return backend;
}

}  // namespace parlwise
