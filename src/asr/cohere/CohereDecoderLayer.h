#pragma once
// One pre-norm decoder layer: causal self-attention over the key/value cache, cross-attention
// over the encoder states (projected once per utterance), and a ReLU or SiLU feed-forward.
#include <string>

#include "asr/cohere/CohereModelConfig.h"
#include "ml/Blocks.h"
#include "ml/WeightStore.h"

namespace parlwise {

struct CohereLayerCache {
  ggml_tensor* selfKeys = nullptr;     // F16 [headDim, capacity, heads]
  ggml_tensor* selfValues = nullptr;   // F16 [headDim, capacity, heads]
  ggml_tensor* crossKeys = nullptr;    // F16 [headDim, encoder frames, heads]
  ggml_tensor* crossValues = nullptr;  // F16 [headDim, encoder frames, heads]
};

struct CohereStepInputs {
  ggml_tensor* cacheRows = nullptr;  // I64 [tokens]: self-attention cache rows written
  ggml_tensor* mask = nullptr;       // F16 [keys, tokens]
  int64_t keys = 0;                  // self-attention rows attended (a prefix of the capacity)
  ggml_tensor* encoder = nullptr;    // [hidden, frames] when the cross cache is to be filled, else null
};

class CohereDecoderLayer {
 public:
  CohereDecoderLayer(const CohereDecoderConfig& config, ml::WeightStore& weights, const std::string& prefix);
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, const CohereLayerCache& cache, const CohereStepInputs& in) const;

 private:
  struct Attention {
    ml::Linear query, key, value, out;
  };
  const CohereDecoderConfig& config_;
  int64_t headDim_;
  ml::LayerNorm norm1_, norm2_, norm3_;
  Attention self_, cross_;
  ml::Linear denseIn_, denseOut_;
  bool silu_;
};

}  // namespace parlwise
