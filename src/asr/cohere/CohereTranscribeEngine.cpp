#include "asr/cohere/CohereTranscribeEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include "asr/ASRBenchmarkService.h"
#include "asr/EngineRegistry.h"
#include "asr/TensorCacheRelease.h"
#include "asr/cohere/CohereModelFiles.h"
#include "asr/cohere/CohereTranscribePipeline.h"
#include "asr/cohere/CohereWeights.h"
#include "foundation/Log.h"
#include "foundation/ProcessMemory.h"
#include "foundation/async/Worker.h"
#include "models/ModelFiles.h"
#include "foundation/ObservableValue.h"

PARLWISE_DEFINE_LOG(lcCohereASR, "CohereASR")

namespace parlwise {
namespace {

long megabytes(uint64_t bytes) { return static_cast<long>(bytes / 1'000'000); }

bool holdsWeights(const QString& folder) { return directoryContainsFile(QStringLiteral("safetensors"), folder); }

}  // namespace

CohereBackend CohereBackend::pipeline() {
  CohereBackend backend;
  backend.download = [](QString repoID, Progress progress) -> QCoro::Task<> {
    const QString folder = cohereModelDirectory(repoID);
    if (holdsWeights(folder)) {
      if (progress) progress(QStringLiteral("Already downloaded"), 1.0);
      co_return;
    }
    auto fetching = fetchCohereRepository(repoID, folder, [progress](double p) {
      if (progress) progress(QStringLiteral("Downloading model..."), p);
    });
    co_await std::move(fetching);
  };
  backend.load = [](QString repoID, Progress progress) -> QCoro::Task<std::shared_ptr<CohereTranscribePipeline>> {
    if (progress) progress(QStringLiteral("Downloading model..."), 0.0);
    const QString folder = cohereModelDirectory(repoID);
    if (!holdsWeights(folder)) {
      auto fetching = fetchCohereRepository(repoID, folder, [progress](double p) {
        if (progress) progress(QStringLiteral("Downloading model..."), 0.8 * p);
      });
      co_await std::move(fetching);
    }
    if (progress) progress(QStringLiteral("Loading config..."), 0.8);
    auto job = [dir = std::filesystem::path(folder.toStdString()), progress] {
      CohereTranscribePipeline::Progress report = [progress](const QString& m, double f) {
        if (progress) progress(m, f);
      };
      return std::shared_ptr<CohereTranscribePipeline>(CohereTranscribePipeline::build(dir, report));
    };
    auto building = runOnWorker(std::move(job));
    co_return co_await std::move(building);
  };
  return backend;
}

CohereTranscribeEngine::CohereTranscribeEngine(CohereBackend backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)) {}

CohereTranscribeEngine::~CohereTranscribeEngine() = default;

QString CohereTranscribeEngine::loadedModelLabel() const {
  if (!loadedModelID_) return {};
  return EngineRegistry::row(ASREngine::cohere).labelFor(*loadedModelID_);
}

void CohereTranscribeEngine::setIsLoading(bool value) {
  assignNotifying(*this, isLoading_, value, &CohereTranscribeEngine::isLoadingChanged);
}

void CohereTranscribeEngine::setProgress(double value) {
  assignNotifying(*this, progress_, value, &CohereTranscribeEngine::progressChanged);
}

void CohereTranscribeEngine::setProgressMessage(const QString& value) {
  assignNotifying(*this, progressMessage_, value, &CohereTranscribeEngine::progressMessageChanged);
}

void CohereTranscribeEngine::setError(std::optional<QString> value) {
  assignNotifying(*this, error_, value, &CohereTranscribeEngine::errorChanged);
}

void CohereTranscribeEngine::setLoadedModelID(std::optional<QString> value) {
  assignNotifying(*this, loadedModelID_, value, &CohereTranscribeEngine::loadedModelIDChanged);
}

