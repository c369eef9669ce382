#pragma once
// Depthwise 1-D convolution over a sequence [channels, T] with "same" zero padding, as a sum
// of shifted, per-channel scaled copies; and the folding of an inference-mode batch norm into
// its taps and bias.
#include <ggml.h>

#include <vector>

#include "ml/Safetensors.h"

namespace parlwise::ml {

struct DepthwiseConv1d {
  ggml_tensor* taps = nullptr;  // F32 [channels, k]: tap j of every channel is contiguous
  ggml_tensor* bias = nullptr;  // F32 [channels] or null
  ggml_tensor* operator()(ggml_context* ctx, ggml_tensor* x) const;
};

// Float tensor values widened to F32, row-major as stored.
std::vector<float> tensorFloats(const TensorView& t);

// taps [k][channels] and bias [channels] of a convolution followed by
// gamma * (y - mean) / sqrt(var + eps) + beta become those of the one convolution.
void foldBatchNorm(std::vector<float>& taps, std::vector<float>& bias, const std::vector<float>& gamma,
                   const std::vector<float>& beta, const std::vector<float>& mean, const std::vector<float>& var,
                   float eps);

}  // namespace parlwise::ml
