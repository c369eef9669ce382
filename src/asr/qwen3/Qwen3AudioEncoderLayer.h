#pragma once
// One pre-norm transformer layer of the audio encoder: windowed self-attention with biases,
// then a GELU feed-forward.
#include <string>

#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/Blocks.h"
#include "ml/WindowAttention.h"
#include "ml/WeightStore.h"

namespace parlwise {

class Qwen3AudioEncoderLayer {
 public:
  Qwen3AudioEncoderLayer(const Qwen3AudioEncoderConfig& config, ml::WeightStore& weights, const std::string& prefix);
  // x [dModel, tokens]. Attention stays inside `windows` where ml::windowAttention runs (a
  // scale of 1 / sqrt(headDim) in them), else `mask` F16 [tokens, tokens] hides the rest.
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const ml::AttentionWindows* windows) const;

 private:
  int64_t heads_, headDim_;
  // The query, key and value projections as one product where the checkpoint allows it (qkv_),
  // else one by one.
  ml::Linear qkv_, q_, k_, v_, out_, fc1_, fc2_;
  ml::LayerNorm attnNorm_, finalNorm_;
};

}  // namespace parlwise
