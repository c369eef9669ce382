// Loading the talker from a model folder, apart from the model so that the model can be
// built from any set of tensors.
#include "tts/qwen3/Qwen3TTSLM.h"
#include "tts/qwen3/Qwen3TTSLog.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise {

Qwen3TTSWeights qwen3TTSWeightsFromEnvironment() {
  return qEnvironmentVariable("PARLWISE_TTS_WEIGHTS").compare("bf16", Qt::CaseInsensitive) == 0 ? Qwen3TTSWeights::stored
                                                                                                : Qwen3TTSWeights::eightBit;
}

std::unique_ptr<Qwen3TTSLM> Qwen3TTSLM::load(const QString& folder, const Qwen3TTSLMConfig& config) {
  qCInfo(lcQwen3TTSLM).noquote() << QString("Qwen3TTSLM.load dir=%1").arg(folder);
  const auto tensors = Qwen3TTSModelCache::loadSafetensorsWeights(folder);
  qCInfo(lcQwen3TTSLM).noquote() << QString("Loaded %1 weight tensors").arg(tensors.size());
  const Qwen3TTSWeights weights = qwen3TTSWeightsFromEnvironment();
  qCInfo(lcQwen3TTSLM).noquote() << QString("Talker weights: %1").arg(weights == Qwen3TTSWeights::stored ? "as stored" : "8-bit");
  return std::make_unique<Qwen3TTSLM>(config, tensors, weights, ml::ConvertedTensorCache::besideCheckpoint(tensors));
}

}  // namespace parlwise
