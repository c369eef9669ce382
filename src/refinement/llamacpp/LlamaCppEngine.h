#pragma once
// One GGUF language model run through llama.cpp: loading (with the file's download), one
// inference at a time with later requests queued in arrival order, unloads deferred until the
// running inference ends, and the figures of every run. Main thread only; the decoding loops
// run on the shared pool while the main thread awaits them.
#include "foundation/async/Clock.h"
#include "refinement/LanguageModelEngine.h"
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

using LlamaCppRunMetrics = LanguageModelRunMetrics;

class LlamaCppEngine final : public QObject,
                             public TextRefinementProvider,
                             public LanguageModelEngine,
                             public LlamaCppCatalog {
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
  const LlamaCppRunMetrics& metrics() const override { return _metrics; }
  QString analyticsBackend() const override { return QStringLiteral("llamacpp"); }
  std::optional<QList<float>> sentenceEmbedding(const QString& text) override;

  // A catalog row's GGUF, fetched first when missing.
  QCoro::Task<> load(QString modelID) override;
  // A GGUF already on disk, known under `modelID`; prompts follow the file's own chat template.
  QCoro::Task<> loadFile(QString modelID, QString ggufPath);
  // True when deferred: then `completion` runs after the running inference has ended and the
  // handles are freed. False: the handles are freed already and `completion` is dropped.
  bool unload(std::function<void()> completion = {}) override;
  bool isSpeculativeDecodingActive() const;

  // The ChatML prompt of the catalog's models, or the loaded file's own chat template.
  QString buildChatPrompt(const QString& system, const QString& user) const;

  // Never throws: none when no model is loaded, generation fails or the answer is empty.
  QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) override;
  // The refined text, or the input when no model is loaded or the answer fails the output
  // check. `onPartial` gets each new piece on the decoding thread.
  QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language, LLMRefinementOptions options,
                              std::function<void(const QString&)> onPartial) override;

  // One run sampled at `temperature` alone (no top-k), as converted checkpoints are: the raw
  // answer, with the run's figures recorded. Throws what refine throws.
  QCoro::Task<std::string> generate(QString systemPrompt, QString userPrompt, int maxTokens, float temperature,
                                    std::optional<Clock::TimePoint> refineStart = std::nullopt,
                                    double promptBuildSeconds = 0);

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
                                        PartialOutputCallback onPartial, std::optional<float> temperature = {});
  void recordPerformance(long cpuSamples);
  QCoro::Task<QString> ensureModelFile(const LlamaCppModelInfo& row, bool draft);
  QCoro::Task<> openModel(QString modelID, QString path);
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
  bool usesFileChatTemplate_ = false;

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
  // A second context on the same weights, made on the first sentence-vector request.
  llama_context* embeddingCtxPtr_ = nullptr;
};

}  // namespace parlwise
