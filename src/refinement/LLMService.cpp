/*
 * Runs the local refinement model with one engine at a time, created per model ID as a llama.cpp
 * or MLX engine, and publishes loaded ID, loading, error and memory state through setters that
 * signal only on change. Explicit loads and background reloads share runLoad and loadEngine, where
 * a reload generation and a cancellation token decide whether a finished load is still wanted. A
 * llama.cpp engine is unloaded after an idle delay while its ID is kept, and user activity or the
 * next request loads it again. refine and chat first wait for that reload, then run on a held
 * engine pointer and update metrics and the idle timer only if that engine is still current.
 */
#include "refinement/LLMService.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/TextMetrics.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/MlxLanguageModelEngine.h"
#include "refinement/SystemLanguageModel.h"
#include "foundation/ProcessMemory.h"
#include "refinement/llamacpp/LlamaCppEngine.h"

PARLWISE_DEFINE_LOG(lcLLMService, "LLMService")

namespace parlwise {
namespace {

// Replacement for any ID matching a retired prefix in migrateModelID.
const QString kDefaultRefinerID = QStringLiteral("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");

const QStringList& retiredModelIDPrefixes() {
  // Prefix matches: "mlx-community/Qwen3-1" covers every ID that starts with it, not one model
  // alone.
  static const QStringList prefixes = {
      QStringLiteral("mlx-community/Qwen3-0"),       QStringLiteral("mlx-community/Qwen3-1"),
      QStringLiteral("mlx-community/Qwen3-8"),       QStringLiteral("mlx-community/Qwen3-4B-4bit"),
      QStringLiteral("mlx-community/sarashina"),     QStringLiteral("mlx-community/calm3"),
      QStringLiteral("parlwise/refiner-1.7b-v0.1"),
  };
  return prefixes;
}

bool inCatalog(const QString& modelID) { return llmCatalogEntry(modelID) != nullptr; }

// Resident memory in mebibytes: 1073741824 bytes give 1024.
float residentMB() { return static_cast<float>(static_cast<double>(residentMemoryBytes()) / (1024.0 * 1024.0)); }

bool isLlamaCppID(const QString& modelID) { return modelID.startsWith(QLatin1String("llamacpp/")); }

double millisecondsSince(const Clock& clock, Clock::TimePoint start) { return clock.secondsSince(start) * 1000.0; }

// Resumes on the next turn of the main event loop, as a freshly started task would run.
struct NextEventLoopTurn {
  bool await_ready() const noexcept { return false; }
  // The zero-delay timer posts the resume to the application's event loop, so the coroutine
  // continues on the application object's thread.
  void await_suspend(std::coroutine_handle<> h) const { QTimer::singleShot(0, qApp, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

QString describe(const std::exception& e) {
  // Service errors keep their translated description; other exceptions use their what() text.
  if (const auto* service = dynamic_cast<const LLMServiceError*>(&e)) return service->description();
  return QString::fromUtf8(e.what());
}

}  // namespace

namespace {

QString describe(LLMServiceError::Code code, const QString& detail) {
  switch (code) {
    case LLMServiceError::Code::invalidModelID:
      return QCoreApplication::translate("LLMServiceError", "Not a model identifier: %1").arg(detail);
    case LLMServiceError::Code::deleteFailed:
      return QCoreApplication::translate("LLMServiceError", "Could not delete \"%1\"").arg(detail);
  }
  return {};
}

}  // namespace

// The message is built once from code and detail; for example invalidModelID with "x" gives the
// translated "Not a model identifier: x".
LLMServiceError::LLMServiceError(Code code, const QString& detail) : CodedError(code, describe(code, detail)) {}

QString LLMService::migrateModelID(const QString& modelID) {
  // Catalog membership is checked before any prefix, so a catalog model sharing a retired prefix
  // keeps its ID; an unknown ID matching no prefix also passes through unchanged.
  if (modelID.isEmpty() || inCatalog(modelID) || modelID == QLatin1String("apple-intelligence")) return modelID;
  for (const QString& prefix : retiredModelIDPrefixes())
    if (modelID.startsWith(prefix)) return kDefaultRefinerID;
  return modelID;
}


LLMService::LLMService(Clock& clock, AnalyticsService* analytics, QObject* parent)
    : QObject(parent),
      clock_(clock),
      analytics_(analytics),
      idleUnload_(clock, kIdleUnloadDelay, &lcLLMService, QStringLiteral("[LLM-IDLE]")),
      reloads_(&lcLLMService, QStringLiteral("[LLM-IDLE]")) {}

LLMService::~LLMService() = default;

// Falls back to the shared instance when none was injected.
AnalyticsService& LLMService::analytics() const { return analytics_ ? *analytics_ : AnalyticsService::shared(); }

std::optional<LLMEngineKind> LLMService::activeEngineKind() const {
  // Goes by the loaded ID, not by engine_: after an idle unload the ID remains, so a llama.cpp
  // model still reports llamaCpp with no engine present.
  if (!loadedModelID_) return std::nullopt;
  if (isLlamaCppID(*loadedModelID_)) return LLMEngineKind::llamaCpp;
  // The system model is a capability of the machine: there when its file is installed.
  if (*loadedModelID_ == QLatin1String(kSystemLanguageModelID) && SystemLanguageModel::installedModelPath())
    return LLMEngineKind::foundationModels;
  // Any other ID, including the system model ID when its file is not installed, counts as MLX.
  return LLMEngineKind::mlx;
}

// --- loading -------------------------------------------------------------------------------

QCoro::Task<> LLMService::loadModel(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration) {
  co_await runLoad(std::move(modelID), isExplicit, reloadGeneration, CancellationToken());
}

QCoro::Task<> LLMService::runLoad(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration,
                                  CancellationToken cancellation) {
  // An explicit load makes any running background reload stale, so loadEngine drops that reload's
  // result.
  if (isExplicit) invalidateBackgroundReload(QStringLiteral("explicit load"));
  ++runningLoads_;
  // The guard runs when the coroutine frame ends, whether by success, failure or cancellation, and
  // touches the counter only while the service exists.
  const auto countedOut = qScopeGuard([self = QPointer<LLMService>(this)] {
    if (self) --self->runningLoads_;
  });
  setIsLoading(true);
  setLoadingProgress(0);
  setDownloadSpeed(0);
  setError(std::nullopt);
  // Unloads the previous model without invalidating background reloads, so a background reload's
  // own call does not make itself stale.
  unloadModel(false);
  setMemoryBeforeLoad(residentMB());

  co_await loadEngine(std::move(modelID), reloadGeneration, std::move(cancellation));
}

std::shared_ptr<LanguageModelEngine> LLMService::makeEngine(const QString& modelID) {
  // Only the MLX engine receives a progress callback, since it may download files while loading.
  if (isLlamaCppID(modelID)) return std::make_shared<LlamaCppEngine>(clock_);
  QPointer<LLMService> self(this);
  return std::make_shared<MlxLanguageModelEngine>(
      clock_,
      [self](double fraction, std::optional<double> speed) {
        // The engine may outlive the service, so the callback checks the QPointer first.
        if (!self) return;
        self->setLoadingProgress(fraction);
        if (speed) self->setDownloadSpeed(*speed);
      },
      analytics_);
}

QCoro::Task<> LLMService::loadEngine(QString modelID, std::optional<int64_t> reloadGeneration,
                                     CancellationToken cancellation) {
  const bool llamaCpp = isLlamaCppID(modelID);
  std::shared_ptr<LanguageModelEngine> engine;
  QPointer<LLMService> self(this);
  std::exception_ptr failure;
  try {
    engine = makeEngine(modelID);
    auto loading = engine->load(modelID);
    co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  // A service destroyed during the load would leave a loaded engine without an owner, so it is
  // unloaded and the load ends as cancelled.
  if (!self) {
    if (engine) engine->unload();
    throw CancellationError();
  }
  const bool generationsEqual = reloadGeneration && *reloadGeneration == reloads_.generation();
  // A foreground load (no generation) always counts as current; a background one only while its
  // generation still matches and it was not cancelled. Example: a reload started at generation 5
  // that finishes after the generation has moved on is stale.
  const bool current = !reloadGeneration || (generationsEqual && !cancellation.isCancelled());

  if (!failure) {
    if (current) {
      // An overlapping load may have installed its engine meanwhile; the last one wins.
      if (engine_) engine_->unload();
      setEngine(engine);
      setLoadedModelID(modelID);
      setMemoryAfterLoad(residentMB());
      setGpuMemory(0, 0);
      // Only llama.cpp engines start an idle-unload timer; MLX loads end at full progress instead.
      if (llamaCpp) {
        qCInfo(lcLLMService, "LlamaCpp model loaded: %s", qUtf8Printable(modelID));
        scheduleIdleUnload();
      } else {
        setLoadingProgress(1.0);
        qCInfo(lcLLMService, "Model loaded: %s, GPU active: %ld MB", qUtf8Printable(modelID), 0L);
      }
      setIsLoading(false);
      co_return;
    }
    // A stale success still loaded an engine, so it is released and the caller sees a
    // cancellation.
    engine->unload();
    qCInfo(lcLLMService, "[LLM-IDLE] Ignored stale BG reload result: %s", qUtf8Printable(modelID));
    // The loading flag is cleared only when the generation still matches or isOnlyLoad holds;
    // otherwise it is left to another load.
    if (generationsEqual || isOnlyLoad()) setIsLoading(false);
    throw CancellationError();
  }

  try {
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
    // A cancelled load clears the flag when it was foreground, still current by generation, or
    // isOnlyLoad holds.
    if (!reloadGeneration || generationsEqual || isOnlyLoad()) setIsLoading(false);
    throw;
  } catch (const std::exception& e) {
    // A stale background failure is reported as cancellation and sets no error.
    if (!current) {
      qCInfo(lcLLMService, "[LLM-IDLE] Ignored stale BG reload failure: %s", qUtf8Printable(modelID));
      if (isOnlyLoad()) setIsLoading(false);
      throw CancellationError();
    }
    const QString description = describe(e);
    setError(description);
    if (llamaCpp)
      qCCritical(lcLLMService, "Failed to load llama.cpp model %s: %s", qUtf8Printable(modelID),
                 qUtf8Printable(log::redact(description)));
    else
      qCCritical(lcLLMService, "Failed to load model %s: %s", qUtf8Printable(modelID),
                 qUtf8Printable(log::redact(description)));
    setIsLoading(false);
    throw;
  }
}

// --- unloading -----------------------------------------------------------------------------

void LLMService::unloadModel(bool invalidatesBackgroundReload) {
  if (invalidatesBackgroundReload) invalidateBackgroundReload(QStringLiteral("manual unload"));
  cancelIdleUnload(QStringLiteral("manual unload"));
  if (engine_) {
    const std::shared_ptr<LanguageModelEngine> engine = engine_;
    QPointer<LLMService> self(this);
    // The engine may defer the unload while inference runs; cleanup then happens in the callback,
    // which goes through a weak pointer and so skips an engine already destroyed.
    const bool deferred = engine->unload([self, weak = std::weak_ptr<LanguageModelEngine>(engine)] {
      const auto e = weak.lock();
      if (self && e) self->finishLlamaCppUnload(e, QStringLiteral("manual deferred unload"));
    });
    if (deferred)
      qCInfo(lcLLMService, "[LLM] llama.cpp unload deferred; state cleanup waits for active inference");
    else
      finishLlamaCppUnload(engine, QStringLiteral("manual unload"));
  } else {
    releaseModelMemory();
  }
  // The ID is cleared at once, even when the engine's cleanup is deferred.
  setLoadedModelID(std::nullopt);
}

void LLMService::finishLlamaCppUnload(const std::shared_ptr<LanguageModelEngine>& engine, const QString& reason) {
  // A deferred unload can finish after a newer engine was installed; that engine is left in place.
  if (engine_ != engine) {
    qCInfo(lcLLMService, "[LLM] llama.cpp unload completed for stale engine (%s)", qUtf8Printable(reason));
    return;
  }
  setEngine(nullptr);
  releaseModelMemory();
}

// Converted MLX models run in llama.cpp too: no separate buffer cache to clear.
void LLMService::releaseModelMemory() {
  setGpuMemory(0, 0);
  setMemoryAfterLoad(0);
}

void LLMService::invalidateBackgroundReload(const QString& reason) { reloads_.invalidate(reason); }

// --- idle unload ---------------------------------------------------------------------------

void LLMService::scheduleIdleUnload() {
  // Only llama.cpp models are unloaded when idle.
  if (activeEngineKind() != LLMEngineKind::llamaCpp) return;
  QPointer<LLMService> self(this);
  idleUnload_.schedule([self] {
    if (self) self->performIdleUnload();
  });
}

void LLMService::cancelIdleUnload(const QString& reason) { idleUnload_.cancel(reason); }

void LLMService::performIdleUnload() {
  // Tells the timer it fired before any early return below.
  idleUnload_.fired();
  if (activeEngineKind() != LLMEngineKind::llamaCpp || !engine_) return;
  const QString name = loadedModelID_.value_or(QStringLiteral("unknown"));
  const float memoryBefore = residentMB();
  const Clock::TimePoint start = clock_.now();

  const std::shared_ptr<LanguageModelEngine> engine = engine_;
  QPointer<LLMService> self(this);
  const bool deferred =
      engine->unload([self, weak = std::weak_ptr<LanguageModelEngine>(engine), name, memoryBefore, start] {
        const auto e = weak.lock();
        if (self && e) self->completeIdleUnload(e, name, memoryBefore, start);
      });
  if (deferred)
    qCInfo(lcLLMService, "[LLM-IDLE] Unload deferred until active inference finishes: %s", qUtf8Printable(name));
  else
    completeIdleUnload(engine, name, memoryBefore, start);
}

void LLMService::completeIdleUnload(const std::shared_ptr<LanguageModelEngine>& engine, const QString& modelID,
                                    float memoryBefore, Clock::TimePoint startTime) {
  // A newer engine may have been installed while the unload was deferred; its state is left alone.
  if (!engine_ || engine_ != engine) {
    qCInfo(lcLLMService, "[LLM-IDLE] Deferred unload completed for stale engine: %s", qUtf8Printable(modelID));
    return;
  }
  // The identifier stays, so the next recording can reload the model.
  finishLlamaCppUnload(engine, QStringLiteral("idle unload"));
  const float memoryAfter = residentMB();
  qCInfo(lcLLMService, "[LLM-IDLE] Unload done: %s in %.*fms, mem %.*fMB → %.*fMB (Δ -%.*fMB)",
         qUtf8Printable(modelID), 1, millisecondsSince(clock_, startTime), 1, double(memoryBefore), 1,
         double(memoryAfter), 1, double(memoryBefore - memoryAfter));
}

// --- user activity and reloads -------------------------------------------------------------

void LLMService::markUserActive() {
  setUserActive(true);
  cancelIdleUnload(QStringLiteral("user activity"));
  // A reload starts only when the engine was unloaded, the kept ID is a llama.cpp model and no
  // reload is already running.
  if (engine_ || !loadedModelID_ || !isLlamaCppID(*loadedModelID_) || reloads_.inFlight()) return;

  // The generation is read before begin, so loadEngine can tell whether an explicit load or unload
  // happened while this reload ran.
  const int64_t generation = reloads_.generation();
  const QString modelID = *loadedModelID_;
  qCInfo(lcLLMService, "[LLM-IDLE] BG reload starting: %s", qUtf8Printable(modelID));
  // Registered before the reload starts: a load that fails at once must still find its slot.
  runBackgroundReload(reloads_.begin(), modelID, generation);
}

QCoro::Task<> LLMService::runBackgroundReload(std::shared_ptr<BackgroundReloads::Reload> reload, QString modelID,
                                              int64_t generation) {
  QPointer<LLMService> self(this);
  // Yields once, so markUserActive returns before loading begins.
  co_await NextEventLoopTurn{};
  if (!self) {
    // Awaiters of this reload are still woken, with a cancellation.
    reload->finish(std::make_exception_ptr(CancellationError()));
    co_return;
  }
  const Clock::TimePoint start = clock_.now();
  std::exception_ptr failure;
  try {
    // Cancellation is checked before and after the load, so an invalidated reload never reports
    // success.
    reload->cancellation.throwIfCancelled();
    co_await runLoad(modelID, false, generation, reload->cancellation);
    reload->cancellation.throwIfCancelled();
    if (!self) throw CancellationError();
    if (generation != reloads_.generation()) {
      qCInfo(lcLLMService, "[LLM-IDLE] BG reload finished stale, ignoring log: %s", qUtf8Printable(modelID));
      throw CancellationError();
    }
    qCInfo(lcLLMService, "[LLM-IDLE] BG reload done in %.*fms", 1, millisecondsSince(clock_, start));
  } catch (...) {
    failure = std::current_exception();
  }
  // The slot is cleared only for this generation, and finish runs in every case so awaiters
  // resume.
  if (self) reloads_.clear(generation);
  reload->finish(failure);
}

void LLMService::markUserInactive() {
  // Only a change from active to inactive schedules an unload; repeated calls do nothing.
  if (!idleUnload_.userActive()) return;
  setUserActive(false);
  qCInfo(lcLLMService, "[LLM-IDLE] User inactive");
  scheduleIdleUnload();
}

QCoro::Task<> LLMService::ensureModelLoaded() {
  // A running reload is awaited instead of starting a second load; callers check engine_
  // themselves afterwards.
  if (reloads_.inFlight()) {
    qCInfo(lcLLMService, "[LLM-IDLE] Awaiting in-flight background reload");
    // A named awaiter: GCC 12 destroys a temporary one holding a shared_ptr twice.
    BackgroundReloads::Awaiter reload = reloads_.awaitCurrent();
    co_await reload;
    co_return;
  }
  // Nothing to do when an engine is present, no model was loaded, or the loaded model is not
  // llama.cpp.
  if (engine_ || !loadedModelID_ || !isLlamaCppID(*loadedModelID_)) co_return;

  const QString modelID = *loadedModelID_;
  const Clock::TimePoint start = clock_.now();
  qCInfo(lcLLMService, "[LLM-IDLE] Synchronous reload triggered: %s", qUtf8Printable(modelID));
  try {
    // Loads as explicit, so any background reload is invalidated and this one wins.
    co_await loadModel(modelID, true, std::nullopt);
  } catch (const std::exception& e) {
    qCCritical(lcLLMService, "[LLM-IDLE] Reload failed: %s", qUtf8Printable(log::redact(describe(e))));
    // Logged and rethrown: refineText and refineTextStreaming pass it to their caller, while chat
    // turns it into no answer.
    throw;
  }
  qCInfo(lcLLMService, "[LLM-IDLE] Reload done in %.*fms", 1, millisecondsSince(clock_, start));
}

// --- refinement and chat -------------------------------------------------------------------

QString LLMService::providerName() const {
  // With no model loaded the name is the MLX one.
  switch (activeEngineKind().value_or(LLMEngineKind::mlx)) {
    case LLMEngineKind::llamaCpp:
      return QStringLiteral("llama.cpp");
    case LLMEngineKind::foundationModels:
      return QStringLiteral("Foundation Models");
    case LLMEngineKind::mlx:
      break;
  }
  return QStringLiteral("MLX LLM");
}

QCoro::Task<QString> LLMService::refine(QString text, QStringList hintWords, QString language,
                                        LLMRefinementOptions options) {
  co_return co_await refineText(std::move(text), std::move(hintWords), std::move(language), std::move(options));
}

QCoro::Task<QString> LLMService::refineStreaming(QString text, QStringList hintWords, QString language,
                                                 LLMRefinementOptions options,
                                                 std::function<void(const QString& chunk)> onPartial) {
  co_return co_await refineTextStreaming(std::move(text), std::move(hintWords), std::move(language),
                                         std::move(options), std::move(onPartial));
}

QCoro::Task<QString> LLMService::refineText(QString text, QStringList hintWords, QString language,
                                            LLMRefinementOptions options) {
  // The idle timer is stopped before the await, so the model cannot be unloaded between reload and
  // refinement.
  cancelIdleUnload(QStringLiteral("refineText started"));
  co_await ensureModelLoaded();
  // Without a loaded engine the text comes back as it is.
  if (!engine_) co_return text;
  co_return co_await runRefinement(engine_, std::move(text), std::move(hintWords), std::move(language),
                                   std::move(options), {}, false);
}

QCoro::Task<QString> LLMService::refineTextStreaming(QString text, QStringList hintWords, QString language,
                                                     LLMRefinementOptions options,
                                                     std::function<void(const QString& chunk)> onPartial) {
  cancelIdleUnload(QStringLiteral("refineTextStreaming started"));
  co_await ensureModelLoaded();
  // The streaming callback still receives the unchanged text once.
  if (!engine_) {
    if (onPartial) onPartial(text);
    co_return text;
  }
  co_return co_await runRefinement(engine_, std::move(text), std::move(hintWords), std::move(language),
                                   std::move(options), std::move(onPartial), true);
}

// Runs on an engine the caller supplies; metrics and idle-timer updates still apply only when it
// is the current engine.
QCoro::Task<QString> LLMService::refineWithEngine(std::shared_ptr<LanguageModelEngine> engine, QString text,
                                                  QStringList hintWords, QString language,
                                                  LLMRefinementOptions options) {
  co_return co_await runRefinement(std::move(engine), std::move(text), std::move(hintWords), std::move(language),
                                   std::move(options), {}, false);
}

QCoro::Task<QString> LLMService::runRefinement(std::shared_ptr<LanguageModelEngine> engine, QString text,
                                               QStringList hintWords, QString language, LLMRefinementOptions options,
                                               std::function<void(const QString&)> onPartial, bool streaming) {
  // The ID is taken before the await; comparing it with the current ID afterwards detects a model
  // swapped meanwhile.
  const QString modelID = loadedModelID_.value_or(QString());
  QPointer<LLMService> self(this);
  // The engine is held here, so a model unloaded meanwhile finishes this request on its own handles.
  const QString refined = co_await engine->refine(text, hintWords, language, options, std::move(onPartial));
  if (!self) co_return refined;

  // Metrics and a new idle timer apply only to the engine and model still loaded; the analytics
  // below are logged either way.
  if (engine_ == engine && loadedModelID_ && *loadedModelID_ == modelID) {
    recordMetrics(engine->metrics());
    scheduleIdleUnload();
  } else if (streaming) {
    qCInfo(lcLLMService, "[LLM] Skipped stale llama.cpp metrics/idle update (streaming)");
  } else {
    qCInfo(lcLLMService, "[LLM] Skipped stale llama.cpp metrics/idle update");
  }

  // The engine itself hands back the input when its output check rejects.
  const LanguageModelRunMetrics& m = engine->metrics();
  AnalyticsService::LLMRefinementMetrics event;
  event.backend = streaming ? engine->analyticsBackend() + QStringLiteral("_streaming") : engine->analyticsBackend();
  event.modelID = modelID;
  event.promptTokens = m.lastPromptTokens;
  event.outputTokens = m.lastGenerationTokens;
  event.outputChars = characterCount(refined);
  event.prefillMs = m.lastLlamaPerfPrefillMs;
  event.decodeMs = m.lastLlamaPerfDecodeMs;
  event.prefillTokensPerSec = m.lastLlamaPerfPrefillTokenPerSec;
  event.decodeTokensPerSec = m.lastLlamaPerfDecodeTokenPerSec;
  event.cpuPeakPercent = m.lastDecodeCpuPeakPercent;
  event.residentMemoryMB = m.lastResidentMemoryMB;
  // Output equal to the input counts as fallback, including an answer that left the text unchanged
  // on purpose.
  event.validatorOutcome = refined == text ? QStringLiteral("fallback") : QStringLiteral("valid");
  analytics().logLLMRefinementCompleted(event);
  logRefinementOptionsUsed(options);
  co_return refined;
}

void LLMService::recordMetrics(const LanguageModelRunMetrics& m) {
  // The signal fires only when the metrics changed; the phase log is written every time.
  if (m != metrics_) {
    metrics_ = m;
    emit metricsChanged();
  }
  qCInfo(lcLLMService, "[llama.cpp] Phase: firstToken=%.*fms, streamLoop=%.*fms, decode=%.*f tok/s, tokens=%ld, stop=%s",
         1, m.lastPhaseFirstTokenMs, 1, m.lastPhaseStreamLoopMs, 1, m.lastGenerateTokensPerSec,
         long(m.lastGenerationTokens), qUtf8Printable(m.lastStopReason));
}

void LLMService::logRefinementOptionsUsed(const LLMRefinementOptions& options) {
  AnalyticsService& events = analytics();
  if (options.convertToKeigo) events.logRefinementOptionUsed(QStringLiteral("keigo"));
  if (options.removeFillers) events.logRefinementOptionUsed(QStringLiteral("filler_remove"));
  if (options.compressText) events.logRefinementOptionUsed(QStringLiteral("compress"));
  if (options.translateToLanguage && !options.translateToLanguage->isEmpty())
    events.logRefinementOptionUsed(QStringLiteral("translate_") + *options.translateToLanguage);
  if (options.hasCustomPrompt()) events.logRefinementOptionUsed(QStringLiteral("custom_prompt"));
  if (options.hasStyleContext()) events.logRefinementOptionUsed(QStringLiteral("style_context"));
}

QCoro::Task<std::optional<QString>> LLMService::chat(QString systemPrompt, QString userPrompt, int maxTokens) {
  cancelIdleUnload(QStringLiteral("chat started"));
  bool reloaded = true;
  try {
    co_await ensureModelLoaded();
  } catch (const std::exception& e) {
    qCCritical(lcLLMService, "[LLM-IDLE] Chat reload failed: %s", qUtf8Printable(log::redact(describe(e))));
    reloaded = false;
  }
  // A failed reload ends the chat with no answer instead of an exception.
  if (!reloaded) co_return std::nullopt;

  if (!engine_) co_return std::nullopt;
  // Engine and ID are copied so the side effects below can check they are still current after the
  // await.
  const std::shared_ptr<LanguageModelEngine> engine = engine_;
  const std::optional<QString> modelID = loadedModelID_;
  QPointer<LLMService> self(this);
  std::optional<QString> answer = co_await engine->chat(std::move(systemPrompt), std::move(userPrompt), maxTokens);
  if (!self) co_return answer;
  if (engine_ == engine && loadedModelID_ == modelID)
    scheduleIdleUnload();
  else
    qCInfo(lcLLMService, "[LLM] Skipped stale llama.cpp chat completion side effects");
  co_return answer;
}

// --- observable properties -----------------------------------------------------------------

void LLMService::setLoadedModelID(const std::optional<QString>& id) {
  // This and the setters below emit their signal only when the value actually changes.
  if (loadedModelID_ == id) return;
  loadedModelID_ = id;
  emit loadedModelIDChanged();
}

void LLMService::setIsLoading(bool loading) {
  if (isLoading_ == loading) return;
  isLoading_ = loading;
  emit isLoadingChanged();
}

void LLMService::setError(const std::optional<QString>& error) {
  if (error_ == error) return;
  error_ = error;
  emit errorChanged();
}

void LLMService::setMemoryBeforeLoad(float mb) {
  if (memoryBeforeLoad_ == mb) return;
  memoryBeforeLoad_ = mb;
  emit memoryBeforeLoadChanged();
}

void LLMService::setMemoryAfterLoad(float mb) {
  if (memoryAfterLoad_ == mb) return;
  memoryAfterLoad_ = mb;
  emit memoryAfterLoadChanged();
}


void LLMService::setLoadingProgress(double progress) {
  if (loadingProgress_ == progress) return;
  loadingProgress_ = progress;
  emit loadingProgressChanged();
}

void LLMService::setDownloadSpeed(double speed) {
  if (downloadSpeed_ == speed) return;
  downloadSpeed_ = speed;
  emit downloadSpeedChanged();
}

// Each of the two values signals on its own change.
void LLMService::setGpuMemory(quint64 active, quint64 peak) {
  if (gpuActiveMemory_ != active) {
    gpuActiveMemory_ = active;
    emit gpuActiveMemoryChanged();
  }
  if (gpuPeakMemory_ != peak) {
    gpuPeakMemory_ = peak;
    emit gpuPeakMemoryChanged();
  }
}

void LLMService::setUserActive(bool active) {
  if (idleUnload_.userActive() == active) return;
  idleUnload_.setUserActive(active);
  emit userActiveChanged();
}

std::optional<QList<float>> LLMService::sentenceEmbedding(const QString& text) const {
  // No embedding while no engine is loaded, including after an idle unload.
  return engine_ ? engine_->sentenceEmbedding(text) : std::nullopt;
}

std::shared_ptr<LlamaCppEngine> LLMService::llamaCppEngine() const {
  // Null when no engine is loaded or the loaded engine is not llama.cpp.
  return std::dynamic_pointer_cast<LlamaCppEngine>(engine_);
}

void LLMService::setEngine(std::shared_ptr<LanguageModelEngine> engine) {
  if (engine_ == engine) return;
  engine_ = std::move(engine);
  // The signal fires on every engine change, whatever the engine's kind.
  emit llamaCppEngineChanged();
}

}  // namespace parlwise
