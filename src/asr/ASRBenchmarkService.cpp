/*
 * Runs the speech-recognition engines behind one service: a map from engine case to shared engine,
 * the active case, and one pending-load record with a generation counter that keeps loads one at a
 * time. loadEngine joins a matching running load, or waits for a different one to end. It then
 * unloads every engine, loads the requested model and makes its engine active, unless a newer
 * request or an unload raised the generation in the meantime. Waiters wake on engineLoadEnded and
 * recheck their record's done flag. Transcription goes to the active engine, and hint words and
 * refinement options go to the Qwen engine when the map holds one.
 */
#include "asr/ASRBenchmarkService.h"

#include <QCoro/QCoroSignal>

#include "catalog/EngineRegistry.h"
#include "asr/cohere/CohereTranscribeEngine.h"
#include "asr/qwen3/QwenASREngine.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLEngine.h"
#include "foundation/ModelDownloadTask.h"

namespace parlwise {

namespace {

// Builds the user-facing text for each code around the engine or model name; the final return
// covers only a value outside the three enum cases.
QString describe(ASRBenchmarkErrorCode code, const QString& name) {
  switch (code) {
    case ASRBenchmarkErrorCode::modelNotLoaded: return name + QStringLiteral(" model is not loaded.");
    case ASRBenchmarkErrorCode::moduleNotAvailable: return name + QStringLiteral(" module is not available in this build.");
    case ASRBenchmarkErrorCode::loadSuperseded: return QStringLiteral("The load of %1 was replaced by a newer choice.").arg(name);
  }
  return name;
}

}  // namespace

ASRBenchmarkError::ASRBenchmarkError(Code code, const QString& name) : CodedError(code, describe(code, name)) {}

// Shared by the request that owns a load and every request that joins it: finish writes done and
// error once, and generation is compared with loadGeneration_ to tell whether the request still
// counts.
struct ASRBenchmarkService::PendingLoad {
  ASREngine engine = ASREngine::qwen;
  QString modelID;
  uint64_t generation = 0;
  bool done = false;
  std::exception_ptr error;
};

ASRBenchmarkService::Engines ASRBenchmarkService::standardEngines() {
  return {{ASREngine::qwen, std::make_shared<QwenASREngine>()},
          {ASREngine::cohere, std::make_shared<CohereTranscribeEngine>()},
          {ASREngine::qwenCoreML, std::make_shared<Qwen3ASRCoreMLEngine>()}};
}

ASRBenchmarkService::ASRBenchmarkService(QObject* parent) : ASRBenchmarkService(standardEngines(), parent) {}

ASRBenchmarkService::ASRBenchmarkService(Engines engines, QObject* parent)
    : QObject(parent), engines_(std::move(engines)) {}

ASRBenchmarkService::~ASRBenchmarkService() = default;

// Returns a raw pointer into engines_, null when the map has no entry for the case, so qwenEngine
// and every caller test it before use.
TranscriptionEngine* ASRBenchmarkService::engine(ASREngine engine) const {
  const auto it = engines_.find(engine);
  return it == engines_.end() ? nullptr : it->second.get();
}

QwenASREngine* ASRBenchmarkService::qwenEngine() const {
  return dynamic_cast<QwenASREngine*>(engine(ASREngine::qwen));
}

void ASRBenchmarkService::setActiveEngine(std::optional<ASREngine> engine) {
  // Comparing the optionals makes nullopt equal to nullopt, so activeEngineChanged fires only on a
  // real change.
  if (activeEngine_ == engine) return;
  activeEngine_ = engine;
  emit activeEngineChanged();
}

QString ASRBenchmarkService::activeModelLabel() const {
  const TranscriptionEngine* active = activeEngine_ ? engine(*activeEngine_) : nullptr;
  return active ? active->loadedModelLabel() : QString();
}

QCoro::Task<> ASRBenchmarkService::loadEngine(ASREngine which, QString modelID) {
  // An engine this build lacks fails before anything is unloaded.
  const auto found = engines_.find(which);
  if (found == engines_.end())
    throw ASRBenchmarkError(ASRBenchmarkError::Code::moduleNotAvailable, EngineRegistry::row(which).moduleName);
  // Held for the load: the engines live as long as the service, the service may not.
  std::shared_ptr<TranscriptionEngine> loading = found->second;
  QPointer<ASRBenchmarkService> self(this);
  // Each pass awaits one engineLoadEnded and then rechecks done, because that signal fires
  // whenever any load ends. A false result means the service was destroyed, so the caller returns
  // without touching members.
  auto waitFor = [self](std::shared_ptr<PendingLoad> load) -> QCoro::Task<bool> {
    while (self && !load->done) {
      auto ended = qCoro(self.data(), &ASRBenchmarkService::engineLoadEnded);
      co_await std::move(ended);
    }
    co_return bool(self);
  };

  const std::shared_ptr<PendingLoad> running = pendingLoad_;
  // Joins only a record with the same engine, model and current generation; a superseded record
  // for the same choice leads to a fresh load instead.
  if (running && running->engine == which && running->modelID == modelID && running->generation == loadGeneration_) {
    auto joining = waitFor(running);
    if (!co_await std::move(joining)) co_return;
    // Joiners receive the owner's failure unchanged, loadSuperseded included.
    if (running->error) std::rethrow_exception(running->error);
    co_return;
  }
  // The early return applies only when no load is pending, so a request made during another load
  // still replaces it.
  if (!running && activeEngine_ == which && loading->loadedModelID() == modelID) co_return;

  auto mine = std::make_shared<PendingLoad>();
  mine->engine = which;
  mine->modelID = modelID;
  // Example: the counter is 4 and this request takes 5; an unload during the load raises it to 6,
  // so the check after the load fails and this load is reported as superseded.
  mine->generation = ++loadGeneration_;
  pendingLoad_ = mine;
  // Marks the record before checking self, so joiners can still see the outcome. The record is
  // cleared from pendingLoad_ only if it is still current, since a newer request may already have
  // replaced it.
  auto finish = [self, mine](std::exception_ptr error) {
    mine->done = true;
    mine->error = error;
    if (!self) return;
    if (self->pendingLoad_ == mine) self->pendingLoad_.reset();
    emit self->engineLoadEnded();
  };
  const auto superseded = [&] {
    return std::make_exception_ptr(
        ASRBenchmarkError(ASRBenchmarkError::Code::loadSuperseded, EngineRegistry::row(which).labelFor(modelID)));
  };
  // A newer request waits for the older load to end, then checks whether yet another request
  // overtook it.
  if (running && !running->done) {
    // The engines cannot stop a load half-way: the newer choice waits for it to end.
    auto waiting = waitFor(running);
    if (!co_await std::move(waiting)) co_return;
  }
  // Another request arrived during the wait, so this one gives up before unloading anything, and
  // its joiners get the same error.
  if (loadGeneration_ != mine->generation) {
    finish(superseded());
    std::rethrow_exception(mine->error);
  }

  // Every engine is unloaded and the active case cleared before loading, so only the requested
  // model stays held.
  unloadEngines();
  std::exception_ptr error;
  try {
    // Failures are caught rather than left to propagate, so finish still runs and joiners wake.
    auto load = loading->load(modelID);
    co_await std::move(load);
  } catch (...) {
    error = std::current_exception();
  }
  // With the service gone there is no state to update; the error still reaches this caller.
  if (!self) {
    if (error) std::rethrow_exception(error);
    co_return;
  }
  if (loadGeneration_ != mine->generation) {
    // Overtaken while loading: what it loaded is not what is wanted now.
    if (!error) loading->unload();
    error = superseded();
  } else if (!error) {
    setActiveEngine(which);
  }
  finish(error);
  if (error) std::rethrow_exception(error);
}

void ASRBenchmarkService::supersedePendingLoad() {
  // Raising the counter only while a load is pending makes that load fail its post-load check;
  // with nothing pending it changes nothing.
  if (pendingLoad_) ++loadGeneration_;
}

void ASRBenchmarkService::unloadEngine(ASREngine which) {
  // Only a pending load of this same engine is overtaken; a load of another engine carries on.
  if (pendingLoad_ && pendingLoad_->engine == which) supersedePendingLoad();
  if (TranscriptionEngine* e = engine(which)) e->unload();
  // The Qwen result is dropped with the Qwen model, and the signal fires only if a result was
  // held.
  if (which == ASREngine::qwen && qwenResult_) {
    qwenResult_.reset();
    emit qwenResultChanged();
  }
  if (activeEngine_ == which) setActiveEngine(std::nullopt);
}

void ASRBenchmarkService::unloadQwen() { unloadEngine(ASREngine::qwen); }
void ASRBenchmarkService::unloadCohere() { unloadEngine(ASREngine::cohere); }
void ASRBenchmarkService::unloadQwenCoreML() { unloadEngine(ASREngine::qwenCoreML); }

void ASRBenchmarkService::unloadAll() {
  supersedePendingLoad();
  unloadEngines();
}

// Engines missing from this build are skipped. Pending loads are not touched here, because
// loadEngine itself calls this just before its own load.
void ASRBenchmarkService::unloadEngines() {
  for (const ASREngine which : {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML})
    if (TranscriptionEngine* e = engine(which)) e->unload();
  setActiveEngine(std::nullopt);
}

void ASRBenchmarkService::setPromptHintWords(const QStringList& words) {
  if (promptHintWords_ != words) {
    promptHintWords_ = words;
    emit promptHintWordsChanged();
  }
  // Forwarded even when unchanged, so the engine always holds the current words.
  if (QwenASREngine* qwen = qwenEngine()) qwen->setContextHintWords(words);
}

void ASRBenchmarkService::setRefinementOptions(const std::optional<LLMRefinementOptions>& options) {
  refinementOptions_ = options;
  // Emitted on every call, whether or not the options changed.
  emit refinementOptionsChanged();
  if (QwenASREngine* qwen = qwenEngine()) qwen->setRefinementOptions(options);
}

QCoro::Task<QString> ASRBenchmarkService::transcribe(std::vector<float> samples, QString language) {
  const std::optional<ASREngine> active = activeEngine_;
  // The active case is read once at the call. With no active case, or none in the map, the
  // iterator stays at end.
  const auto found = active ? engines_.find(*active) : engines_.end();
  if (found == engines_.end())
    throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("ASR"));
  // Held for the call, so the engine outlives a service torn down meanwhile.
  std::shared_ptr<TranscriptionEngine> engine = found->second;
  // The shared pointer held above keeps the engine alive across this await.
  auto transcribing = engine->transcribe(std::move(samples), std::move(language));
  QString text = co_await std::move(transcribing);
  co_return text;
}

}  // namespace parlwise
