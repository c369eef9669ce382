/*
 * Loads a GGUF model into llama.cpp and runs text generation, refinement, chat and sentence
 * embeddings on it. Catalog models are downloaded on demand through ensureModelFile, while
 * loadFile opens a local file and uses the chat template stored in it. A single turn token
 * (activeInferenceCount_ with the inferenceWaiters_ queue) lets one inference run at a time:
 * beginInference admits or queues callers, and endInference passes the turn on or carries out an
 * unload that unload() deferred. runInference builds the prompt, clears the caches, runs the plain
 * or speculative loop on a worker and then records metrics; refine and chat wrap it with their own
 * prompts and output checks.
 */
#include "refinement/llamacpp/LlamaCppEngine.h"

#include <cmath>

#include "foundation/ProcessMemory.h"

#include "foundation/Log.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Worker.h"
#include "ml/GgufCheck.h"
#include "ml/LlamaBackend.h"
#include "ml/Threads.h"
#include "models/ParallelHubDownloader.h"
#include "refinement/RefinementOutput.h"
#include "refinement/RefinementPrompts.h"
#include "foundation/TextMetrics.h"
#include "refinement/llamacpp/CPUUsageSampler.h"
#include "refinement/llamacpp/ChatTemplatePrompt.h"
#include "refinement/llamacpp/GgufFileCheck.h"
#include "refinement/llamacpp/LlamaCppEngineError.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <unistd.h>

