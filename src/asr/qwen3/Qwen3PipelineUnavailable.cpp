// Stands in for the model code in a build without it: every load fails with a clear reason.
#include <stdexcept>

#include "asr/qwen3/QwenASREngine.h"

namespace parlwise {

QwenASRBackend QwenASRBackend::pipeline() {
  QwenASRBackend backend;
  backend.load = [](QString, Progress) -> QCoro::Task<std::shared_ptr<const QwenRecognizer>> {
    throw std::runtime_error("The Qwen3-ASR model code is not part of this build.");
    co_return std::shared_ptr<const QwenRecognizer>();
  };
  backend.download = [](QString, Progress) -> QCoro::Task<> {
    throw std::runtime_error("The Qwen3-ASR model code is not part of this build.");
    co_return;
  };
  backend.deleteCache = [](const QString&) {};
  return backend;
}

}  // namespace parlwise
