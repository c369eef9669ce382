#pragma once
// Layer norm over ne0 with its weight and bias in one pass: ggml's norm, multiply and add are
// three operations, each a pass over the activations and a wait for every thread.
#include <ggml.h>

namespace parlwise::ml {

// The CPU runs the vectorised pass and x (F32, rows of contiguous floats), weight and bias
// (F32 [ne0] each, or null) suit it.
bool layerNormOpApplies(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias);

// (x - mean) / sqrt(variance + eps) * weight + bias over each row of x.
ggml_tensor* layerNormOp(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

}  // namespace parlwise::ml
