#pragma once
// The one language-model service: which refinement model is loaded, its load and unload, the
// idle unload of llama.cpp models with their background reload, the refinement and chat
// paths, and the catalog questions about stored identifiers and cache folders. Main thread only.
#include "foundation/async/Cancellation.h"
#include "foundation/CodedError.h"
#include "foundation/async/Clock.h"
#include "foundation/async/IdleUnload.h"
#include "refinement/LanguageModelEngine.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/UserActivityReceiver.h"

#include <QCoro/QCoroTask>
#include "models/ModelDownloadRun.h"
#include <QObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlwise {

class AnalyticsService;
class LlamaCppEngine;
class ModelDownloadTask;

enum class LLMServiceErrorCode { invalidModelID, deleteFailed };

class LLMServiceError : public CodedError<LLMServiceErrorCode> {
 public:
  explicit LLMServiceError(Code code, const QString& detail = {});
};

enum class LLMEngineKind { mlx, llamaCpp, foundationModels };

using LLMServiceMetrics = LanguageModelRunMetrics;

class LLMService : public QObject, public TextRefinementProvider, public UserActivityReceiver {
  Q_OBJECT
  Q_PROPERTY(QString loadedModelID READ loadedModelIDText NOTIFY loadedModelIDChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingProgressChanged)
  Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(float memoryBeforeLoad READ memoryBeforeLoad NOTIFY memoryBeforeLoadChanged)
  Q_PROPERTY(float memoryAfterLoad READ memoryAfterLoad NOTIFY memoryAfterLoadChanged)
  Q_PROPERTY(quint64 gpuActiveMemory READ gpuActiveMemory NOTIFY gpuActiveMemoryChanged)
  Q_PROPERTY(quint64 gpuPeakMemory READ gpuPeakMemory NOTIFY gpuPeakMemoryChanged)
  Q_PROPERTY(bool userActive READ userActive NOTIFY userActiveChanged)

 public:
  static constexpr std::chrono::seconds kIdleUnloadDelay{60};

  explicit LLMService(Clock& clock = Clock::system(), AnalyticsService* analytics = nullptr,
                      QObject* parent = nullptr);
  ~LLMService() override;

  const std::optional<QString>& loadedModelID() const { return loadedModelID_; }
  QString loadedModelIDText() const { return loadedModelID_.value_or(QString()); }
  bool isLoading() const { return isLoading_; }
  double loadingProgress() const { return loadingProgress_; }
  double downloadSpeed() const { return downloadSpeed_; }
  // Localized description of the last failed load.
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  // Resident memory of the process in MB just before / after the last load.
  float memoryBeforeLoad() const { return memoryBeforeLoad_; }
  float memoryAfterLoad() const { return memoryAfterLoad_; }
  quint64 gpuActiveMemory() const { return gpuActiveMemory_; }
  quint64 gpuPeakMemory() const { return gpuPeakMemory_; }
  const LLMServiceMetrics& metrics() const { return metrics_; }
  // The loaded model's engine: llama.cpp for "llamacpp/" identifiers, the converted-checkpoint
  // engine for hub repositories. Null while none is loaded (also after an idle unload).
  const std::shared_ptr<LanguageModelEngine>& engine() const { return engine_; }
  std::shared_ptr<LlamaCppEngine> llamaCppEngine() const;
  bool hasIdleUnloadPending() const { return idleUnload_.isPending(); }
  bool hasBackgroundReloadInFlight() const { return reloads_.inFlight(); }
  std::optional<int64_t> inFlightReloadGeneration() const { return reloads_.inFlightGeneration(); }
  // Bumped by every explicit load and every unload that invalidates a background reload.
  int64_t reloadGeneration() const { return reloads_.generation(); }
  bool userActive() const { return idleUnload_.userActive(); }

  // A stored identifier of a retired model becomes the default refiner; others stay.
  static QString migrateModelID(const QString& modelID);
  // <caches>/models/<owner>/<name>. Identifiers come from settings, so only an owner/name pair
  // of hub characters is a folder; anything else (a path, "..", more segments) has none.
  static std::optional<QString> modelCacheDirectory(const QString& modelID);
  // A GGUF row's file checks out, or a hub checkpoint's folder holds a finished download.
  static bool isModelDownloaded(const QString& modelID);
  // The folder's download record, or for a folder without one (an earlier version's) its
  // configuration, the tokenizer the conversion reads and weights whose headers fit their files.
  static bool isMlxCheckpointDownloaded(const QString& folder);
  // The files fetched for an MLX model, in order.
  static const QStringList& mlxModelFilePatterns();

  // --- downloads and the cache (models settings) ---
  // Starts the identifier's download unless one runs; progress and outcome go to its task.
  void downloadModel(const QString& modelID);
  ModelDownloadTask* downloadTask(const QString& modelID) const;
  QStringList downloadTaskIDs() const;
  // What the model occupies: a GGUF row's file in its repository folder, else the cache folder;
  // none for an identifier that names no place inside the models cache.
  static std::optional<QString> modelStoragePath(const QString& modelID);
  // Bytes of the model's own files; 0 when nothing is there.
  static quint64 storedBytes(const QString& modelID);
  // Catalog rows (available, then archived) whose files hold bytes, with that size.
  static QList<QPair<QString, quint64>> cachedModels();
  // Removes the model's files (a GGUF file, and its repository folder once empty; else the whole
  // folder), never anything outside the models cache; throws LLMServiceError when the identifier
  // has no place there or the removal fails.
  static void deleteModelCache(const QString& modelID);

