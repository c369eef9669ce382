#pragma once
// The speech-recognition service of the own models: it owns one engine per own engine case,
// knows which is active, hands the dictation's context to the Qwen engine, transcribes
// through the active engine, and downloads, checks and deletes speech models. Main thread.
#include <QCoro/QCoroTask>
#include "models/ModelDownloadRun.h"
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "asr/TranscriptionEngine.h"
#include "foundation/CodedError.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/Modes.h"
#include "foundation/LLMRefinementOptions.h"

namespace parlwise {

class QwenASREngine;
struct EngineRow;

enum class ASRBenchmarkErrorCode { modelNotLoaded, moduleNotAvailable, loadSuperseded };

class ASRBenchmarkError : public CodedError<ASRBenchmarkErrorCode> {
 public:
  // "<name> model is not loaded." / "<name> module is not available in this build." /
  // "The load of <name> was replaced by a newer choice."
  ASRBenchmarkError(Code code, const QString& name);
};

struct BenchmarkResult {
  QString text;
  double processingTime = 0;
  QString modelName;
};

class ASRBenchmarkService : public QObject {
  Q_OBJECT
 public:
  // An engine per case; a case without one is not part of this build and fails its load.
  using Engines = std::map<ASREngine, std::shared_ptr<TranscriptionEngine>>;
  static Engines standardEngines();

  explicit ASRBenchmarkService(QObject* parent = nullptr);
  explicit ASRBenchmarkService(Engines engines, QObject* parent = nullptr);
  ~ASRBenchmarkService() override;

  // Null for an engine this build lacks.
  TranscriptionEngine* engine(ASREngine engine) const;
  QwenASREngine* qwenEngine() const;

  std::optional<ASREngine> activeEngine() const { return activeEngine_; }
  // Set by whoever loaded the engine's model, after the load succeeded.
  void setActiveEngine(std::optional<ASREngine> engine);
  // Label of the active engine's loaded model; "" without one.
  QString activeModelLabel() const;

  // What every owner of a load does: unload all, load the engine's model, make it active.
  // Throws ASRBenchmarkError(moduleNotAvailable) for an engine this build lacks, else the
  // engine's own error; either way no engine is active afterwards.
  // Several parts of the application react to one choice, so loads are one at a time: a
  // request for the model already active returns at once, one for the model being loaded
  // waits for that load, and any other waits for the running load and then replaces it. A
  // load that a newer request or an unload overtook leaves nothing active and throws
  // ASRBenchmarkError(loadSuperseded).
  QCoro::Task<> loadEngine(ASREngine engine, QString modelID);

  void unloadQwen();
  void unloadCohere();
  void unloadQwenCoreML();
  // All engines in turn, then no active engine.
  void unloadAll();

  const QStringList& promptHintWords() const { return promptHintWords_; }
  // Always passed on to the Qwen engine; observers hear only of a change.
  void setPromptHintWords(const QStringList& words);
  const std::optional<LLMRefinementOptions>& refinementOptions() const { return refinementOptions_; }
  void setRefinementOptions(const std::optional<LLMRefinementOptions>& options);
  const std::optional<BenchmarkResult>& qwenResult() const { return qwenResult_; }

  // Throws ASRBenchmarkError(modelNotLoaded, "ASR") without an active engine; else the
  // engine's text or failure, unchanged.
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language);

  // Downloads: returns after the checks; progress and problems go to the identifier's task.
  void downloadModel(const QString& modelID);
  bool isModelDownloaded(const QString& modelID) const;
  // Throws the file system's error; an identifier in no catalog does nothing.
  void deleteModel(const QString& modelID);
  // Null until the identifier is first downloaded.
  ModelDownloadTask* downloadTask(const QString& modelID) const;
  QStringList downloadTaskIDs() const;

 signals:
  void activeEngineChanged();
  void promptHintWordsChanged();
  void refinementOptionsChanged();
  void qwenResultChanged();
  void downloadTasksChanged();
  void engineLoadEnded();

 private:
  struct PendingLoad;
  void unloadEngine(ASREngine engine);
  void unloadEngines();
  // A load still on its way no longer counts.
  void supersedePendingLoad();
  SpeechModelStore* store(const EngineRow& row) const;
  ModelDownloadTask& taskFor(const QString& modelID);
  static QCoro::Task<> runDownload(QPointer<ASRBenchmarkService> self, QString modelID, QString sizeText,
                                   qint64 startedMs);

  Engines engines_;
  ModelDownloadTasks downloadTasks_;
  std::optional<ASREngine> activeEngine_;
  std::shared_ptr<PendingLoad> pendingLoad_;
  uint64_t loadGeneration_ = 0;
  std::optional<BenchmarkResult> qwenResult_;
  QStringList promptHintWords_;
  std::optional<LLMRefinementOptions> refinementOptions_;
};

}  // namespace parlwise
