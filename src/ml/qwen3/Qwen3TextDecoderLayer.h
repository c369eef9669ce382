#pragma once
// One pre-norm Qwen3 decoder layer: grouped-query attention with per-head RMS norms on q and
// k, NEOX rotary positions and a key/value cache, then a SwiGLU MLP. Float and quantised
// checkpoints share this body; only the weights' ggml types differ.
#include <string>

#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/Blocks.h"
#include "ml/WeightStore.h"

namespace parlwise {

struct Qwen3LayerCache {
  ggml_tensor* keys = nullptr;    // F16 [headDim, capacity, kvHeads]
  ggml_tensor* values = nullptr;  // F16 [headDim, capacity, kvHeads]
};

// The per-step inputs every layer shares.
struct Qwen3StepInputs {
  ggml_tensor* positions = nullptr;  // I32 [tokens]: rotary positions
  ggml_tensor* cacheRows = nullptr;      // I64 [tokens]: cache rows written
  ggml_tensor* mask = nullptr;       // F16 [keys, tokens]
  int64_t keys = 0;                  // cache rows attended (a prefix of the capacity)
};

class Qwen3TextDecoderLayer {
 public:
  Qwen3TextDecoderLayer(const Qwen3TextDecoderConfig& config, ml::WeightStore& weights, const std::string& prefix);
  // x [hiddenSize, tokens]; writes this step's keys and values into the cache.
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, const Qwen3LayerCache& cache, const Qwen3StepInputs& in) const;

 private:
  // The residual block after attention: x plus the gated MLP of its norm.
  ggml_tensor* feedForward(ggml_context* ctx, ggml_tensor* x) const;

  const Qwen3TextDecoderConfig& config_;
  // q/k/v and gate/up stacked into one product each where the weights allow (else null and
  // the separate ones are used).
  ml::Linear qkv_, gateUp_;
  ml::Linear q_, k_, v_, o_, gate_, up_, down_;
  ml::RmsNorm qNorm_, kNorm_, inputNorm_, postNorm_;
};

}  // namespace parlwise
