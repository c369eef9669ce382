/*
 * Runs Cohere Transcribe behind a QObject engine that prefers a cached Core ML pipeline and
 * otherwise builds a CohereTranscribePipeline from the downloaded repository. pipeline() fills the
 * download, load, loadCoreML and downloadCoreML callbacks of CohereBackend. load resets and
 * reports progress and errors through the engine's observable properties. loadBackend picks the
 * back end and stores what was built, and transcribe runs on a worker with its own references to
 * it. Downloading, the presence check and deletion each cover both the Core ML cache folder and
 * the repository folder.
 */
#include "asr/cohere/CohereTranscribeEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/TensorCacheRelease.h"
#include "asr/cohere/CohereModelFiles.h"
#include "asr/cohere/CohereTranscribePipeline.h"
#include "asr/cohere/CohereWeights.h"
#include "asr/cohere/coreml/CoreMLCohereDownload.h"
#include "asr/cohere/coreml/CoreMLCoherePipeline.h"
#include "foundation/Paths.h"
#include "foundation/Log.h"
#include "foundation/ProcessMemory.h"
#include "foundation/async/Worker.h"
#include "models/ModelFiles.h"
#include "foundation/ObservableValue.h"

PARLWISE_DEFINE_LOG(lcCohereASR, "CohereASR")

namespace parlwise {
namespace {

// Decimal megabytes, truncated, so 1,500,000 bytes logs as 1.
long megabytes(uint64_t bytes) { return static_cast<long>(bytes / 1'000'000); }

bool holdsWeights(const QString& folder) {
  // A folder counts as holding weights when isDownloadedCheckpointComplete passes with config.json
  // and tokenizer.model as the required files.
  return isDownloadedCheckpointComplete(folder, {QStringLiteral("config.json"), QStringLiteral("tokenizer.model")});
}

const QString kEncoderPackage = QStringLiteral("cohere_encoder.mlpackage");
const QString kDecoderPackage = QStringLiteral("cohere_decoder_stateful.mlpackage");
const QString kVocab = QStringLiteral("vocab.json");

// The configuration beside the Core ML files, else the model folder's; the preprocessor
// settings are the built-in ones either way, with the computed filterbank and window.
CohereFeatureExtractor coreMLFeatureExtractor(const QString& repoID, const QString& folder) {
  QStringList candidates = {folder + "/config.json"};
  try {
    // cohereModelDirectory throws when its folder cannot be created; then only the config beside
    // the Core ML files is tried.
    candidates << cohereModelDirectory(repoID) + "/config.json";
  } catch (const std::exception&) {
  }
  for (const QString& candidate : candidates)
    if (QFileInfo::exists(candidate))
      return CohereFeatureExtractor(CohereModelConfig::load(QFileInfo(candidate).path().toStdString()).preprocessor);
  qCInfo(lcCohereASR, "Using default preprocessor config (no config.json found)");
  return CohereFeatureExtractor(CoherePreprocessorConfig::defaults());
}

}  // namespace

CohereBackend CohereBackend::pipeline() {
  CohereBackend backend;
  backend.download = [](QString repoID, ParallelHubDownloader::ProgressHandler progress,
                        CancellationToken cancel) -> QCoro::Task<> {
    const QString folder = cohereModelDirectory(repoID);
    // A folder that already holds weights is reported as finished at once, with no download.
    if (holdsWeights(folder)) {
      if (progress) progress(1.0, std::nullopt);
      co_return;
    }
    auto fetching = fetchCohereRepository(repoID, folder, std::move(progress), std::move(cancel));
    co_await std::move(fetching);
  };
  backend.load = [](QString repoID, Progress progress) -> QCoro::Task<std::shared_ptr<CohereTranscribePipeline>> {
    if (progress) progress(QStringLiteral("Downloading model..."), 0.0);
    const QString folder = cohereModelDirectory(repoID);
    if (!holdsWeights(folder)) {
      // The download fills 0 to 0.8 of the bar and the pipeline build reports from 0.8 on; the
      // speed value is dropped here.
      auto fetching = fetchCohereRepository(repoID, folder, [progress](double p, std::optional<double>) {
        if (progress) progress(QStringLiteral("Downloading model..."), 0.8 * p);
      });
      co_await std::move(fetching);
    }
    if (progress) progress(QStringLiteral("Loading config..."), 0.8);
    // The build runs on a worker. The captured progress comes from load, which already queues each
    // report onto the main thread.
    auto job = [dir = std::filesystem::path(folder.toStdString()), progress] {
      CohereTranscribePipeline::Progress report = [progress](const QString& m, double f) {
        if (progress) progress(m, f);
      };
      return std::shared_ptr<CohereTranscribePipeline>(CohereTranscribePipeline::build(dir, report));
    };
    auto building = runOnWorker(std::move(job));
    co_return co_await std::move(building);
  };
  backend.loadCoreML = [](QString repoID, QString folder) -> QCoro::Task<std::shared_ptr<CoreMLCoherePipeline>> {
    // The feature extractor is made on the calling thread and moved into the job, so only the
    // package loading runs on the worker.
    CohereFeatureExtractor extractor = coreMLFeatureExtractor(repoID, folder);
    auto job = [folder, extractor = std::move(extractor)]() mutable {
      return std::shared_ptr<CoreMLCoherePipeline>(CoreMLCoherePipeline::load(folder + "/" + kEncoderPackage, folder + "/" + kDecoderPackage,
                                                                              folder + "/" + kVocab, std::move(extractor)));
    };
    auto loading = runOnWorker(std::move(job));
    co_return co_await std::move(loading);
  };
  backend.downloadCoreML = [](QString folder, ParallelHubDownloader::ProgressHandler progress,
                              CancellationToken cancel) -> QCoro::Task<> {
    auto downloading = downloadCoreMLCohereModels(std::move(folder), std::move(progress), std::move(cancel));
    co_await std::move(downloading);
  };
  return backend;
}

QString CohereTranscribeEngine::coreMLCacheDirectory() { return paths::caches() + QStringLiteral("/cohere-transcribe/coreml-q8"); }

// The Core ML cache counts only when the encoder package, the decoder package and vocab.json all
// exist. This check picks the back end in loadBackend, while downloading and isModelDownloaded use
// isCoreMLCohereDownloaded.
bool CohereTranscribeEngine::isCoreMLModelCached() {
  const QDir folder(coreMLCacheDirectory());
  for (const QString& entry : {kEncoderPackage, kDecoderPackage, kVocab})
    if (!QFileInfo::exists(folder.filePath(entry))) return false;
  return true;
}

CohereTranscribeEngine::CohereTranscribeEngine(CohereBackend backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)) {}

