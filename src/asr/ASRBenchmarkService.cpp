#include "asr/ASRBenchmarkService.h"

#include "asr/EngineRegistry.h"
#include "asr/cohere/CohereTranscribeEngine.h"
#include "asr/qwen3/QwenASREngine.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLEngine.h"
#include "foundation/ModelDownloadTask.h"

namespace parlwise {

ASRBenchmarkError::ASRBenchmarkError(Code code, const QString& name)
    : CodedError(code, name + (code == Code::modelNotLoaded ? QStringLiteral(" model is not loaded.")
                                                            : QStringLiteral(" module is not available in this build."))) {}

ASRBenchmarkService::Engines ASRBenchmarkService::standardEngines() {
  return {{ASREngine::qwen, std::make_shared<QwenASREngine>()},
          {ASREngine::cohere, std::make_shared<CohereTranscribeEngine>()},
          {ASREngine::qwenCoreML, std::make_shared<Qwen3ASRCoreMLEngine>()}};
}

ASRBenchmarkService::ASRBenchmarkService(QObject* parent) : ASRBenchmarkService(standardEngines(), parent) {}

ASRBenchmarkService::ASRBenchmarkService(Engines engines, QObject* parent)
    : QObject(parent), engines_(std::move(engines)) {}

ASRBenchmarkService::~ASRBenchmarkService() = default;

TranscriptionEngine* ASRBenchmarkService::engine(ASREngine engine) const {
  const auto it = engines_.find(engine);
  return it == engines_.end() ? nullptr : it->second.get();
}

QwenASREngine* ASRBenchmarkService::qwenEngine() const {
  return dynamic_cast<QwenASREngine*>(engine(ASREngine::qwen));
}

void ASRBenchmarkService::setActiveEngine(std::optional<ASREngine> engine) {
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
  unloadAll();
  QPointer<ASRBenchmarkService> self(this);
  auto load = loading->load(std::move(modelID));
  co_await std::move(load);
  if (self) self->setActiveEngine(which);
}

void ASRBenchmarkService::unloadEngine(ASREngine which) {
  if (TranscriptionEngine* e = engine(which)) e->unload();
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
  for (const ASREngine which : {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML})
    if (TranscriptionEngine* e = engine(which)) e->unload();
  setActiveEngine(std::nullopt);
}

void ASRBenchmarkService::setPromptHintWords(const QStringList& words) {
  if (promptHintWords_ != words) {
    promptHintWords_ = words;
    emit promptHintWordsChanged();
  }
  if (QwenASREngine* qwen = qwenEngine()) qwen->setContextHintWords(words);
}

void ASRBenchmarkService::setRefinementOptions(const std::optional<LLMRefinementOptions>& options) {
  refinementOptions_ = options;
  emit refinementOptionsChanged();
  if (QwenASREngine* qwen = qwenEngine()) qwen->setRefinementOptions(options);
}

QCoro::Task<QString> ASRBenchmarkService::transcribe(std::vector<float> samples, QString language) {
  const std::optional<ASREngine> active = activeEngine_;
  const auto found = active ? engines_.find(*active) : engines_.end();
  if (found == engines_.end())
    throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("ASR"));
  // Held for the call, so the engine outlives a service torn down meanwhile.
  std::shared_ptr<TranscriptionEngine> engine = found->second;
  auto transcribing = engine->transcribe(std::move(samples), std::move(language));
  QString text = co_await std::move(transcribing);
  co_return text;
}

}  // namespace parlwise