namespace parlwise {

Q_LOGGING_CATEGORY(lcLlamaCppEngine, "com.parlwise.app.LlamaCppEngine")

namespace {

// User-defaults key for the speculative switch; it is read with a default of false, so speculative
// decoding stays off until it is set.
const QString kSpeculativeDecodingKey = QStringLiteral("useSpeculativeDecoding");
// Catalog ID that loadDraft looks up through modelInfo; an unknown ID makes loadDraft throw
// unknownModel.
const QString kDraftModelID = QStringLiteral("llamacpp/Qwen3.5-2B-Q4_K_M");

// Converts the QString payload to std::string, because LlamaCppEngineError carries its payload as
// std::string.
LlamaCppEngineError engineError(LlamaCppEngineErrorCode code, const QString& payload = {}) {
  return LlamaCppEngineError(code, payload.toStdString());
}

// Rate helper that returns 0 when the phase took no measurable time, so an empty phase never
// divides by zero; 40 tokens over 0.5 s gives 80.
double perSecond(double count, double seconds) { return seconds > 0 ? count / seconds : 0; }

// The target and draft contexts both use these settings, so both have the same 2048-position
// window and 512-token batch.
llama_context_params contextParams() {
  auto params = llama_context_default_params();
  params.n_ctx = 2048;
  params.n_batch = 512;
  params.n_threads = params.n_threads_batch = ml::computeThreads();
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  // The library leaves its timers off by default; the run figures and analytics need them.
  params.no_perf = false;
  return params;
}

llama_model_params modelParams() {
  auto params = llama_model_default_params();
  // 999 is above any layer count, which asks llama.cpp to offload every layer to the GPU.
  params.n_gpu_layers = 999;
  return params;
}

// A sampler init can return null; that stage is then left out of the chain rather than adding a
// null entry.
void addIfMade(llama_sampler* chain, llama_sampler* stage) {
  if (stage) llama_sampler_chain_add(chain, stage);
}

// Read on every call, so changing the setting affects the next load and the next inference without
// a restart.
bool speculativeDecodingSwitchedOn() {
  return UserDefaultsStore::shared().boolForKey(kSpeculativeDecodingKey, false);
}

}  // namespace

// Suspends a caller of beginInference() until endInference() hands the engine over.
struct LlamaCppEngine::WaitForTurn {
  LlamaCppEngine* engine;
  // The awaiter always suspends. The handle waits in inferenceWaiters_ until endInference or
  // carryOutPendingUnload resumes it.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { engine->inferenceWaiters_.push_back({h}); }
  void await_resume() const noexcept {}
};

LlamaCppEngine::LlamaCppEngine(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

// Each context and sampler is freed before the model it was made from.
LlamaCppEngine::~LlamaCppEngine() {
  if (embeddingCtxPtr_) llama_free(embeddingCtxPtr_);
  embeddingCtxPtr_ = nullptr;
  if (samplerPtr_) llama_sampler_free(samplerPtr_);
  if (ctxPtr_) llama_free(ctxPtr_);
  if (modelPtr_) llama_model_free(modelPtr_);
  if (draftSamplerPtr_) llama_sampler_free(draftSamplerPtr_);
  if (draftCtxPtr_) llama_free(draftCtxPtr_);
  if (draftModelPtr_) llama_model_free(draftModelPtr_);
}

// --- loading -------------------------------------------------------------------------------

QCoro::Task<QString> LlamaCppEngine::ensureModelFile(const LlamaCppModelInfo& row, bool draft) {
  // Returns the cached path when the download check passes; otherwise it downloads the file into
  // the repository directory and returns the same path.
  const QString dir = repositoryDirectory(row.hfRepoID);
  const QString path = dir + QLatin1Char('/') + row.ggufFilename;
  if (isGgufDownloadComplete(dir, row.ggufFilename)) {
    if (!draft) qCInfo(lcLlamaCppEngine, "Using cached GGUF: %s", qUtf8Printable(path));
    co_return path;
  }
  // The no-op handler stays in place for the draft, so only the main model's download moves the
  // loading progress and speed properties.
  ParallelHubDownloader::ProgressHandler progress = [](double, std::optional<double>) {};
  if (draft) {
    qCInfo(lcLlamaCppEngine, "[SpecDec] Downloading draft GGUF: %s/%s", qUtf8Printable(row.hfRepoID),
           qUtf8Printable(row.ggufFilename));
  } else {
    qCInfo(lcLlamaCppEngine, "Downloading GGUF: %s/%s", qUtf8Printable(row.hfRepoID),
           qUtf8Printable(row.ggufFilename));
    // The QPointer turns the callback into a no-op if the engine is destroyed while the download
    // is still running.
    progress = [self = QPointer<LlamaCppEngine>(this)](double fraction, std::optional<double> speed) {
      if (!self) return;
      self->setLoadingProgress(fraction);
      if (speed) self->setDownloadSpeed(*speed);
    };
  }
  const QString revision = QStringLiteral("main");
  const QStringList files{row.ggufFilename};
  co_await ParallelHubDownloader::download(row.hfRepoID, revision, files, std::nullopt, dir, std::move(progress));
  co_return path;
}

// An unknown ID throws before any property changes. A failed download resets isLoading here, while
// openModel resets it itself on its own failures.
QCoro::Task<> LlamaCppEngine::load(QString modelID) {
  const auto row = modelInfo(modelID);
  if (!row) throw engineError(LlamaCppEngineErrorCode::unknownModel, modelID);
  setIsLoading(true);
  setLoadingProgress(0);
  setError(std::nullopt);

  QString path;
  try {
    path = co_await ensureModelFile(*row, false);
  } catch (...) {
    setIsLoading(false);
    throw;
  }
  // False sends buildChatPrompt to the catalog's prompt builder and lets openModel consider a
  // draft model.
  usesFileChatTemplate_ = false;
  co_await openModel(std::move(modelID), std::move(path));
}

// Opens a local GGUF without any download; the flag makes prompts use the template stored in the
// file and rules out loading a draft.
QCoro::Task<> LlamaCppEngine::loadFile(QString modelID, QString ggufPath) {
  setIsLoading(true);
  setLoadingProgress(0);
  setError(std::nullopt);
  usesFileChatTemplate_ = true;
  co_await openModel(std::move(modelID), std::move(ggufPath));
}

namespace {

// What llama.cpp would abort on is refused first.
void refuseDefectiveGguf(const QString& path) {
  // ggufDefect returns a description when the file is unusable; the error message puts the file
  // name in front of it.
  if (const auto defect = ml::ggufDefect(path.toStdString()))
    throw engineError(LlamaCppEngineErrorCode::modelLoadFailed,
                      QFileInfo(path).fileName() + QStringLiteral(": ") + QString::fromStdString(*defect));
}

}  // namespace

// Progress jumps to 0.95 because the load itself reports no progress. Each failure frees whatever
// was already created, nulls its pointer and clears isLoading before throwing.
QCoro::Task<> LlamaCppEngine::openModel(QString modelID, QString path) {
  ml::ensureLlamaBackend();
  setLoadingProgress(0.95);

  try {
    refuseDefectiveGguf(path);
  } catch (...) {
    setIsLoading(false);
    throw;
  }
  modelPtr_ = llama_model_load_from_file(path.toUtf8().constData(), modelParams());
  if (!modelPtr_) {
    setIsLoading(false);
    throw engineError(LlamaCppEngineErrorCode::modelLoadFailed, QStringLiteral("llama_model_load_from_file returned nil"));
  }
  ctxPtr_ = llama_init_from_model(modelPtr_, contextParams());
  if (!ctxPtr_) {
    llama_model_free(modelPtr_);
    modelPtr_ = nullptr;
    setIsLoading(false);
    throw engineError(LlamaCppEngineErrorCode::contextInitFailed);
  }
  samplerPtr_ = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (!samplerPtr_) {
    llama_free(ctxPtr_);
    llama_model_free(modelPtr_);
    ctxPtr_ = nullptr;
    modelPtr_ = nullptr;
    setIsLoading(false);
    throw engineError(LlamaCppEngineErrorCode::samplerInitFailed);
  }
  // The chain keeps the top 40 candidates, sharpens them with temperature 0.1 and then draws one
  // with the default seed, which makes output close to greedy.
  addIfMade(samplerPtr_, llama_sampler_init_top_k(40));
  addIfMade(samplerPtr_, llama_sampler_init_temp(0.1f));
  addIfMade(samplerPtr_, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  setLoadedModelID(modelID);
  qCInfo(lcLlamaCppEngine, "LlamaCppEngine loaded: %s", qUtf8Printable(modelID));

  // The draft model shares the vocabulary of the catalog's own GGUF only.
  if (!usesFileChatTemplate_ && modelID.contains(QLatin1String("Qwen3.5-9B")) && speculativeDecodingSwitchedOn()) {
    try {
      co_await loadDraft();
      qCInfo(lcLlamaCppEngine, "[SpecDec] Draft model loaded for target %s", qUtf8Printable(modelID));
    } catch (const std::exception& e) {
      qCCritical(lcLlamaCppEngine, "[SpecDec] Draft load failed, falling back to non-spec: %s",
                 qUtf8Printable(log::redact(QString::fromUtf8(e.what()))));
    }
  }
  setIsLoading(false);
}

// Leaves isLoading alone; its errors reach the catch in openModel.
QCoro::Task<> LlamaCppEngine::loadDraft() {
  const auto row = modelInfo(kDraftModelID);
  if (!row) throw engineError(LlamaCppEngineErrorCode::unknownModel, kDraftModelID);
  const QString path = co_await ensureModelFile(*row, true);
  refuseDefectiveGguf(path);
  draftModelPtr_ = llama_model_load_from_file(path.toUtf8().constData(), modelParams());
  if (!draftModelPtr_)
    throw engineError(LlamaCppEngineErrorCode::modelLoadFailed,
                      QStringLiteral("draft llama_model_load_from_file returned nil"));
  draftCtxPtr_ = llama_init_from_model(draftModelPtr_, contextParams());
  if (!draftCtxPtr_) {
    llama_model_free(draftModelPtr_);
    draftModelPtr_ = nullptr;
    throw engineError(LlamaCppEngineErrorCode::contextInitFailed);
  }
  draftSamplerPtr_ = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (!draftSamplerPtr_) {
    llama_free(draftCtxPtr_);
    llama_model_free(draftModelPtr_);
    draftCtxPtr_ = nullptr;
    draftModelPtr_ = nullptr;
    throw engineError(LlamaCppEngineErrorCode::samplerInitFailed);
  }
  // With top-k 1 only one candidate remains, so the draft always proposes its single most likely
  // token.
  addIfMade(draftSamplerPtr_, llama_sampler_init_top_k(1));
  addIfMade(draftSamplerPtr_, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
}

QString LlamaCppEngine::buildChatPrompt(const QString& system, const QString& user) const {
  // Catalog models, or a call made with no model loaded, use the catalog builder keyed by the
  // loaded ID.
  if (!usesFileChatTemplate_ || !modelPtr_) return LlamaCppCatalog::buildChatPrompt(system, user, _loadedModelID);
  const char* tmpl = llama_model_chat_template(modelPtr_, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(modelPtr_);
  // A model without a BOS or EOS token reports LLAMA_TOKEN_NULL, which becomes an empty string
  // here and not a vocabulary lookup.
  auto text = [vocab](llama_token token) {
    return token == LLAMA_TOKEN_NULL ? std::string() : std::string(llama_vocab_get_text(vocab, token));
  };
  const std::string bos = text(llama_vocab_bos(vocab));
  QString prompt = buildTemplateChatPrompt(tmpl ? std::optional<std::string>(tmpl) : std::nullopt,
                                           {bos, text(llama_vocab_eos(vocab))}, system, user, _loadedModelID);
  // Tokenising adds the model's BOS itself; a template that writes it too would double it.
  const QString bosText = QString::fromStdString(bos);
  // The prefix is removed only when the model adds BOS on tokenising and the built prompt starts
  // with exactly that text; an empty BOS text never matches.
  if (!bosText.isEmpty() && llama_vocab_get_add_bos(vocab) && prompt.startsWith(bosText)) prompt.remove(0, bosText.size());
  return prompt;
}

// Checked again on every run, so a pending unload or switching the setting off turns speculation
// off even while a draft is loaded.
bool LlamaCppEngine::isSpeculativeDecodingActive() const {
  return !unloadRequestedAfterInference_ && _loadedModelID && _loadedModelID->contains(QLatin1String("Qwen3.5-9B")) &&
         speculativeDecodingSwitchedOn() && draftModelPtr_ && draftCtxPtr_ && draftSamplerPtr_;
}

// --- admission and unloading ---------------------------------------------------------------

QCoro::Task<> LlamaCppEngine::beginInference() {
  // At most one inference holds the turn (count 0 or 1); the first caller takes it at once and
  // later callers queue in arrival order.
  if (unloadRequestedAfterInference_ || !ctxPtr_) throw engineError(LlamaCppEngineErrorCode::notLoaded);
  if (activeInferenceCount_ == 0) {
    activeInferenceCount_ = 1;
    co_return;
  }
  qCInfo(lcLlamaCppEngine, "[llama.cpp] inference queued because another inference is active");
  co_await WaitForTurn{this};
  // Conditions are checked again after waking, because an unload may have happened while this
  // caller was queued; a caller woken by carryOutPendingUnload finds ctxPtr_ null and throws.
  if (unloadRequestedAfterInference_ || !ctxPtr_) {
    activeInferenceCount_ = 0;
    if (unloadRequestedAfterInference_) carryOutPendingUnload();
    throw engineError(LlamaCppEngineErrorCode::notLoaded);
  }
}

// Must run once for each beginInference that returned normally. The count stays at 1 when the turn
// goes to a waiter, so no new caller can get in ahead of the queue.
void LlamaCppEngine::endInference() {
  if (unloadRequestedAfterInference_) {
    carryOutPendingUnload();
  } else if (!inferenceWaiters_.empty()) {
    const InferenceWaiter next = inferenceWaiters_.front();
    inferenceWaiters_.pop_front();
    activeInferenceCount_ = 1;  // handed straight to the oldest waiter
    next.continuation.resume();
  } else {
    activeInferenceCount_ = 0;
  }
}

// Returns false when the model was freed at once, and the completion is then not called. It
// returns true when freeing waits for the running inference. A later deferred call with an empty
// completion keeps the one already stored.
bool LlamaCppEngine::unload(std::function<void()> completion) {
  if (activeInferenceCount_ == 0) {
    freeNow();
    return false;
  }
  unloadRequestedAfterInference_ = true;
  if (completion) deferredUnloadCompletion_ = std::move(completion);
  qCInfo(lcLlamaCppEngine, "[llama.cpp] unload deferred until active inference finishes");
  return true;
}

void LlamaCppEngine::freeNow() {
  // Clearing the flag first lets a loaded engine accept work again after a deferred unload has
  // run.
  unloadRequestedAfterInference_ = false;
  if (draftSamplerPtr_) llama_sampler_free(draftSamplerPtr_);
  if (draftCtxPtr_) llama_free(draftCtxPtr_);
  if (draftModelPtr_) llama_model_free(draftModelPtr_);
  // Pointers are nulled after freeing, so the destructor and the later !ctxPtr_ checks see nothing
  // loaded.
  draftSamplerPtr_ = nullptr;
  draftCtxPtr_ = nullptr;
  draftModelPtr_ = nullptr;
  if (embeddingCtxPtr_) llama_free(embeddingCtxPtr_);
  embeddingCtxPtr_ = nullptr;
  if (samplerPtr_) llama_sampler_free(samplerPtr_);
  if (ctxPtr_) llama_free(ctxPtr_);
  if (modelPtr_) llama_model_free(modelPtr_);
  samplerPtr_ = nullptr;
  ctxPtr_ = nullptr;
  modelPtr_ = nullptr;
  setLoadedModelID(std::nullopt);
}

std::optional<QList<float>> LlamaCppEngine::sentenceEmbedding(const QString& text) {
  constexpr int kEmbeddingContext = 512;
  if (!modelPtr_ || unloadRequestedAfterInference_) return std::nullopt;
  // The embedding context is created lazily from the same model, with mean pooling, and is reused
  // until freeNow.
  if (!embeddingCtxPtr_) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = kEmbeddingContext;
    params.n_batch = kEmbeddingContext;
    params.n_ubatch = kEmbeddingContext;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    params.n_threads = params.n_threads_batch = ml::computeThreads();
    embeddingCtxPtr_ = llama_init_from_model(modelPtr_, params);
    if (!embeddingCtxPtr_) return std::nullopt;
  }
  std::vector<llama_token> tokens = tokenize(text.toStdString(), llama_model_get_vocab(modelPtr_), true, false);
  if (tokens.empty()) return std::nullopt;
  // Longer input is cut to its first 512 tokens so that it fits one batch of the embedding
  // context.
  if (tokens.size() > size_t(kEmbeddingContext)) tokens.resize(kEmbeddingContext);
  // Clearing the memory keeps tokens from the previous text out of this pool.
  llama_memory_clear(llama_get_memory(embeddingCtxPtr_), true);
  if (llama_decode(embeddingCtxPtr_, llama_batch_get_one(tokens.data(), int32_t(tokens.size()))) != 0)
    return std::nullopt;
  const float* pooled = llama_get_embeddings_seq(embeddingCtxPtr_, 0);
  if (!pooled) return std::nullopt;
  const int dimensions = llama_model_n_embd(modelPtr_);
  double norm = 0;
  for (int i = 0; i < dimensions; ++i) norm += double(pooled[i]) * pooled[i];
  // A zero, NaN or infinite norm returns nothing, not a vector that cannot be normalised.
  if (!(norm > 0) || !std::isfinite(norm)) return std::nullopt;
  // Scales to unit length: a pooled (3, 4) has norm 25 and scale 0.2, giving (0.6, 0.8).
  const float scale = float(1.0 / std::sqrt(norm));
  QList<float> vector;
  vector.reserve(dimensions);
  for (int i = 0; i < dimensions; ++i) vector << pooled[i] * scale;
  return vector;
}

void LlamaCppEngine::carryOutPendingUnload() {
  activeInferenceCount_ = 0;
  freeNow();
  // The queue is swapped out before resuming, so each waiter finds an empty queue and a freed
  // context.
  std::deque<InferenceWaiter> waiters;
  waiters.swap(inferenceWaiters_);
  for (const auto& w : waiters) w.continuation.resume();  // each fails with notLoaded
  // The completion is moved out and the member cleared before it runs, so the member is empty
  // whatever the completion does.
  auto completion = std::move(deferredUnloadCompletion_);
  deferredUnloadCompletion_ = nullptr;
  if (completion) completion();
}

// --- inference -----------------------------------------------------------------------------

QCoro::Task<std::string> LlamaCppEngine::runInference(QString systemPrompt, QString userPrompt, int maxTokens,
                                                      std::optional<Clock::TimePoint> refineStart,
                                                      double promptBuildSeconds, PartialOutputCallback onPartial,
                                                      std::optional<float> temperature) {
  // Everything after admission runs inside the try, so the own sampler is freed and endInference
  // runs once on both paths before any error is rethrown.
  co_await beginInference();
  std::exception_ptr failure;
  std::string output;
  llama_sampler* ownSampler = nullptr;
  try {
    const llama_vocab* vocab = modelPtr_ ? llama_model_get_vocab(modelPtr_) : nullptr;
    if (!ctxPtr_ || !modelPtr_ || !samplerPtr_ || !vocab) throw engineError(LlamaCppEngineErrorCode::notLoaded);

    const std::string prompt = buildChatPrompt(systemPrompt, userPrompt).toStdString();
    const auto t0 = std::chrono::steady_clock::now();
    // Special parsing is on so that template markers in the prompt become their special tokens.
    std::vector<llama_token> tokens = tokenize(prompt, vocab, true, true);
    const auto t1 = std::chrono::steady_clock::now();
    if (tokens.empty()) throw engineError(LlamaCppEngineErrorCode::tokenizeFailed);
    _metrics.lastPromptTokens = int64_t(tokens.size());

    // Every run starts from empty caches.
    llama_memory_clear(llama_get_memory(ctxPtr_), true);
    if (draftCtxPtr_) llama_memory_clear(llama_get_memory(draftCtxPtr_), true);
    // The perf counters are reset so that recordPerformance reports only this run.
    llama_perf_context_reset(ctxPtr_);

    CPUUsageSampler cpu(clock_);
    cpu.start(100);
    const double residentBefore = double(residentMemoryBytes());

    // A requested temperature gets its own temperature-then-draw chain without top-k, and it is
    // freed after the run.
    if (temperature) {
      ownSampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
      if (!ownSampler) throw engineError(LlamaCppEngineErrorCode::samplerInitFailed);
      addIfMade(ownSampler, llama_sampler_init_temp(*temperature));
      addIfMade(ownSampler, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    }
    // Streaming never decodes speculatively.
    const bool speculative = !onPartial && !temperature && isSpeculativeDecodingActive();
    // The worker gets raw handles and its own copy of the tokens; the speculative result is
    // returned next to the plain result so its statistics are logged back here.
    auto loop = [ctx = ctxPtr_, sampler = ownSampler ? ownSampler : samplerPtr_, draftCtx = draftCtxPtr_, draftSampler = draftSamplerPtr_,
                 vocab, tokens, maxTokens, speculative, onPartial] {
      std::optional<SpeculativeInferenceResult> spec;
      if (speculative) {
        spec = speculativeDecodeLoop(ctx, sampler, draftCtx, draftSampler, vocab, tokens, maxTokens,
                                     kDraftTokensPerRound);
        return std::pair(spec->toInferenceLoopResult(), spec);
      }
      return std::pair(plainDecodeLoop(ctx, sampler, vocab, tokens, maxTokens, onPartial), spec);
    };
    const auto [result, spec] = co_await runOnWorker(std::move(loop));
    if (spec) qCInfo(lcLlamaCppEngine).noquote() << speculativeStatisticsMessage(*spec);

    auto& m = _metrics;
    // Prompt throughput uses the loop's prefill time; 300 prompt tokens over 0.6 s give 500 tok/s.
    m.lastPromptTokensPerSec = perSecond(double(m.lastPromptTokens), result.prefillElapsedSec);
    m.lastGenerationTokens = result.generatedTokens;
    m.lastGenerateTokensPerSec = perSecond(double(result.generatedTokens), result.decodeElapsedSec);
    m.lastStopReason = QString::fromStdString(result.stopReason);
    const CPUUsageSampler::Summary usage = cpu.stop();
    m.lastDecodeCpuPeakPercent = usage.peak;
    m.lastDecodeCpuAvgPercent = usage.mean;
    const double residentAfter = double(residentMemoryBytes());
    // 1048576 bytes per MB. The delta compares resident memory before and after the decode.
    m.lastResidentMemoryMB = residentAfter / 1048576.0;
    m.lastDecodeResidentMemoryDeltaMB = m.lastResidentMemoryMB - residentBefore / 1048576.0;
    recordPerformance(usage.count);
    m.lastPhasePromptBuildMs = promptBuildSeconds * 1000;
    // This phase measures only the tokenising step between t0 and t1.
    m.lastPhaseSessionCreateMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    m.lastPhaseFirstTokenMs = result.prefillElapsedSec * 1000;
    m.lastPhaseStreamLoopMs = result.decodeElapsedSec * 1000;
    if (refineStart) m.lastProcessingTime = clock_.secondsSince(*refineStart);
    emit metricsChanged();
    output = std::move(result.output);
  } catch (...) {
    failure = std::current_exception();
  }
  if (ownSampler) llama_sampler_free(ownSampler);
  endInference();
  if (failure) std::rethrow_exception(failure);
  co_return output;
}

// No streaming and an explicit temperature, so this path never decodes speculatively.
QCoro::Task<std::string> LlamaCppEngine::generate(QString systemPrompt, QString userPrompt, int maxTokens,
                                                  float temperature, std::optional<Clock::TimePoint> refineStart,
                                                  double promptBuildSeconds) {
  co_return co_await runInference(std::move(systemPrompt), std::move(userPrompt), maxTokens, refineStart,
                                  promptBuildSeconds, {}, temperature);
}

void LlamaCppEngine::recordPerformance(long cpuSamples) {
  // Uses llama.cpp's own timers; 120 decoded tokens over 2400 ms give 50 tok/s.
  const llama_perf_context_data perf = llama_perf_context(ctxPtr_);
  auto& m = _metrics;
  m.lastLlamaPerfPrefillMs = perf.t_p_eval_ms;
  m.lastLlamaPerfDecodeMs = perf.t_eval_ms;
  m.lastLlamaPerfPrefillTokenPerSec = perf.t_p_eval_ms > 0 ? perf.n_p_eval * 1000.0 / perf.t_p_eval_ms : 0;
  m.lastLlamaPerfDecodeTokenPerSec = perf.t_eval_ms > 0 ? perf.n_eval * 1000.0 / perf.t_eval_ms : 0;
  qCInfo(lcLlamaCppEngine, "[llama.cpp] perf: prefill %d tok / %.*fms = %.*f tok/s, decode %d tok / %.*fms = %.*f tok/s",
         perf.n_p_eval, 1, perf.t_p_eval_ms, 1, m.lastLlamaPerfPrefillTokenPerSec, perf.n_eval, 1, perf.t_eval_ms, 1,
         m.lastLlamaPerfDecodeTokenPerSec);
  qCInfo(lcLlamaCppEngine, "[llama.cpp] cpu: peak %.*f%% / avg %.*f%% (%ld samples), mem: %.*fMB (Δ %.*fMB)", 1,
         m.lastDecodeCpuPeakPercent, 1, m.lastDecodeCpuAvgPercent, cpuSamples, 1, m.lastResidentMemoryMB, 1,
         m.lastDecodeResidentMemoryDeltaMB);
}

// Returns nothing when no model is loaded, when inference throws (logged redacted) or when the
// answer is empty after think stripping.
QCoro::Task<std::optional<QString>> LlamaCppEngine::chat(QString systemPrompt, QString userPrompt, int maxTokens) {
  if (!ctxPtr_) co_return std::nullopt;
  std::string output;
  try {
    output = co_await runInference(systemPrompt, userPrompt, maxTokens, std::nullopt, 0, {});
  } catch (const std::exception& e) {
    qCCritical(lcLlamaCppEngine, "[llama.cpp] chat failed: %s", qUtf8Printable(log::redact(QString::fromUtf8(e.what()))));
    co_return std::nullopt;
  }
  const std::string answer = stripThinkBlocks(output);
  if (answer.empty()) co_return std::nullopt;
  co_return QString::fromStdString(answer);
}

QCoro::Task<QString> LlamaCppEngine::refine(QString text, QStringList hintWords, QString language,
                                            LLMRefinementOptions options,
                                            std::function<void(const QString&)> onPartial) {
  // Without a model the input comes back unchanged.
  if (!ctxPtr_) co_return text;
  const Clock::TimePoint start = clock_.now();
  const auto buildStart = std::chrono::steady_clock::now();
  // Only the first 100 hints go into the prompt, while validation below receives the full list.
  const QStringList promptHints = hintWords.mid(0, 100);

  QString systemPrompt, userPrompt;
  if (_loadedModelID && _loadedModelID->contains(QLatin1String("parlwise-refiner"))) {
    systemPrompt = QString::fromUtf16(kOwnRefinerSystemPrompt);
    userPrompt = ownRefinerUserPrompt(text, options);
  } else {
    systemPrompt = options.isPlainCleanup() ? buildShortSystemPrompt(promptHints, options, language)
                                            : buildFullSystemPrompt(promptHints, options, language);
    userPrompt = transcriptionEnvelope(text);
  }
  const double buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - buildStart).count();
  // The token budget is three per character with a floor of 150: 40 characters give 150 and 200
  // give 600.
  const int maxTokens = std::max<int>(150, int(3 * characterCount(text)));

  PartialOutputCallback pieces;
  // Adapts string pieces to the QString callback; having a callback also rules out speculative
  // decoding.
  if (onPartial) pieces = [onPartial](const std::string& piece) { onPartial(QString::fromStdString(piece)); };
  const std::string output = co_await runInference(systemPrompt, userPrompt, maxTokens, start, buildSeconds, pieces);

  const auto postStart = std::chrono::steady_clock::now();
  const QString candidate = QString::fromStdString(stripThinkBlocks(output));
  const RefinementValidation check = validateRefinementOutput(candidate, text, hintWords, options);
  QString refined = text;
  // Rejected output falls back to the original text, and the reason is logged redacted.
  if (check.isAccepted()) {
    refined = check.payload;
  } else {
    qCCritical(lcLlamaCppEngine, "[llama.cpp] Output rejected: %s. Falling back to original",
               qUtf8Printable(log::redact(check.payload)));
  }
  _metrics.lastPhasePostProcessMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - postStart).count();
  // Overwrites the time runInference recorded, so that it also covers post-processing.
  _metrics.lastProcessingTime = clock_.secondsSince(start);
  emit metricsChanged();
  co_return refined;
}

QCoro::Task<QString> LlamaCppEngine::refine(QString text, QStringList hintWords, QString language,
                                            LLMRefinementOptions options) {
  co_return co_await refine(std::move(text), std::move(hintWords), std::move(language), std::move(options), {});
}

QCoro::Task<QString> LlamaCppEngine::refineStreaming(QString text, QStringList hintWords, QString language,
                                                     LLMRefinementOptions options,
                                                     std::function<void(const QString& chunk)> onPartial) {
  co_return co_await refine(std::move(text), std::move(hintWords), std::move(language), std::move(options),
                            std::move(onPartial));
}

// --- observable properties -----------------------------------------------------------------

void LlamaCppEngine::setLoadedModelID(std::optional<QString> v) {
  // Each setter emits its signal only when the value really changes.
  if (_loadedModelID == v) return;
  _loadedModelID = std::move(v);
  emit loadedModelIDChanged();
}

void LlamaCppEngine::setIsLoading(bool v) {
  if (_isLoading == v) return;
  _isLoading = v;
  emit isLoadingChanged();
}

void LlamaCppEngine::setLoadingProgress(double v) {
  if (_loadingProgress == v) return;
  _loadingProgress = v;
  emit loadingProgressChanged();
}

void LlamaCppEngine::setDownloadSpeed(double v) {
  if (_downloadSpeed == v) return;
  _downloadSpeed = v;
  emit downloadSpeedChanged();
}

void LlamaCppEngine::setError(std::optional<QString> v) {
  if (_error == v) return;
  _error = std::move(v);
  emit errorChanged();
}

}  // namespace parlwise
