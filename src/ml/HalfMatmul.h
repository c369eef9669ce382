#pragma once
// ggml operations over HalfKernels.h: F16 weights times F32 activations, as a plain product
// and as a 2-D convolution over channel-fastest activations read in place (no im2col copy).
#include <ggml.h>

namespace parlwise::ml {

// The CPU has the kernels and the product W x is worth them: W F16, x F32 with enough columns
// (ggml's own product is as fast for one or a few).
bool halfProductApplies(const ggml_tensor* w, const ggml_tensor* x);

// W [k, m] F16 times x F32 [k, ...] (rows of contiguous floats): F32 [m, ...].
ggml_tensor* halfProduct(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// Kernel [in, kW, kH, out] F16 over x F32 [in, W, H, N] (already padded, channels contiguous)
// with the same stride in both directions: F32 [out, W', H', N].
ggml_tensor* halfConv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride);

}  // namespace parlwise::ml
