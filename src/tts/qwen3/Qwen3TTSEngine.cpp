/*
 * Holds one loaded synthesis pipeline behind a Qt object with an observable load state. prepare
 * runs the loader once, turns its progress reports into downloading or loading states on the main
 * thread, and ends in ready or failed. unload drops the pipeline and returns to idle. synthesize
 * needs a prepared pipeline; it cancels the previous call's token, awaits the pipeline's output,
 * writes it as a WAV file, and returns the samples with timing metrics.
 */
#include "tts/qwen3/Qwen3TTSEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include "foundation/ObservableValue.h"
#include "tts/records/TTSWav.h"
#include "tts/qwen3/Qwen3TTSLog.h"

namespace parlwise {

Qwen3TTSEngine::Qwen3TTSEngine(Qwen3TTSModelSize modelSize, QObject* parent)
    : Qwen3TTSEngine(modelSize, &Qwen3TTSPipeline::load, parent) {}

Qwen3TTSEngine::Qwen3TTSEngine(Qwen3TTSModelSize modelSize, Loader loader, QObject* parent)
    : QObject(parent), modelSize_(modelSize), loader_(std::move(loader)) {}

void Qwen3TTSEngine::setLoadState(LoadState state) { assignNotifying(*this, loadState_, state, &Qwen3TTSEngine::loadStateChanged); }

void Qwen3TTSEngine::applyProgress(const QString& message, double fraction) {
  // Queued reports that arrive after the final state would otherwise overwrite ready or failed.
  if (loadState_.kind == LoadState::Kind::ready || loadState_.kind == LoadState::Kind::failed) return;
  // For example, 0.5 shows as downloading(0.5) and 0.9 as loading.
  setLoadState(fraction < 0.8 ? LoadState::downloading(fraction, message) : LoadState::loading(message));
}

QCoro::Task<> Qwen3TTSEngine::prepare() {
  if (pipeline_) co_return;
  setLoadState(LoadState::downloading(0, "Preparing…"));
  QElapsedTimer clock;
  clock.start();
  qCInfo(lcQwen3TTSEngine).noquote() << "[TTS/Qwen3] prepare modelSize=" + qwen3_tts_model_size::rawValue(modelSize_);
  // The QPointer turns null if the engine is destroyed while the load is awaited.
  QPointer<Qwen3TTSEngine> self(this);
  // Reports may come from any thread; each becomes its own main-thread step.
  auto progress = [self](const QString& message, double fraction) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, message, fraction] {
      if (self) self->applyProgress(message, fraction);
    }, Qt::QueuedConnection);
  };
  try {
    auto load = loader_(modelSize_, progress);
    auto pipeline = co_await std::move(load);
    // When the engine is gone, the loaded pipeline is dropped and no member is touched.
    if (!self) co_return;
    pipeline_ = std::move(pipeline);
    modelLoadSeconds_ = double(clock.nsecsElapsed()) / 1e9;
    setLoadState(LoadState::ready());
    qCInfo(lcQwen3TTSEngine).noquote() << QString("[TTS/Qwen3] loaded in %1s").arg(*modelLoadSeconds_, 0, 'f', 2);
  } catch (const std::exception& e) {
    // A destroyed engine has no state to update, so the error only propagates.
    if (!self) throw;
    const QString description = QString::fromUtf8(e.what());  // every component error's what() is its description
    setLoadState(LoadState::failed(description));
    qCCritical(lcQwen3TTSEngine).noquote() << "[TTS/Qwen3] load failed: " + description;
    throw;
  }
}

QCoro::Task<> Qwen3TTSEngine::unload() {
  // Only the engine's reference is released; a running synthesize is not cancelled.
  pipeline_.reset();
  modelLoadSeconds_.reset();
  setLoadState(LoadState::idle());
  qCInfo(lcQwen3TTSEngine).noquote() << "[TTS/Qwen3] unloaded";
  co_return;
}

void Qwen3TTSEngine::cancelSynthesis() { running_.cancel(); }

QCoro::Task<TTSResult> Qwen3TTSEngine::synthesize(TTSRequest request, std::optional<int> maxFramesOverride,
                                                  std::optional<int> streamChunkFrames,
                                                  Qwen3TTSPipeline::ChunkCallback onChunk) {
  if (!pipeline_) throw TTSError::modelNotLoaded();
  // Cancels any earlier call's token before making a fresh one for this call.
  running_.cancel();
  running_ = CancellationToken();
  const CancellationToken cancel = running_;
  std::shared_ptr<Qwen3TTSPipeline> pipeline = pipeline_;  // an unload during the call keeps it alive
  QElapsedTimer clock;
  clock.start();
  auto job = pipeline->synthesize(request.text, request.language, request.voice, request.referenceAudio,
                                  request.extraInstruction, maxFramesOverride, streamChunkFrames, std::move(onChunk), cancel);
  Qwen3TTSPipeline::Output out = co_await std::move(job);
  const double inference = double(clock.nsecsElapsed()) / 1e9;
  // postStart equals the inference time, so postProcessingSeconds measures only writing the WAV.
  const double postStart = inference;
  const QString path = makeTTSOutputURL("qwen3-tts");
  writeWAV(out.samples, out.sampleRate, path);
  const double postEnd = double(clock.nsecsElapsed()) / 1e9;

  const QString descriptor = qwen3_tts_model_size::repoID(modelSize_) + " + " + kQwen3TTSCodecRepoID;
  TTSMetrics m = TTSMetrics::make(TTSEngineID::qwen3, descriptor, request, out.sampleRate,
                                  (long long)out.samples.size(), inference);
  m.modelLoadSeconds = modelLoadSeconds_;
  m.inferenceSeconds = inference;
  m.postProcessingSeconds = postEnd - postStart;
  m.totalSeconds = double(clock.nsecsElapsed()) / 1e9;
  const QFileInfo written(path);
  // Zero when no file was written at the path.
  m.outputByteCount = written.exists() ? written.size() : 0;
  m.notes = out.notes;
  co_return TTSResult{path, std::move(out.samples), out.sampleRate, std::move(m)};
}

}  // namespace parlwise