QCoro::Task<> CohereTranscribeEngine::load(QString modelID) {
  setIsLoading(true);
  setProgress(0);
  setProgressMessage(QStringLiteral("Loading model..."));
  setError(std::nullopt);
  QPointer<CohereTranscribeEngine> self(this);
  auto releasing = mlxClearCacheAsync();
  co_await std::move(releasing);
  qCInfo(lcCohereASR, "Memory before load: active=%ldMB, peak=%ldMB", megabytes(residentMemoryBytes()),
         megabytes(peakResidentMemoryBytes()));
  qCInfo(lcCohereASR, "Loading MLX backend (CoreML not available)");
  // Reports run on the main thread in order and are dropped once the engine is gone.
  auto progress = [self](QString message, double fraction) {
    QMetaObject::invokeMethod(
        qApp,
        [self, message, fraction] {
          if (!self) return;
          self->setProgress(fraction);
          self->setProgressMessage(message);
        },
        Qt::QueuedConnection);
  };
  std::shared_ptr<CohereTranscribePipeline> loaded;
  std::optional<QString> failure;
  std::exception_ptr thrown;
  try {
    auto loading = backend_.load(modelID, progress);
    loaded = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    thrown = std::current_exception();
  }
  if (!self) {
    if (thrown) std::rethrow_exception(thrown);
    co_return;
  }
  if (failure) {
    setError(failure);
    qCCritical(lcCohereASR, "Failed to load Cohere Transcribe %s: %s", qUtf8Printable(modelID), qUtf8Printable(*failure));
    setIsLoading(false);
    std::rethrow_exception(thrown);
  }
  pipeline_ = std::move(loaded);
  setLoadedModelID(modelID);
  qCInfo(lcCohereASR, "Cohere loaded: %s, active=%ldMB, peak=%ldMB", qUtf8Printable(modelID),
         megabytes(residentMemoryBytes()), megabytes(peakResidentMemoryBytes()));
  setIsLoading(false);
  setProgress(1.0);
}

void CohereTranscribeEngine::unload() {
  pipeline_.reset();
  setLoadedModelID(std::nullopt);
  setProgress(0);
  setProgressMessage(QString());
  startMlxClearCache();
}

QCoro::Task<QString> CohereTranscribeEngine::transcribe(std::vector<float> samples, QString language) {
  // The worker holds its own reference: an unload meanwhile lets this transcription finish.
  std::shared_ptr<CohereTranscribePipeline> pipeline = pipeline_;
  if (!pipeline) throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("Cohere Transcribe"));
  auto job = [pipeline, samples = std::move(samples), lang = language.toStdString()] {
    return QString::fromStdString(pipeline->transcribe(samples, lang));
  };
  auto running = runOnWorker(std::move(job));
  const QString text = co_await std::move(running);
  // The transcript is the user's text: in the log only with debug logging on.
  qCInfo(lcCohereASR, "[Cohere] ASR output: %s", qUtf8Printable(log::redact(text)));
  co_return text;
}

QCoro::Task<> CohereTranscribeEngine::downloadModel(QString repoID, std::function<void(double)> progress) {
  CohereBackend::Progress report = [progress](QString, double fraction) {
    if (progress) progress(fraction);
  };
  auto downloading = backend_.download(std::move(repoID), std::move(report));
  co_await std::move(downloading);
}

bool CohereTranscribeEngine::isModelDownloaded(const QString& repoID) const {
  try {
    return holdsWeights(cohereModelDirectory(repoID));
  } catch (const std::exception&) {
    return false;
  }
}

void CohereTranscribeEngine::deleteModel(const QString& repoID) {
  QString folder;
  try {
    folder = cohereModelDirectory(repoID);
  } catch (const std::exception&) {
    return;
  }
  if (!QDir(folder).removeRecursively())
    throw CohereDownloadError::failedToDownload(repoID + QStringLiteral(": could not delete ") + folder);
  qCInfo(lcCohereASR, "Deleted Cohere cache: %s", qUtf8Printable(repoID));
}

}  // namespace parlwise
