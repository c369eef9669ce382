// The read-aloud service over the real engines, the shared playback and the shared settings.
// The engines that are not part of this build answer with "Engine unavailable".
#include <QCoreApplication>

#include "foundation/AnalyticsClient.h"
#include "foundation/UserDefaultsStore.h"
#include "models/ParallelHubDownloader.h"
#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/service/TTSReadAloudService.h"
#include "tts/GeminiTTSEngine.h"

namespace parlwise {

namespace {

TTSError unavailable(const char* what) {
  return TTSError::engineUnavailable(QCoreApplication::translate("TTSReadAloudService", what));
}

class UnavailableLocalTTSEngine final : public LocalTTSEngine {
 public:
  explicit UnavailableLocalTTSEngine(LocalTTSModelSize size) : size_(size) {}
  LocalTTSModelSize modelSize() const override { return size_; }
  LocalTTSLoadState loadState() const override { return state_; }
  bool isLoaded() const override { return false; }
  QCoro::Task<> prepare() override {
    const TTSError error = unavailable("the local speech model is not part of this build");
    state_ = {LocalTTSLoadState::Case::failed, 0, error.description()};
    emit loadStateChanged();
    throw error;
    co_return;
  }
  QCoro::Task<> unload() override {
    state_ = {};
    emit loadStateChanged();
    co_return;
  }
  QCoro::Task<TTSResult> synthesize(TTSRequest) override {
    throw TTSError::modelNotLoaded();
    co_return TTSResult{};
  }

 private:
  LocalTTSModelSize size_;
  LocalTTSLoadState state_;
};

ReadAloudEngines realReadAloudEngines() {
  ReadAloudEngines e;
  e.makeLocalEngine = [](LocalTTSModelSize size) { return std::make_unique<UnavailableLocalTTSEngine>(size); };
  e.cloudSynthesize = [](TTSRequest request, QString model, QString voice) -> QCoro::Task<TTSResult> {
    const GeminiTTSEngine engine(model, voice);
    auto synthesis = engine.synthesize(std::move(request));
    co_return co_await std::move(synthesis);
  };
  e.cloudSynthesizeStreaming = [](TTSRequest, QString, QString, int, int, int, ReadAloudEngines::SampleRateCallback,
                                  ReadAloudEngines::IndexedChunkCallback) -> QCoro::Task<TTSResult> {
    throw unavailable("parallel cloud synthesis is not part of this build");
    co_return TTSResult{};
  };
  e.liveSynthesize = [](TTSRequest, QString, ReadAloudEngines::SampleRateCallback,
                        ReadAloudEngines::ChunkCallback) -> QCoro::Task<TTSResult> {
    throw unavailable("live cloud synthesis is not part of this build");
    co_return TTSResult{};
  };
  e.localRepoDirectory = [](const QString&) -> QString {
    throw unavailable("the local speech model cache is not part of this build");
  };
  e.downloadRepository = [](QString repoID, QStringList patterns, QString destination,
                            ReadAloudEngines::ProgressCallback progress) -> QCoro::Task<> {
    auto download = ParallelHubDownloader::download(repoID, QStringLiteral("main"), patterns, std::nullopt,
                                                    destination, std::move(progress));
    co_await std::move(download);
  };
  e.logAnalyticsEvent = [](const QString& name, const QVariantMap& parameters) {
    AnalyticsClient::shared().logEvent(name, parameters);
  };
  return e;
}

}  // namespace

TTSReadAloudService& TTSReadAloudService::shared() {
  static auto* service = new TTSReadAloudService(realReadAloudEngines(), TTSPlayback::shared(), UserDefaultsStore::shared());
  return *service;
}

}  // namespace parlwise