CohereTranscribeEngine::~CohereTranscribeEngine() = default;

QString CohereTranscribeEngine::loadedModelLabel() const {
  if (!loadedModelID_) return {};
  return EngineRegistry::row(ASREngine::cohere).labelFor(*loadedModelID_);
}

void CohereTranscribeEngine::setLoadedModelID(std::optional<QString> value) {
  assignNotifying(*this, loadedModelID_, value, &CohereTranscribeEngine::loadedModelIDChanged);
}

QCoro::Task<> CohereTranscribeEngine::load(QString modelID) {
  setIsLoading(true);
  setProgress(0);
  setProgressMessage(QStringLiteral("Loading model..."));
  setError(std::nullopt);
  // The QPointer lets each step after an await find out whether the engine was destroyed while
  // suspended.
  QPointer<CohereTranscribeEngine> self(this);
  // The cache release is awaited before the memory figures are logged and loading starts.
  auto releasing = mlxClearCacheAsync();
  co_await std::move(releasing);
  qCInfo(lcCohereASR, "Memory before load: active=%ldMB, peak=%ldMB", megabytes(residentMemoryBytes()),
         megabytes(peakResidentMemoryBytes()));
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
  std::optional<QString> failure;
  // The exception is kept outside the catch so that engine state can be updated after it. It is
  // then rethrown to the caller in every failing case.
  std::exception_ptr thrown;
  try {
    auto loading = loadBackend(modelID, progress);
    co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    thrown = std::current_exception();
  }
  // Once the engine is gone no member may be touched: an error still reaches the caller, and a
  // success just ends.
  if (!self) {
    if (thrown) std::rethrow_exception(thrown);
    co_return;
  }
  if (failure) {
    setError(failure);
    qCCritical(lcCohereASR, "Failed to load Cohere Transcribe %s: %s", qUtf8Printable(modelID), qUtf8Printable(*failure));
    // On failure isLoading is cleared but progress keeps the last reported value.
    setIsLoading(false);
    std::rethrow_exception(thrown);
  }
  qCInfo(lcCohereASR, "Cohere loaded: %s, active=%ldMB, peak=%ldMB", qUtf8Printable(modelID),
         megabytes(residentMemoryBytes()), megabytes(peakResidentMemoryBytes()));
  setIsLoading(false);
  setProgress(1.0);
}

