#pragma once
// One GGUF language model run through llama.cpp: loading (with the file's download), one
// inference at a time with later requests queued in arrival order, unloads deferred until the
// running inference ends, and the figures of every run. Main thread only; the decoding loops
// run on the shared pool while the main thread awaits them.
#include "foundation/async/Clock.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "refinement/llamacpp/LlamaCppDecoding.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QObject>

#include <coroutine>
#include <deque>
#include <functional>
#include <optional>

namespace parlwise {

Q_DECLARE_LOGGING_CATEGORY(lcLlamaCppEngine)

// Figures of the last run, read by the language-model service after each one.
struct LlamaCppRunMetrics {
  double lastProcessingTime = 0;  // seconds, refinements only
  double lastPhasePromptBuildMs = 0;
  double lastPhaseSessionCreateMs = 0;
  double lastPhaseFirstTokenMs = 0;
  double lastPhaseStreamLoopMs = 0;
  double lastPhasePostProcessMs = 0;
  int64_t lastPromptTokens = 0;
  int64_t lastGenerationTokens = 0;
  double lastPromptTokensPerSec = 0;
  double lastGenerateTokensPerSec = 0;
  QString lastStopReason;
  double lastDecodeCpuPeakPercent = 0;
  double lastDecodeCpuAvgPercent = 0;
  double lastDecodeResidentMemoryDeltaMB = 0;
  double lastResidentMemoryMB = 0;
  double lastLlamaPerfPrefillMs = 0;
  double lastLlamaPerfDecodeMs = 0;
  double lastLlamaPerfPrefillTokenPerSec = 0;
  double lastLlamaPerfDecodeTokenPerSec = 0;
};

class LlamaCppEngine final : public QObject, public TextRefinementProvider, public LlamaCppCatalog {
  Q_OBJECT
  Q_PROPERTY(QString loadedModelID READ loadedModelIDText NOTIFY loadedModelIDChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingProgressChanged)
  Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

 public:
  static constexpr int kDraftTokensPerRound = 4;

  explicit LlamaCppEngine(Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~LlamaCppEngine() override;

  const std::optional<QString>& loadedModelID() const { return _loadedModelID; }
  QString loadedModelIDText() const { return _loadedModelID.value_or(QString()); }
  bool isLoading() const { return _isLoading; }
  double loadingProgress() const { return _loadingProgress; }
  double downloadSpeed() const { return _downloadSpeed; }
  const std::optional<QString>& error() const { return _error; }
  QString errorText() const { return _error.value_or(QString()); }
  const LlamaCppRunMetrics& metrics() const { return _metrics; }

  QCoro::Task<> load(QString modelID);
  // True when deferred: then `completion` runs after the running inference has ended and the
  // handles are freed. False: the handles are freed already and `completion` is dropped.
  bool unload(std::function<void()> completion = {});
  bool isSpeculativeDecodingActive() const;

  // The ChatML prompt for the loaded model.
  QString buildChatPrompt(const QString& system, const QString& user) const {
    return LlamaCppCatalog::buildChatPrompt(system, user, _loadedModelID);
  }

  // Never throws: none when no model is loaded, generation fails or the answer is empty.
  QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) override;
  // The refined text, or the input when no model is loaded or the answer fails the output
  // check. `onPartial` gets each new piece on the decoding thread.
  QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language, LLMRefinementOptions options,
                              std::function<void(const QString&)> onPartial);

  // TextRefinementProvider
  bool isAvailable() const override { return ctxPtr_ && !unloadRequestedAfterInference_; }
  QString providerName() const override { return QStringLiteral("llama.cpp"); }
  QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language,
                              LLMRefinementOptions options) override;
  QCoro::Task<QString> refineStreaming(QString text, QStringList hintWords, QString language,
                                       LLMRefinementOptions options,
                                       std::function<void(const QString& chunk)> onPartial) override;

 signals:
  void loadedModelIDChanged();
  void isLoadingChanged();
  void loadingProgressChanged();
  void downloadSpeedChanged();
  void errorChanged();
  void metricsChanged();

 private:
  struct InferenceWaiter {
    std::coroutine_handle<> continuation;
  };
  struct WaitForTurn;

  QCoro::Task<> beginInference();
  void endInference();
  void freeNow();
  void carryOutPendingUnload();
  QCoro::Task<std::string> runInference(QString systemPrompt, QString userPrompt, int maxTokens,
                                        std::optional<Clock::TimePoint> refineStart, double promptBuildSeconds,
                                        PartialOutputCallback onPartial);
  void recordPerformance(long cpuSamples);
  QCoro::Task<QString> ensureModelFile(const LlamaCppModelInfo& row, bool draft);
  QCoro::Task<> loadDraft();

  void setLoadedModelID(std::optional<QString> v);
  void setIsLoading(bool v);
  void setLoadingProgress(double v);
  void setDownloadSpeed(double v);
  void setError(std::optional<QString> v);

  Clock& clock_;
  std::optional<QString> _loadedModelID;
  bool _isLoading = false;
  double _loadingProgress = 0;
  double _downloadSpeed = 0;
  std::optional<QString> _error;
  LlamaCppRunMetrics _metrics;

  llama_model* modelPtr_ = nullptr;
  llama_context* ctxPtr_ = nullptr;
  llama_sampler* samplerPtr_ = nullptr;
  int activeInferenceCount_ = 0;
  std::deque<InferenceWaiter> inferenceWaiters_;
  bool unloadRequestedAfterInference_ = false;
  std::function<void()> deferredUnloadCompletion_;
  llama_model* draftModelPtr_ = nullptr;
  llama_context* draftCtxPtr_ = nullptr;
  llama_sampler* draftSamplerPtr_ = nullptr;
};

}  // namespace parlwise