  // "apple-intelligence" is the system model while one is installed, else counts as MLX.
  std::optional<LLMEngineKind> activeEngineKind() const;

  // Throws what the engine's load throws, or CancellationError when a background reload
  // turned stale; `error` holds the description.
  virtual QCoro::Task<> loadModel(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration = {});
  void unloadModel(bool invalidatesBackgroundReload);
  void invalidateBackgroundReload(const QString& reason);
  void scheduleIdleUnload();
  void cancelIdleUnload(const QString& reason);
  // Makes an idle-unloaded llama.cpp model usable again; awaits a background reload in flight.
  QCoro::Task<> ensureModelLoaded();

  // The loaded model's sentence vector of a text (style references); none without a model.
  std::optional<QList<float>> sentenceEmbedding(const QString& text) const;

  // UserActivityReceiver
  void markUserActive() override;
  void markUserInactive() override;

  // TextRefinementProvider
  bool isAvailable() const override { return loadedModelID_.has_value(); }
  QString providerName() const override;
  QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) override;
  QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language,
                              LLMRefinementOptions options) override;
  QCoro::Task<QString> refineStreaming(QString text, QStringList hintWords, QString language,
                                       LLMRefinementOptions options,
                                       std::function<void(const QString& chunk)> onPartial) override;

  QCoro::Task<QString> refineText(QString text, QStringList hintWords, QString language, LLMRefinementOptions options);
  QCoro::Task<QString> refineTextStreaming(QString text, QStringList hintWords, QString language,
                                           LLMRefinementOptions options,
                                           std::function<void(const QString& chunk)> onPartial);
  // One engine's path, also driven directly by the developer benchmarks.
  QCoro::Task<QString> refineWithEngine(std::shared_ptr<LanguageModelEngine> engine, QString text,
                                        QStringList hintWords, QString language, LLMRefinementOptions options);

 signals:
  void loadedModelIDChanged();
  void isLoadingChanged();
  void loadingProgressChanged();
  void downloadSpeedChanged();
  void errorChanged();
  void memoryBeforeLoadChanged();
  void memoryAfterLoadChanged();
  void gpuActiveMemoryChanged();
  void gpuPeakMemoryChanged();
  void userActiveChanged();
  void metricsChanged();
  void llamaCppEngineChanged();
  void downloadTasksChanged();

 protected:
  void setLoadedModelID(const std::optional<QString>& id);
  void setIsLoading(bool loading);
  void setError(const std::optional<QString>& error);
  void setMemoryBeforeLoad(float mb);
  void setMemoryAfterLoad(float mb);

 private:
  QCoro::Task<> runLoad(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration,
                        CancellationToken cancellation);
  QCoro::Task<> loadEngine(QString modelID, std::optional<int64_t> reloadGeneration, CancellationToken cancellation);
  std::shared_ptr<LanguageModelEngine> makeEngine(const QString& modelID);
  QCoro::Task<> runBackgroundReload(std::shared_ptr<BackgroundReloads::Reload> reload, QString modelID,
                                    int64_t generation);
  // A stale load still owns `isLoading` when no newer load runs that will reset it.
  bool isOnlyLoad() const { return runningLoads_ == 1; }
  void finishLlamaCppUnload(const std::shared_ptr<LanguageModelEngine>& engine, const QString& reason);
  void releaseModelMemory();
  void performIdleUnload();
  void completeIdleUnload(const std::shared_ptr<LanguageModelEngine>& engine, const QString& modelID, float memoryBefore,
                          Clock::TimePoint startTime);
  QCoro::Task<QString> runRefinement(std::shared_ptr<LanguageModelEngine> engine, QString text,
                                     QStringList hintWords, QString language, LLMRefinementOptions options,
                                     std::function<void(const QString&)> onPartial, bool streaming);
  void recordMetrics(const LanguageModelRunMetrics& metrics);
  ModelDownloadTask& taskFor(const QString& modelID);
  QCoro::Task<> runModelDownload(QString modelID, QString diskSize, Clock::TimePoint startTime);
  void updateDownloadProgress(const QString& modelID, double fraction, std::optional<double> speed);
  void logRefinementOptionsUsed(const LLMRefinementOptions& options);
  AnalyticsService& analytics() const;

  void setLoadingProgress(double progress);
  void setDownloadSpeed(double speed);
  void setGpuMemory(quint64 active, quint64 peak);
  void setUserActive(bool active);
  void setEngine(std::shared_ptr<LanguageModelEngine> engine);

  Clock& clock_;
  AnalyticsService* analytics_;
  std::optional<QString> loadedModelID_;
  bool isLoading_ = false;
  double loadingProgress_ = 0;
  double downloadSpeed_ = 0;
  std::optional<QString> error_;
  float memoryBeforeLoad_ = 0;
  float memoryAfterLoad_ = 0;
  quint64 gpuActiveMemory_ = 0;
  quint64 gpuPeakMemory_ = 0;
  LLMServiceMetrics metrics_;
  std::shared_ptr<LanguageModelEngine> engine_;
  IdleUnloadTimer idleUnload_;
  BackgroundReloads reloads_;
  int runningLoads_ = 0;
  ModelDownloadTasks downloadTasks_;
};

}  // namespace parlwise
