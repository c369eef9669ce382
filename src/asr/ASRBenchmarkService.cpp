#include "asr/ASRBenchmarkService.h"

namespace parlwise {

ASRBenchmarkError::ASRBenchmarkError(Code code, const QString& name)
    : CodedError(code, name + (code == Code::modelNotLoaded ? QStringLiteral(" model is not loaded.")
                                                            : QStringLiteral(" module is not available in this build."))) {}

void ASRBenchmarkService::setActiveEngine(std::optional<ASREngine> engine,
                                          std::shared_ptr<TranscriptionEngine> implementation) {
  if (!implementation) engine.reset();
  engine_ = engine ? std::move(implementation) : nullptr;
  if (activeEngine_ == engine) return;
  activeEngine_ = engine;
  emit activeEngineChanged();
}

QString ASRBenchmarkService::activeModelLabel() const {
  return activeEngine_ && engine_ ? engine_->loadedModelLabel() : QString();
}

void ASRBenchmarkService::unload(ASREngine engine) {
  if (activeEngine_ != engine) return;
  if (engine_) engine_->unload();
  setActiveEngine(std::nullopt, nullptr);
}

void ASRBenchmarkService::unloadQwen() { unload(ASREngine::qwen); }
void ASRBenchmarkService::unloadCohere() { unload(ASREngine::cohere); }

void ASRBenchmarkService::unloadAll() {
  if (engine_) engine_->unload();
  setActiveEngine(std::nullopt, nullptr);
}

QCoro::Task<QString> ASRBenchmarkService::transcribe(std::vector<float> samples, QString language) {
  if (!activeEngine_ || !engine_) throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("ASR"));
  // Held for the call, so an unload meanwhile cannot free the running engine.
  auto engine = engine_;
  auto transcribing = engine->transcribe(std::move(samples), std::move(language));
  QString text = co_await std::move(transcribing);
  co_return text;
}

}  // namespace parlwise
