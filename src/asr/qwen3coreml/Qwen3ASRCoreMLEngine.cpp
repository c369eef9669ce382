/*
 * Runs Qwen3-ASR through a pipeline of two compiled Core ML models, one size at a time, behind the
 * observable load state. Catalog identifiers map exactly to the two sizes. load() resolves the
 * size, awaits the injected loader with progress queued back onto the main thread, and on success
 * publishes the pipeline and the size; the model ID and label are derived from that size.
 * transcribe() snapshots the pipeline and runs it on a worker with a fixed token budget. The model
 * folder is located through the local loader and then checked or removed directly, and downloading
 * is not offered.
 */
#include "asr/qwen3coreml/Qwen3ASRCoreMLEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "catalog/EngineRegistry.h"
#include "asr/TensorCacheRelease.h"
#include "foundation/Log.h"
#include "foundation/async/Worker.h"
#include "foundation/ObservableValue.h"

PARLWISE_DEFINE_LOG(lcQwen3ASRCoreMLEngine, "Qwen3ASRCoreMLEngine")

namespace parlwise {

CoreMLEngineError CoreMLEngineError::unknownModelId(const QString& modelID) {
  return {Code::unknownModelId,
          QStringLiteral("Unknown CoreML model id: ") + modelID + QStringLiteral(" (受付: qwen3-asr-coreml-0.6b / qwen3-asr-coreml-1.7b)")};
}

CoreMLEngineError CoreMLEngineError::notImplemented(const QString& what) { return {Code::notImplemented, QStringLiteral("Not implemented: ") + what}; }

CoreMLEngineError CoreMLEngineError::notLoaded() { return {Code::notLoaded, QStringLiteral("Model is not loaded. Call load() first.")}; }

// An identifier is the fixed prefix plus the size text; qwen3CoreMLSizeForModelID inverts this by
// comparing against both sizes.
QString qwen3CoreMLModelID(Qwen3CoreMLModelSize size) { return QStringLiteral("qwen3-asr-coreml-") + qwen3CoreMLSizeText(size); }

std::optional<Qwen3CoreMLModelSize> qwen3CoreMLSizeForModelID(const QString& modelID) {
  // Only these two sizes are recognised; any other string, including one that differs only in
  // case, yields none.
  for (Qwen3CoreMLModelSize size : {Qwen3CoreMLModelSize::small06b, Qwen3CoreMLModelSize::large17b})
    if (modelID == qwen3CoreMLModelID(size)) return size;
  return std::nullopt;
}

Qwen3ASRCoreMLEngine::Loader Qwen3ASRCoreMLEngine::localCacheLoader() {
  // Adapts the pipeline's mutable shared pointer to the const one the engine stores.
  return [](Qwen3CoreMLModelSize size, Qwen3ASRCoreMLPipeline::Progress progress) -> QCoro::Task<std::shared_ptr<const Qwen3ASRCoreMLPipeline>> {
    auto loading = Qwen3ASRCoreMLPipeline::loadFromLocalCache(size, std::move(progress));
    std::shared_ptr<Qwen3ASRCoreMLPipeline> pipeline = co_await std::move(loading);
    co_return pipeline;
  };
}

Qwen3ASRCoreMLEngine::Qwen3ASRCoreMLEngine(Loader loader, QObject* parent) : QObject(parent), loader_(std::move(loader)) {}

std::optional<QString> Qwen3ASRCoreMLEngine::loadedModelID() const {
  // The ID is derived from the loaded size rather than stored, so the two cannot disagree.
  if (!_loadedModelSize) return std::nullopt;
  return qwen3CoreMLModelID(*_loadedModelSize);
}

QString Qwen3ASRCoreMLEngine::loadedModelLabel() const {
  const std::optional<QString> id = loadedModelID();
  return id ? EngineRegistry::row(ASREngine::qwenCoreML).labelFor(*id) : QString();
}

void Qwen3ASRCoreMLEngine::setLoadedModelSize(std::optional<Qwen3CoreMLModelSize> value) {
  assignNotifying(*this, _loadedModelSize, value, &Qwen3ASRCoreMLEngine::loadedModelSizeChanged);
}

void Qwen3ASRCoreMLEngine::setPipeline(std::shared_ptr<const Qwen3ASRCoreMLPipeline> value) {
  _pipeline = std::move(value);
  emit pipelineChanged();
}

QCoro::Task<> Qwen3ASRCoreMLEngine::load(QString modelID) {
  const std::optional<Qwen3CoreMLModelSize> size = qwen3CoreMLSizeForModelID(modelID);
  // An unknown ID fails before any loading state is touched, leaving a loaded model and its
  // properties as they were.
  if (!size) throw CoreMLEngineError::unknownModelId(modelID);
  setIsLoading(true);
  setProgress(0);
  setProgressMessage(QString());
  setError(std::nullopt);
  // Guards every use of this after the loader's suspension point.
  QPointer<Qwen3ASRCoreMLEngine> self(this);
  // Reports may come from workers; they reach the properties in order on the main thread,
  // and not at all once the engine is gone.
  auto progress = [self](const QString& message, double fraction) {
    QMetaObject::invokeMethod(
        qApp,
        [self, message, fraction] {
          if (!self) return;
          self->setProgress(fraction);
          self->setProgressMessage(message);
        },
        Qt::QueuedConnection);
  };
  std::shared_ptr<const Qwen3ASRCoreMLPipeline> loaded;
  std::optional<QString> failure;
  std::exception_ptr thrown;
  // The exception is captured so the engine's state can be settled outside the catch block before
  // it is rethrown.
  try {
    auto loading = loader_(*size, progress);
    loaded = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    thrown = std::current_exception();
  }
  // If the engine was destroyed during loading, its state is left alone and only the failure, if
  // any, reaches the caller.
  if (!self) {
    if (thrown) std::rethrow_exception(thrown);
    co_return;
  }
  // A failed load keeps the previous pipeline and size; it records the error and ends loading.
  if (failure) {
    setError(failure);
    qCCritical(lcQwen3ASRCoreMLEngine, "Failed to load Qwen3-ASR CoreML: %s", qUtf8Printable(*failure));
    setIsLoading(false);
    std::rethrow_exception(thrown);
  }
  // The pipeline is set before the size, so listeners of loadedModelSizeChanged, which also drives
  // loadedModelLabel, find it ready.
  setPipeline(std::move(loaded));
  setLoadedModelSize(size);
  qCInfo(lcQwen3ASRCoreMLEngine, "Qwen3-ASR CoreML loaded: %s", qUtf8Printable(modelID));
  setIsLoading(false);
  setProgress(1);
}

void Qwen3ASRCoreMLEngine::unload() {
  setPipeline(nullptr);
  setLoadedModelSize(std::nullopt);
  setProgress(0);
  setProgressMessage(QString());
  // Started, not awaited, so unload returns before the cache is released.
  startMlxClearCache();
}

QCoro::Task<QString> Qwen3ASRCoreMLEngine::transcribe(std::vector<float> samples, QString language) {
  // The interface's call carries no context, so the prompt gets no context piece.
  auto running = transcribe(std::move(samples), std::move(language), std::nullopt);
  co_return co_await std::move(running);
}

QCoro::Task<QString> Qwen3ASRCoreMLEngine::transcribe(std::vector<float> samples, QString language, std::optional<QString> context) {
  // The worker keeps its own reference: an unload meanwhile lets this transcription finish.
  std::shared_ptr<const Qwen3ASRCoreMLPipeline> pipeline = _pipeline;
  // With nothing loaded, this fails before any work is queued.
  if (!pipeline) throw CoreMLEngineError::notLoaded();
  auto job = [pipeline, samples = std::move(samples), language = std::move(language), context = std::move(context)] {
    // Every call passes the fixed budget of 256 new tokens, which the pipeline also uses to size
    // its pieces.
    return pipeline->transcribe(samples, language, context, kMaxNewTokens);
  };
  auto running = runOnWorker(std::move(job));
  const QString text = co_await std::move(running);
  // Only the length of the transcript is logged, not its text.
  qCInfo(lcQwen3ASRCoreMLEngine, "transcribe done: %ld chars", long(text.size()));
  co_return text;
}

QCoro::Task<> Qwen3ASRCoreMLEngine::downloadModel(QString, ParallelHubDownloader::ProgressHandler, CancellationToken) {
  // The co_return makes this a coroutine, so the error is delivered through the returned task.
  throw CoreMLEngineError::notImplemented(QStringLiteral("download"));
  co_return;
}

std::optional<QString> Qwen3ASRCoreMLEngine::modelDirectory(const QString& modelID) {
  const std::optional<Qwen3CoreMLModelSize> size = qwen3CoreMLSizeForModelID(modelID);
  // An unrecognised identifier has no folder.
  if (!size) return std::nullopt;
  try {
    // Any std::exception while locating the folder is reported as no folder, the same result an
    // unknown ID gives.
    return Qwen3CoreMLLocalLoader::modelDirectory(*size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Qwen3ASRCoreMLEngine::isModelDownloaded(const QString& modelID) const {
  const std::optional<QString> folder = modelDirectory(modelID);
  // Both the encoder and the single-step decoder packages must be present; a folder holding only
  // one of them counts as not downloaded.
  if (!folder) return false;
  // exists() follows symbolic links: a link to nowhere is absent.
  return QFileInfo::exists(QDir(*folder).filePath(QStringLiteral("encoder.mlpackage"))) &&
         QFileInfo::exists(QDir(*folder).filePath(QStringLiteral("decoder_step.mlpackage")));
}

void Qwen3ASRCoreMLEngine::deleteModel(const QString& modelID) {
  const std::optional<QString> folder = modelDirectory(modelID);
  // Deleting a missing or unknown model does nothing.
  if (!folder || !QFileInfo(*folder).exists()) return;
  // A removal that does not complete throws, with the folder path in the message.
  if (!QDir(*folder).removeRecursively())
    throw CoreMLLoaderError(CoreMLLoaderErrorCode::cacheDirectoryNotFound, QStringLiteral("Could not delete the model folder: ") + *folder);
}

}  // namespace parlwise
