// The read-aloud service over the real engines, the shared playback and the shared settings.
#include <QPointer>

#include "foundation/AnalyticsClient.h"
#include "foundation/UserDefaultsStore.h"
#include "models/ParallelHubDownloader.h"
#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/service/TTSReadAloudService.h"
#include "tts/records/TextChunker.h"
#include "tts/GeminiTTSEngine.h"
#include "tts/GeminiTTSLiveEngine.h"
#include "tts/qwen3/Qwen3TTSEngine.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise {

namespace {

// The local engine as the service sees it.
class Qwen3LocalTTSEngine final : public LocalTTSEngine {
 public:
  // The wrapped engine's load-state signal is re-emitted as this object's own, so the service only
  // needs to listen to LocalTTSEngine.
  explicit Qwen3LocalTTSEngine(Qwen3TTSModelSize size) : engine_(size) {
    connect(&engine_, &Qwen3TTSEngine::loadStateChanged, this, &LocalTTSEngine::loadStateChanged);
  }
  Qwen3TTSModelSize modelSize() const override { return engine_.modelSize(); }
  const Qwen3TTSEngine::LoadState& loadState() const override { return engine_.loadState(); }
  // Loaded means the engine currently holds a pipeline.
  bool isLoaded() const override { return engine_.pipeline() != nullptr; }
  QCoro::Task<> prepare() override {
    auto preparing = engine_.prepare();
    co_await std::move(preparing);
  }
  QCoro::Task<> unload() override {
    auto unloading = engine_.unload();
    co_await std::move(unloading);
  }
  QCoro::Task<TTSResult> synthesize(TTSRequest request, CancellationToken cancel) override {
    // Only this call's generation: a later synthesis on the engine is not the cancelled run's.
    const quint64 serial = ++synthesisSerial_;
    // A cancellation that fires after this wrapper is gone does nothing.
    QPointer<Qwen3LocalTTSEngine> self(this);
    cancel.onCancel([self, serial] {
      if (self && self->synthesisSerial_ == serial) self->engine_.cancelSynthesis();
    });
    auto synthesis = engine_.synthesize(std::move(request));
    co_return co_await std::move(synthesis);
  }

 private:
  Qwen3TTSEngine engine_;
  quint64 synthesisSerial_ = 0;
};

ReadAloudEngines realReadAloudEngines() {
  ReadAloudEngines e;
  // Each call builds a new wrapper that owns its own engine for the requested size.
  e.makeLocalEngine = [](Qwen3TTSModelSize size) { return std::make_unique<Qwen3LocalTTSEngine>(size); };
  e.cloudSynthesize = [](TTSRequest request, QString model, QString voice,
                         CancellationToken cancel) -> QCoro::Task<TTSResult> {
    // A new cloud engine per request with the given model and voice; as a coroutine local it lives
    // until the synthesis ends.
    const GeminiTTSEngine engine(model, voice);
    auto synthesis = engine.synthesize(std::move(request), std::move(cancel));
    co_return co_await std::move(synthesis);
  };
  e.cloudSynthesizeStreaming = [](TTSRequest request, QString model, QString voice, int parallelism,
                                  int targetChunkSize, int maxChunkSize, ReadAloudEngines::SampleRateCallback onSampleRate,
                                  ReadAloudEngines::IndexedChunkCallback onChunk,
                                  CancellationToken cancel) -> QCoro::Task<TTSResult> {
    const GeminiTTSEngine engine(model, voice);
    // chunkTextForSynthesis is handed in as the way the text is split into chunks.
    auto synthesis = engine.synthesizeStreaming(std::move(request), parallelism, targetChunkSize, maxChunkSize,
                                                std::move(onSampleRate), std::move(onChunk), chunkTextForSynthesis,
                                                std::move(cancel));
    co_return co_await std::move(synthesis);
  };
  e.liveSynthesize = [](TTSRequest request, QString voice, ReadAloudEngines::SampleRateCallback onSampleRate,
                        ReadAloudEngines::ChunkCallback onChunk, CancellationToken cancel) -> QCoro::Task<TTSResult> {
    // Only the voice is overridden; the model stays unset.
    const GeminiTTSLiveEngine engine(std::nullopt, voice);
    auto synthesis = engine.synthesize(std::move(request), std::move(onSampleRate), std::move(onChunk), std::move(cancel));
    co_return co_await std::move(synthesis);
  };
  e.localRepoDirectory = [](const QString& repoID) { return Qwen3TTSModelCache::localRepoDirectory(repoID); };
  e.downloadRepository = [](QString repoID, QStringList patterns, QString destination,
                            ReadAloudEngines::ProgressCallback progress) -> QCoro::Task<> {
    // Files are taken from the repository's "main" revision.
    auto download = ParallelHubDownloader::download(repoID, QStringLiteral("main"), patterns, std::nullopt,
                                                    destination, std::move(progress));
    co_await std::move(download);
  };
  // Events are passed straight to the shared analytics client.
  e.logAnalyticsEvent = [](const QString& name, const QVariantMap& parameters) {
    AnalyticsClient::shared().logEvent(name, parameters);
  };
  return e;
}

}  // namespace

TTSReadAloudService& TTSReadAloudService::shared() {
  // Built once on the first call and never deleted, over the real engines, the shared playback and
  // the shared settings.
  static auto* service = new TTSReadAloudService(realReadAloudEngines(), TTSPlayback::shared(), UserDefaultsStore::shared());
  return *service;
}

}  // namespace parlwise
