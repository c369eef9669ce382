/*
 * Declares the feed-forward half, whose weights are looked up as prefix plus "linear1" or
 * "linear2" and their ".bias".
 */
#pragma once
// The conformer's macaron feed-forward half: linear2(SiLU(linear1(x))).
#include <string>

#include "ml/Blocks.h"
#include "ml/WeightStore.h"

namespace parlwise {

class CohereConformerFeedForward {
 public:
  CohereConformerFeedForward(ml::WeightStore& weights, const std::string& prefix, int64_t dModel, int64_t dFF);
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) const;

 private:
  ml::Linear linear1_, linear2_;
};

}  // namespace parlwise
