#pragma once
// The engine behind "qwen": one Qwen3-ASR checkpoint at a time, loaded with observable
// progress, recognising on a worker with a context text built from the dictation's hint
// words and refinement options. Main thread only.
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "asr/ObservableLoadEngine.h"
#include "asr/TranscriptionEngine.h"
#include "foundation/LLMRefinementOptions.h"

namespace parlwise {

// A loaded recogniser; transcribe() runs on a worker, one call at a time.
class QwenRecognizer {
 public:
  virtual ~QwenRecognizer() = default;
  virtual QString transcribe(const std::vector<float>& samples, const QString& language,
                             const QString& context) const = 0;
};

// What the engine needs of the model code: the real one is Qwen3ASRPipeline.
struct QwenASRBackend {
  using Progress = std::function<void(QString message, double fraction)>;
  std::function<QCoro::Task<std::shared_ptr<const QwenRecognizer>>(QString repoID, Progress progress)> load;
  std::function<QCoro::Task<>(QString repoID, ParallelHubDownloader::ProgressHandler progress, CancellationToken cancel)>
      download;
  std::function<void(const QString& repoID)> deleteCache;

  static QwenASRBackend pipeline();
};

class QwenASREngine : public QObject,
                      public ObservableLoadEngine<QwenASREngine>,
                      public SpeechModelStore {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
  Q_PROPERTY(QString loadedModelLabel READ loadedModelLabel NOTIFY loadedModelIDChanged)

 public:
  explicit QwenASREngine(QwenASRBackend backend = QwenASRBackend::pipeline(), QObject* parent = nullptr);

  ASREngine engineType() const override { return ASREngine::qwen; }
  std::optional<QString> loadedModelID() const override { return _loadedModelID; }
  QString loadedModelLabel() const override;

  const QStringList& contextHintWords() const { return _contextHintWords; }
  void setContextHintWords(const QStringList& words);
  const std::optional<LLMRefinementOptions>& refinementOptions() const { return _refinementOptions; }
  void setRefinementOptions(const std::optional<LLMRefinementOptions>& options);

  QCoro::Task<> load(QString modelID) override;
  void unload() override;
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) override;

  // The model files of a repository, without loading them; Qwen3DownloadError on failure.
  QCoro::Task<> downloadModel(QString repoID, ParallelHubDownloader::ProgressHandler progress,
                              CancellationToken cancel) override;
  // Complete weights in the repository's folder.
  bool isModelDownloaded(const QString& repoID) const override;
  void deleteModel(const QString& repoID) override;

 signals:
  void isLoadingChanged();
  void progressChanged();
  void progressMessageChanged();
  void errorChanged();
  void contextHintWordsChanged();
  void refinementOptionsChanged();
  void loadedModelIDChanged();
  void pipelineChanged();

 private:
  void setLoadedModelID(std::optional<QString> value);
  void setPipeline(std::shared_ptr<const QwenRecognizer> value);

  QwenASRBackend backend_;
  QStringList _contextHintWords;
  std::optional<LLMRefinementOptions> _refinementOptions;
  std::optional<QString> _loadedModelID;
  std::shared_ptr<const QwenRecognizer> _pipeline;
};

// The context text the recogniser is given: the user's prompt template, the language, up to
// 100 distinct hint words and the instructions the options ask for, one per line.
QString buildASRContextPrompt(const QStringList& hintWords, const QString& language,
                              const std::optional<LLMRefinementOptions>& options);

// Turns mojibake (UTF-8 shown byte by byte through the tokenizer's symbol table or as Latin-1)
// back into the text it encodes. Correctly decoded text comes out unchanged: a run of such
// characters is decoded only when it shows signs no real word has and its bytes are
// well-formed UTF-8 of printable text.
QString repairByteLevelText(const QString& text);

}  // namespace parlwise
