// Loading the talker from a model folder, apart from the model so that the model can be
// built from any set of tensors.
#include "tts/qwen3/Qwen3TTSLM.h"
#include "tts/qwen3/Qwen3TTSLog.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise {

std::unique_ptr<Qwen3TTSLM> Qwen3TTSLM::load(const QString& folder, const Qwen3TTSLMConfig& config) {
  qCInfo(lcQwen3TTSLM).noquote() << QString("Qwen3TTSLM.load dir=%1").arg(folder);
  const auto tensors = Qwen3TTSModelCache::loadSafetensorsWeights(folder);
  qCInfo(lcQwen3TTSLM).noquote() << QString("Loaded %1 weight tensors").arg(tensors.size());
  return std::make_unique<Qwen3TTSLM>(config, tensors, ml::ConvertedTensorCache::besideCheckpoint(tensors));
}

}  // namespace parlwise
