#include "asr/ASRBenchmarkService.h"

namespace parlwise {

ASRBenchmarkError::ASRBenchmarkError(Code code, QString name)
    : code_(code), what_((name + QStringLiteral(" model is not loaded.")).toStdString()) {}

void ASRBenchmarkService::setActiveEngine(std::optional<ASREngine> engine,
                                          std::shared_ptr<TranscriptionEngine> implementation) {
  if (!implementation) engine.reset();
  engine_ = engine ? std::move(implementation) : nullptr;
  if (activeEngine_ == engine) return;
  activeEngine_ = engine;
  emit activeEngineChanged();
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
