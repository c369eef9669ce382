#pragma once
// The conformer's self-attention with relative positions: a fused qkv projection, a position
// projection without bias and the two learned biases u and v per head.
#include <string>

#include "ml/Blocks.h"
#include "ml/WeightStore.h"

namespace parlwise {

class CohereRelPositionAttention {
 public:
  CohereRelPositionAttention(ml::WeightStore& weights, const std::string& prefix, int64_t dModel, int64_t heads);
  // x [d, T]; posEmb [d, 2T - 1], rows for positions T - 1 down to -(T - 1).
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* posEmb) const;

 private:
  int64_t d_, heads_, headDim_;
  ml::Linear qkv_, out_, pos_;
  ggml_tensor* biasU_;
  ggml_tensor* biasV_;
};

}  // namespace parlwise
