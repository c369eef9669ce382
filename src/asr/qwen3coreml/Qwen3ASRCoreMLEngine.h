#pragma once
// The engine behind "qwen_coreml": Qwen3-ASR as two compiled Core ML models, one size at a
// time, with observable loading state. Main thread only; the predictions run on a worker.
#include <QObject>
#include <memory>
#include <optional>

#include "asr/ObservableLoadEngine.h"
#include "asr/TranscriptionEngine.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLPipeline.h"

namespace parlwise {

enum class CoreMLEngineErrorCode { unknownModelId, notImplemented, notLoaded };

class CoreMLEngineError : public CodedError<CoreMLEngineErrorCode> {
 public:
  static CoreMLEngineError unknownModelId(const QString& modelID);
  static CoreMLEngineError notImplemented(const QString& what);
  static CoreMLEngineError notLoaded();

 private:
  using CodedError::CodedError;
};

// The catalog identifier of a size and back (exact, case-sensitive).
QString qwen3CoreMLModelID(Qwen3CoreMLModelSize size);
std::optional<Qwen3CoreMLModelSize> qwen3CoreMLSizeForModelID(const QString& modelID);

class Qwen3ASRCoreMLEngine : public QObject,
                             public ObservableLoadEngine<Qwen3ASRCoreMLEngine>,
                             public SpeechModelStore {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
  Q_PROPERTY(QString loadedModelLabel READ loadedModelLabel NOTIFY loadedModelSizeChanged)

 public:
  static constexpr int64_t kMaxNewTokens = 256;

  // How a size becomes a pipeline; tests put tiny models behind it.
  using Loader = std::function<QCoro::Task<std::shared_ptr<const Qwen3ASRCoreMLPipeline>>(Qwen3CoreMLModelSize size,
                                                                                            Qwen3ASRCoreMLPipeline::Progress progress)>;
  static Loader localCacheLoader();

  explicit Qwen3ASRCoreMLEngine(Loader loader = localCacheLoader(), QObject* parent = nullptr);

  ASREngine engineType() const override { return ASREngine::qwenCoreML; }
  std::optional<Qwen3CoreMLModelSize> loadedModelSize() const { return _loadedModelSize; }
  std::optional<QString> loadedModelID() const override;
  QString loadedModelLabel() const override;

  // Throws CoreMLEngineError(unknownModelId) before anything changes, else the pipeline's error.
  QCoro::Task<> load(QString modelID) override;
  void unload() override;
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) override;
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language, std::optional<QString> context);

  // The packages are placed by hand: there is nothing to download.
  QCoro::Task<> downloadModel(QString modelID, ParallelHubDownloader::ProgressHandler progress,
                              CancellationToken cancel) override;
  bool isModelDownloaded(const QString& modelID) const override;
  void deleteModel(const QString& modelID) override;

  // The size folder of a catalog identifier; none otherwise or when it cannot be determined.
  static std::optional<QString> modelDirectory(const QString& modelID);

 signals:
  void isLoadingChanged();
  void progressChanged();
  void progressMessageChanged();
  void errorChanged();
  void loadedModelSizeChanged();
  void pipelineChanged();

 private:
  void setLoadedModelSize(std::optional<Qwen3CoreMLModelSize> value);
  void setPipeline(std::shared_ptr<const Qwen3ASRCoreMLPipeline> value);

  Loader loader_;
  std::optional<Qwen3CoreMLModelSize> _loadedModelSize;
  std::shared_ptr<const Qwen3ASRCoreMLPipeline> _pipeline;
};

}  // namespace parlwise
