#pragma once
// One pre-norm transformer layer of the audio encoder: windowed self-attention with biases,
// then a GELU feed-forward.
#include <string>

#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/Blocks.h"
#include "ml/WeightStore.h"

namespace parlwise {

class Qwen3AudioEncoderLayer {
 public:
  Qwen3AudioEncoderLayer(const Qwen3AudioEncoderConfig& config, ml::WeightStore& weights, const std::string& prefix);
  // x [dModel, tokens]; mask F16 [tokens, tokens].
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask) const;

 private:
  int64_t heads_, headDim_;
  ml::Linear q_, k_, v_, out_, fc1_, fc2_;
  ml::LayerNorm attnNorm_, finalNorm_;
};

}  // namespace parlwise
