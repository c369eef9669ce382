#pragma once
// The calls the read-aloud service makes of the synthesis engines and the model hub, gathered in
// one seam: the application wires it to the real engines (ReadAloudEngineWiring.cpp), tests to
// scripted ones.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSEngine.h"

namespace parlwise {

// One local engine of one model size, as the service uses it.
class LocalTTSEngine : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual Qwen3TTSModelSize modelSize() const = 0;
  virtual const Qwen3TTSEngine::LoadState& loadState() const = 0;
  // True while the engine holds a loaded model.
  virtual bool isLoaded() const = 0;
  // Throws the engine's load error.
  virtual QCoro::Task<> prepare() = 0;
  virtual QCoro::Task<> unload() = 0;
  // Throws TTSError or the platform's error; CancellationError once `cancel` has stopped it.
  virtual QCoro::Task<TTSResult> synthesize(TTSRequest request, CancellationToken cancel) = 0;

 signals:
  void loadStateChanged();
};

struct ReadAloudEngines {
  using SampleRateCallback = std::function<void(int sampleRate)>;
  using IndexedChunkCallback = std::function<void(int index, const QByteArray& pcm16)>;
  using ChunkCallback = std::function<void(const QByteArray& pcm16)>;
  using ProgressCallback = std::function<void(double fraction, std::optional<double> bytesPerSecond)>;

  std::function<std::unique_ptr<LocalTTSEngine>(Qwen3TTSModelSize)> makeLocalEngine;
  // Every engine call takes the run's cancellation: a stopped run stops its engine's work.
  // One cloud request for the whole text (engine id gemini, model and voice overrides).
  std::function<QCoro::Task<TTSResult>(TTSRequest, QString model, QString voice, CancellationToken)> cloudSynthesize;
  // Parallel chunked cloud requests whose audio is handed over in text order; callbacks on the
  // main thread, the sample rate once right before the first chunk.
  std::function<QCoro::Task<TTSResult>(TTSRequest, QString model, QString voice, int parallelism,
                                       int targetChunkSize, int maxChunkSize, SampleRateCallback,
                                       IndexedChunkCallback, CancellationToken)>
      cloudSynthesizeStreaming;
  // The live websocket engine (engine id geminiLive, no model override, the voice override).
  std::function<QCoro::Task<TTSResult>(TTSRequest, QString voice, SampleRateCallback, ChunkCallback, CancellationToken)>
      liveSynthesize;
  // The local folder of a model repository; throws when it cannot be made.
  std::function<QString(const QString& repoID)> localRepoDirectory;
  // Downloads the files of a repository matching the patterns; progress may come from any
  // thread. Throws on failure.
  std::function<QCoro::Task<>(QString repoID, QStringList patterns, QString destination, ProgressCallback)>
      downloadRepository;
  // The usage-analytics client's event log.
  std::function<void(const QString& name, const QVariantMap& parameters)> logAnalyticsEvent;
};

}  // namespace parlwise
