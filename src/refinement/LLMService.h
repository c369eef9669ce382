#pragma once
// The one language-model service: which refinement model is loaded, its load and unload, the
// idle unload of llama.cpp models with their background reload, the refinement and chat
// paths, and the catalog questions about stored identifiers and cache folders. Main thread only.
#include "foundation/async/Cancellation.h"
#include "foundation/CodedError.h"
#include "foundation/async/Clock.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/UserActivityReceiver.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlwise {

class AnalyticsService;
class LlamaCppEngine;

enum class LLMServiceErrorCode { runtimeUnavailable };

class LLMServiceError : public CodedError<LLMServiceErrorCode> {
 public:
  explicit LLMServiceError(Code code);
};

enum class LLMEngineKind { mlx, llamaCpp, foundationModels };

// Figures of the last inference. Times in seconds except the phases (milliseconds).
struct LLMServiceMetrics {
  double lastProcessingTime = 0;
  int64_t lastTokenCount = 0;
  double lastTokensPerSecond = 0;
  int64_t lastPromptTokens = 0;
  int64_t lastGenerationTokens = 0;
  double lastPromptTime = 0;
  double lastGenerateTime = 0;
  double lastPromptTokensPerSec = 0;
  double lastGenerateTokensPerSec = 0;
  QString lastStopReason;
  double lastPhasePromptBuildMs = 0;
  double lastPhaseSessionCreateMs = 0;
  double lastPhaseFirstTokenMs = 0;
  double lastPhaseStreamLoopMs = 0;
  double lastPhasePostProcessMs = 0;

  friend bool operator==(const LLMServiceMetrics&, const LLMServiceMetrics&) = default;
};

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
  const std::shared_ptr<LlamaCppEngine>& llamaCppEngine() const { return llamaCppEngine_; }
  bool hasIdleUnloadPending() const { return idleUnloadTask_.has_value(); }
  bool hasBackgroundReloadInFlight() const { return inFlightReload_ != nullptr; }
  std::optional<int64_t> inFlightReloadGeneration() const { return inFlightReloadGeneration_; }
  // Bumped by every explicit load and every unload that invalidates a background reload.
  int64_t reloadGeneration() const { return reloadGeneration_; }
  bool userActive() const { return userActive_; }

  // A stored identifier of a retired model becomes the default refiner; others stay.
  static QString migrateModelID(const QString& modelID);
  // <caches>/models/<identifier>, the identifier taken as a relative path.
  static QString modelCacheDirectory(const QString& modelID);

  // No system language model on this platform: "apple-intelligence" counts as MLX.
  std::optional<LLMEngineKind> activeEngineKind() const;

  // Throws what the engine's load throws, LLMServiceError for MLX identifiers, or
  // CancellationError when a background reload turned stale; `error` holds the description.
  virtual QCoro::Task<> loadModel(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration = {});
  void unloadModel(bool invalidatesBackgroundReload);
  void invalidateBackgroundReload(const QString& reason);
  void scheduleIdleUnload();
  void cancelIdleUnload(const QString& reason);
  // Makes an idle-unloaded llama.cpp model usable again; awaits a background reload in flight.
  QCoro::Task<> ensureModelLoaded();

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
  // The back-end paths, also driven directly by the developer benchmarks.
  QCoro::Task<QString> refineWithLlamaCpp(std::shared_ptr<LlamaCppEngine> engine, QString text, QStringList hintWords,
                                          QString language, LLMRefinementOptions options);
  QCoro::Task<QString> refineWithMLX(QString text, QStringList hintWords, QString language,
                                     LLMRefinementOptions options);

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

 protected:
  void setLoadedModelID(const std::optional<QString>& id);
  void setIsLoading(bool loading);
  void setError(const std::optional<QString>& error);
  void setMemoryBeforeLoad(float mb);
  void setMemoryAfterLoad(float mb);

 private:
  // The running background reload, awaited by the reload's own watcher and by
  // ensureModelLoaded.
  struct BackgroundReload {
    CancellationToken cancellation;
    bool finished = false;
    std::exception_ptr failure;
    std::vector<std::coroutine_handle<>> waiters;
    void finish(std::exception_ptr failure);
  };
  struct AwaitReload;

  QCoro::Task<> runLoad(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration,
                        CancellationToken cancellation);
  QCoro::Task<> loadLlamaCpp(QString modelID, std::optional<int64_t> reloadGeneration,
                             CancellationToken cancellation);
  QCoro::Task<> runBackgroundReload(std::shared_ptr<BackgroundReload> reload, QString modelID, int64_t generation);
  void clearInFlightReload(int64_t generation);
  // A stale load still owns `isLoading` when no newer load runs that will reset it.
  bool isOnlyLoad() const { return runningLoads_ == 1; }
  void finishLlamaCppUnload(const std::shared_ptr<LlamaCppEngine>& engine, const QString& reason);
  void releaseModelMemory();
  void performIdleUnload();
  void completeIdleUnload(const std::shared_ptr<LlamaCppEngine>& engine, const QString& modelID, float memoryBefore,
                          Clock::TimePoint startTime);
  QCoro::Task<QString> runLlamaCppRefinement(std::shared_ptr<LlamaCppEngine> engine, QString text,
                                             QStringList hintWords, QString language, LLMRefinementOptions options,
                                             std::function<void(const QString&)> onPartial, bool streaming);
  void copyLlamaCppMetrics(const LlamaCppEngine& engine);
  void logRefinementOptionsUsed(const LLMRefinementOptions& options);
  AnalyticsService& analytics() const;

  void setLoadingProgress(double progress);
  void setDownloadSpeed(double speed);
  void setGpuMemory(quint64 active, quint64 peak);
  void setUserActive(bool active);
  void setLlamaCppEngine(std::shared_ptr<LlamaCppEngine> engine);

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
  std::shared_ptr<LlamaCppEngine> llamaCppEngine_;
  std::optional<TimerHandle> idleUnloadTask_;
  std::shared_ptr<BackgroundReload> inFlightReload_;
  std::optional<int64_t> inFlightReloadGeneration_;
  int64_t reloadGeneration_ = 0;
  bool userActive_ = false;
  int runningLoads_ = 0;
};

}  // namespace parlwise
