#pragma once
// The conformer's convolution module: pointwise to 2d channels, gated linear unit, depthwise
// convolution with its batch norm folded in, SiLU, pointwise back to d.
#include <string>

#include "ml/Blocks.h"
#include "ml/ComputeGraph.h"
#include "ml/DepthwiseConv1d.h"
#include "ml/WeightStore.h"

namespace parlwise {

class CohereConformerConvolution {
 public:
  // The folded taps and bias are described in `constants`; fill() writes them once it is allocated.
  CohereConformerConvolution(ml::WeightStore& weights, const std::string& prefix, int64_t dModel, int64_t kernelSize,
                             ml::PersistentTensors& constants);
  void fill(ml::WeightStore& weights) const;
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) const;

 private:
  std::string prefix_;
  int64_t d_, k_;
  ml::Linear pointwise1_, pointwise2_;
  ml::DepthwiseConv1d depthwise_;
};

}  // namespace parlwise
