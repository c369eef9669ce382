#pragma once
// The shared read-aloud service over a scripted local engine and a scripted model hub, with the
// real playback on the rigs' sound server and a real settings store in a temporary home.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "TestSupport.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/records/TTSWav.h"
#include "readaloud/service/TTSReadAloudService.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise::test {

// Loads when asked (through loading to ready, or to failed when told) and speaks a short tone.
class ScriptedLocalEngine : public LocalTTSEngine {
 public:
  ScriptedLocalEngine(LocalTTSModelSize size, QString outputFolder, std::optional<QString> loadFailure)
      : size_(size), outputFolder_(std::move(outputFolder)), loadFailure_(std::move(loadFailure)) {}

  LocalTTSModelSize modelSize() const override { return size_; }
  LocalTTSLoadState loadState() const override { return state_; }
  bool isLoaded() const override { return state_.state == LocalTTSLoadState::Case::ready; }
  QCoro::Task<> prepare() override {
    if (isLoaded()) co_return;
    setState({LocalTTSLoadState::Case::loading, 0, QStringLiteral("Loading model...")});
    co_await sleepFor(Clock::system(), std::chrono::milliseconds(50));
    if (loadFailure_) {
      setState({LocalTTSLoadState::Case::failed, 0, *loadFailure_});
      throw std::runtime_error(loadFailure_->toStdString());
    }
    setState({LocalTTSLoadState::Case::ready, 0, {}});
  }
  QCoro::Task<> unload() override {
    setState({});
    co_return;
  }
  QCoro::Task<TTSResult> synthesize(TTSRequest request) override {
    requests.push_back(request);
    co_await sleepFor(Clock::system(), std::chrono::milliseconds(holdSynthesisMs));
    TTSResult result;
    result.sampleRate = 24000;
    result.samples.resize(12000);
    for (size_t i = 0; i < result.samples.size(); ++i) result.samples[i] = 0.3f * std::sin(0.115f * float(i));
    result.wavURL = QDir(outputFolder_).filePath(QStringLiteral("tts-%1.wav").arg(++count_));
    writeWAV(result.samples, result.sampleRate, result.wavURL);
    result.metrics.audioDurationSeconds = 0.5;
    co_return result;
  }

  std::vector<TTSRequest> requests;
  int holdSynthesisMs = 0;

 private:
  void setState(LocalTTSLoadState state) {
    state_ = std::move(state);
    emit loadStateChanged();
  }
  LocalTTSModelSize size_;
  QString outputFolder_;
  std::optional<QString> loadFailure_;
  LocalTTSLoadState state_;
  int count_ = 0;
};

struct ReadAloudRig {
  QTemporaryDir dir;
  QByteArray savedCacheRoot = qgetenv("QWEN3_TTS_CACHE_DIR");
  UserDefaultsStore defaults{dir.filePath("defaults.json")};
  TTSPlayback playback{defaults};
  std::optional<QString> loadFailure;
  ScriptedLocalEngine* engine = nullptr;
  int downloads = 0;
  std::unique_ptr<TTSReadAloudService> service;

  ReadAloudRig() {
    qputenv("QWEN3_TTS_CACHE_DIR", dir.filePath("qwen3-tts").toLocal8Bit());
    ReadAloudEngines engines;
    engines.makeLocalEngine = [this](LocalTTSModelSize size) {
      auto made = std::make_unique<ScriptedLocalEngine>(size, dir.path(), loadFailure);
      engine = made.get();
      return made;
    };
    engines.localRepoDirectory = [](const QString& repo) { return Qwen3TTSModelCache::localRepoDirectory(repo); };
    // The hub hands over a complete checkpoint: configuration, an index and its weight file.
    engines.downloadRepository = [this](QString, QStringList, QString folder,
                                        ReadAloudEngines::ProgressCallback progress) -> QCoro::Task<> {
      ++downloads;
      progress(0.5, 1e6);
      co_await sleepFor(Clock::system(), std::chrono::milliseconds(50));
      writeFile(folder + "/config.json", "{}");
      writeFile(folder + "/model.safetensors", QByteArray(4096, '\0'));
      progress(1.0, 1e6);
    };
    service = std::make_unique<TTSReadAloudService>(std::move(engines), playback, defaults);
  }
  ~ReadAloudRig() {
    service.reset();
    if (savedCacheRoot.isNull()) {
      qunsetenv("QWEN3_TTS_CACHE_DIR");
    } else {
      qputenv("QWEN3_TTS_CACHE_DIR", savedCacheRoot);
    }
  }
};

}  // namespace parlwise::test
