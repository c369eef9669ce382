#pragma once
// ggml operations over PanelKernels.h: F16, BF16, Q8_0, Q4_1 or Q5_1 weights times F32 activations, as a
// plain product and as a 2-D convolution over channel-fastest activations read in place (no
// im2col copy).
#include <ggml.h>

namespace parlwise::ml {

// The CPU has the kernels and the product W x is worth them: W F16, BF16, Q8_0, Q4_1 or Q5_1, x F32 with
// enough columns (for one or a few ggml's own product, which reads the weights once, is faster).
bool panelProductApplies(const ggml_tensor* w, const ggml_tensor* x);

// W [k, m] times x F32 [k, ...] (rows of contiguous floats), plus bias F32 [m] when given, then
// erf GELU when `gelu`: F32 [m, ...].
ggml_tensor* panelProduct(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias = nullptr,
                          bool gelu = false);

// Kernel [in, kW, kH, out] F16 or BF16 over x F32 [in, W, H, N] (already padded, channels contiguous)
// with the same stride in both directions, plus bias F32 [out] when given, then erf GELU when
// `gelu`: F32 [out, W' + 2 border, H' + 2 border, N] whose `border` outermost pixels are zero,
// so that it is the next convolution's padded input.
ggml_tensor* panelConv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride,
                         bool gelu = false, int border = 0);

// Erf GELU of contiguous F32 x, vectorised (ggml's calls the C library's erff per value).
ggml_tensor* panelGeluErf(ggml_context* ctx, ggml_tensor* x);

}  // namespace parlwise::ml
