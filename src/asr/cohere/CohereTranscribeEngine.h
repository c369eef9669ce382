#pragma once
// The engine behind "cohere": at every load it chooses the Core ML back end when its files
// are in the Core ML cache folder, else the tensor-layer model (fetching its repository first
// when its folder holds no weights); it publishes observable progress and transcribes on a
// worker. Main thread only.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "asr/ObservableLoadEngine.h"
#include "asr/TranscriptionEngine.h"

namespace parlwise {

class CohereTranscribePipeline;
class CoreMLCoherePipeline;

// What the engine needs of the model code; the real one builds CohereTranscribePipeline.
struct CohereBackend {
  using Progress = std::function<void(QString message, double fraction)>;
  std::function<QCoro::Task<std::shared_ptr<CohereTranscribePipeline>>(QString repoID, Progress progress)> load;
  std::function<QCoro::Task<>(QString repoID, ParallelHubDownloader::ProgressHandler progress, CancellationToken cancel)>
      download;
  // The Core ML back end from the files in `folder`; the repository id only names the model.
  std::function<QCoro::Task<std::shared_ptr<CoreMLCoherePipeline>>(QString repoID, QString folder)> loadCoreML;
  std::function<QCoro::Task<>(QString folder, ParallelHubDownloader::ProgressHandler progress, CancellationToken cancel)>
      downloadCoreML;

  static CohereBackend pipeline();
};

class CohereTranscribeEngine : public QObject,
                               public ObservableLoadEngine<CohereTranscribeEngine>,
                               public SpeechModelStore {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
  Q_PROPERTY(QString loadedModelLabel READ loadedModelLabel NOTIFY loadedModelIDChanged)

 public:
  explicit CohereTranscribeEngine(CohereBackend backend = CohereBackend::pipeline(), QObject* parent = nullptr);
  ~CohereTranscribeEngine() override;

  ASREngine engineType() const override { return ASREngine::cohere; }
  std::optional<QString> loadedModelID() const override { return loadedModelID_; }
  QString loadedModelLabel() const override;

  QCoro::Task<> load(QString modelID) override;
  void unload() override;
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) override;

  // The Core ML files first (unless all present), then the repository.
  QCoro::Task<> downloadModel(QString repoID, ParallelHubDownloader::ProgressHandler progress,
                              CancellationToken cancel) override;
  bool isModelDownloaded(const QString& repoID) const override;
  // Removes the Core ML folder (failures ignored) and the model folder (its failure thrown).
  void deleteModel(const QString& repoID) override;

  // <caches>/cohere-transcribe/coreml-q8; it does not move with COHERE_CACHE_DIR.
  static QString coreMLCacheDirectory();
  // Both packages and "vocab.json" exist there: the Core ML back end will be chosen.
  static bool isCoreMLModelCached();
  bool usesCoreML() const { return bool(coreMLPipeline_); }

 signals:
  void isLoadingChanged();
  void progressChanged();
  void progressMessageChanged();
  void errorChanged();
  void loadedModelIDChanged();

 private:
  void setLoadedModelID(std::optional<QString> value);

  CohereBackend backend_;
  std::optional<QString> loadedModelID_;
  QCoro::Task<> loadBackend(QString modelID, CohereBackend::Progress progress);

  std::shared_ptr<CohereTranscribePipeline> pipeline_;
  std::shared_ptr<CoreMLCoherePipeline> coreMLPipeline_;
};

}  // namespace parlwise
