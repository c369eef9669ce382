#pragma once
// The local synthesis engine: owns at most one loaded pipeline for its model size, publishes
// where loading stands, and turns a request into a WAV file with its metrics. Main thread.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSConfig.h"
#include "tts/qwen3/Qwen3TTSPipeline.h"

namespace parlwise {

class Qwen3TTSEngine : public QObject {
  Q_OBJECT

 public:
  struct LoadState {
    enum class Kind { idle, downloading, loading, failed, ready };
    Kind kind = Kind::idle;
    double fraction = 0;  // downloading only
    QString message;      // downloading, loading, failed
    bool operator==(const LoadState&) const = default;

    static LoadState idle() { return {}; }
    static LoadState downloading(double f, QString m) { return {Kind::downloading, f, std::move(m)}; }
    static LoadState loading(QString m) { return {Kind::loading, 0, std::move(m)}; }
    static LoadState failed(QString m) { return {Kind::failed, 0, std::move(m)}; }
    static LoadState ready() { return {Kind::ready, 0, {}}; }
  };

  // How the pipeline is loaded; tests and the benchmark may load from given folders.
  using Loader = std::function<QCoro::Task<std::shared_ptr<Qwen3TTSPipeline>>(Qwen3TTSModelSize, Qwen3TTSPipeline::Progress)>;

  explicit Qwen3TTSEngine(Qwen3TTSModelSize modelSize, QObject* parent = nullptr);
  Qwen3TTSEngine(Qwen3TTSModelSize modelSize, Loader loader, QObject* parent = nullptr);

  TTSEngineID engineID() const { return TTSEngineID::qwen3; }
  const LoadState& loadState() const { return loadState_; }
  Qwen3TTSModelSize modelSize() const { return modelSize_; }
  const std::shared_ptr<Qwen3TTSPipeline>& pipeline() const { return pipeline_; }
  std::optional<double> modelLoadSeconds() const { return modelLoadSeconds_; }

  // Loads the model unless one is held. Rethrows the load's error after publishing `failed`.
  QCoro::Task<> prepare();
  QCoro::Task<> unload();
  // A new synthesis ends the one still generating (it throws CancellationError); so does
  // cancelSynthesis(). Throws TTSError(modelNotLoaded) without a model.
  QCoro::Task<TTSResult> synthesize(TTSRequest request, std::optional<int> maxFramesOverride = {},
                                    std::optional<int> streamChunkFrames = {},
                                    Qwen3TTSPipeline::ChunkCallback onChunk = {});
  void cancelSynthesis();

  // The progress rule of a load: below 0.8 a download, from 0.8 the model being built; a
  // finished or failed load is not changed by a late report.
  void applyProgress(const QString& message, double fraction);

 signals:
  void loadStateChanged();

 private:
  void setLoadState(LoadState state);

  Qwen3TTSModelSize modelSize_;
  Loader loader_;
  LoadState loadState_;
  std::shared_ptr<Qwen3TTSPipeline> pipeline_;
  std::optional<double> modelLoadSeconds_;
  CancellationToken running_;
};

}  // namespace parlwise