// A failed load leaves whatever was loaded before; a successful one replaces only its own back end.
QCoro::Task<> CohereTranscribeEngine::loadBackend(QString modelID, CohereBackend::Progress progress) {
  QPointer<CohereTranscribeEngine> self(this);
  // Core ML is chosen whenever its three files exist, whatever modelID is. After its load is
  // requested progress jumps to 0.3, with no finer reports.
  if (isCoreMLModelCached()) {
    qCInfo(lcCohereASR, "Loading CoreML backend (MLX skipped)");
    setProgressMessage(QStringLiteral("Loading CoreML encoder..."));
    auto loading = backend_.loadCoreML(modelID, coreMLCacheDirectory());
    setProgress(0.3);
    std::shared_ptr<CoreMLCoherePipeline> loaded = co_await std::move(loading);
    if (!self) co_return;
    // Only coreMLPipeline_ is replaced, so an earlier pipeline_ stays loaded; transcribe uses the
    // Core ML pipeline whenever one is set.
    coreMLPipeline_ = std::move(loaded);
    setLoadedModelID(modelID);
    qCInfo(lcCohereASR, "CoreML backend ready — transcription will use ANE");
    co_return;
  }
  qCInfo(lcCohereASR, "Loading MLX backend (CoreML not available)");
  auto loading = backend_.load(modelID, progress);
  std::shared_ptr<CohereTranscribePipeline> loaded = co_await std::move(loading);
  if (!self) co_return;
  // Only pipeline_ is replaced; transcribe still takes coreMLPipeline_ first whenever one is set.
  pipeline_ = std::move(loaded);
  setLoadedModelID(modelID);
}

void CohereTranscribeEngine::unload() {
  // Resetting drops the engine's references only, so a pipeline in use by a running transcription
  // lives until that worker job ends. The cache clear is started here but not awaited.
  pipeline_.reset();
  coreMLPipeline_.reset();
  setLoadedModelID(std::nullopt);
  setProgress(0);
  setProgressMessage(QString());
  startMlxClearCache();
}

QCoro::Task<QString> CohereTranscribeEngine::transcribe(std::vector<float> samples, QString language) {
  // The worker holds its own reference: an unload meanwhile lets this transcription finish.
  std::shared_ptr<CoreMLCoherePipeline> coreML = coreMLPipeline_;
  std::shared_ptr<CohereTranscribePipeline> pipeline = pipeline_;
  // With neither pipeline set, this throws before any work is queued.
  if (!coreML && !pipeline) throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("Cohere Transcribe"));
  // The samples are moved into the job, while the language is copied.
  auto job = [coreML, pipeline, samples = std::move(samples), language] {
    if (coreML) return coreML->transcribe(samples, language);
    return QString::fromStdString(pipeline->transcribe(samples, language.toStdString()));
  };
  auto running = runOnWorker(std::move(job));
  const QString text = co_await std::move(running);
  // The transcript is the user's text: in the log only with debug logging on.
  qCInfo(lcCohereASR, "[Cohere] ASR output: %s", qUtf8Printable(log::redact(text)));
  co_return text;
}

QCoro::Task<> CohereTranscribeEngine::downloadModel(QString repoID, ParallelHubDownloader::ProgressHandler progress,
                                                    CancellationToken cancel) {
  // The Core ML files take the first 90 % of the bar, the repository the rest; each part's
  // speed is passed on as it comes.
  if (!isCoreMLCohereDownloaded(coreMLCacheDirectory())) {
    if (progress) progress(0.0, std::nullopt);
    auto fetching = backend_.downloadCoreML(coreMLCacheDirectory(), [progress](double f, std::optional<double> speed) {
      if (progress) progress(f * 0.9, speed);
    }, cancel);
    co_await std::move(fetching);
  }
  if (progress) progress(0.9, std::nullopt);
  ParallelHubDownloader::ProgressHandler report = [progress](double fraction, std::optional<double> speed) {
    // For example, a repository fraction of 0.5 reports 0.95, and a fraction of 1.0 or more
    // reports exactly 1.0.
    if (progress) progress(fraction < 1.0 ? 0.9 + 0.1 * fraction : 1.0, speed);
  };
  // With the pipeline() back end, a repository folder that already holds weights reports 1.0
  // straight away.
  auto downloading = backend_.download(std::move(repoID), std::move(report), std::move(cancel));
  co_await std::move(downloading);
}

bool CohereTranscribeEngine::isModelDownloaded(const QString& repoID) const {
  // Either set of files is enough: a Core ML download alone counts as downloaded for any repoID.
  if (isCoreMLCohereDownloaded(coreMLCacheDirectory())) return true;
  try {
    // A model folder that cannot be created means not downloaded, not an error.
    return holdsWeights(cohereModelDirectory(repoID));
  } catch (const std::exception&) {
    return false;
  }
}

void CohereTranscribeEngine::deleteModel(const QString& repoID) {
  try {
    // A failure to delete the Core ML cache is only logged, and the repository folder is still
    // removed.
    deleteCoreMLCohereCache(coreMLCacheDirectory());
  } catch (const std::exception& e) {
    qCWarning(lcCohereASR, "Could not delete the CoreML cache: %s", e.what());
  }
  QString folder;
  try {
    // Resolving the folder can create it. If that fails there is nothing to delete, so the method
    // returns quietly.
    folder = cohereModelDirectory(repoID);
  } catch (const std::exception&) {
    return;
  }
  if (!QDir(folder).removeRecursively())
    throw CohereDownloadError::failedToDownload(repoID + QStringLiteral(": could not delete ") + folder);
  qCInfo(lcCohereASR, "Deleted Cohere cache: %s", qUtf8Printable(repoID));
}

}  // namespace parlwise
