/*
 * Holds the two biased linear layers of a feed-forward half, widening d to dFF and back with SiLU
 * in between.
 */
#include "asr/cohere/CohereConformerFeedForward.h"

namespace parlwise {

CohereConformerFeedForward::CohereConformerFeedForward(ml::WeightStore& w, const std::string& p, int64_t d, int64_t ff)
    : linear1_{w.matrix(p + "linear1", ff, d, true), w.vector(p + "linear1.bias", ff)},
      linear2_{w.matrix(p + "linear2", d, ff, true), w.vector(p + "linear2.bias", d)} {}

ggml_tensor* CohereConformerFeedForward::forward(ggml_context* ctx, ggml_tensor* x) const {
  return linear2_(ctx, ggml_silu(ctx, linear1_(ctx, x)));
}

}  // namespace parlwise
