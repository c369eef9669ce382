#pragma once
// The network blocks every model on the tensor layer shares. Activations are F32 with ggml's
// axis order (ne0 fastest): a sequence is [width, tokens].
#include <ggml.h>

namespace parlwise::ml {

// W x for a weight from WeightStore::matrix (float, ggml block type or packed int8), x F32.
// F16, BF16, Q8_0, Q4_1 and Q5_1 weights times many columns take PanelMatmul.h's product on AVX2.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);
// Rows `ids` (I32 [n]) of such a matrix used as an embedding table: F32 [width, n].
ggml_tensor* embeddingRows(ggml_context* ctx, ggml_tensor* table, ggml_tensor* ids);

struct RmsNorm;
// W norm(x), the norm inside the product where it can be (a packed weight and one token).
ggml_tensor* normedProduct(ggml_context* ctx, ggml_tensor* weight, const RmsNorm& norm, ggml_tensor* x);

// y = W x (+ b); W is [in, out] in ggml order (a row-major [out, in] checkpoint matrix), any
// float or block type.
struct Linear {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* operator()(ggml_context* ctx, ggml_tensor* x) const;
  // geluErf(W x + b), in the product's own pass where it can be.
  ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x) const;
  // W norm(x) (+ b), as normedProduct.
  ggml_tensor* normed(ggml_context* ctx, const RmsNorm& norm, ggml_tensor* x) const;
  // residual + W x (+ b), the sum inside the product where it can be.
  ggml_tensor* plus(ggml_context* ctx, ggml_tensor* x, ggml_tensor* residual) const;
  // residual + W swiglu(gateThenUp) (+ b), the SwiGLU inside the product where it can be.
  ggml_tensor* gatedPlus(ggml_context* ctx, ggml_tensor* gateThenUp, ggml_tensor* residual) const;
};

struct LayerNorm {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  float eps = 1e-5f;
  ggml_tensor* operator()(ggml_context* ctx, ggml_tensor* x) const;
};

// Over ne0; a [dim] weight broadcasts over heads and tokens.
struct RmsNorm {
  ggml_tensor* weight = nullptr;
  float eps = 1e-6f;
  ggml_tensor* operator()(ggml_context* ctx, ggml_tensor* x) const;
};

ggml_tensor* geluErf(ggml_context* ctx, ggml_tensor* x);
// silu(gate) * up
ggml_tensor* swiglu(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* up);
// The same of one tensor [2n, ...] holding gate then up.
ggml_tensor* swiglu(ggml_context* ctx, ggml_tensor* gateThenUp);

// x [headDim, heads, tokens]; element j pairs with j + headDim/2, angle position * theta^(-2j/headDim).
ggml_tensor* ropeNeox(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, float theta);

// Scaled dot-product attention with grouped key/value heads (query head h uses key/value head
// h / (heads / kvHeads)). q [headDim, heads, tokens]; k, v [headDim, keys, kvHeads]; mask F16
// [keys, tokens] added to the scores (-inf hides), or null. Result [headDim * heads, tokens].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale);

// 2-D convolution, kernel [kW, kH, in, out] (F16/F32), bias [out] or null, x [W, H, in, N],
// result [W', H', out, N].
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride, int padding);

// 2-D convolution over channel-fastest activations x [in, W, H, N] with the kernel in the
// checkpoint's channels-last order [in, kW, kH, out] (F16/F32), bias [out] or null; result
// [out, W', H', N], again channel-fastest. One matrix product per kernel tap over a strided
// view of the padded input: no im2col copy, whose reads across channel planes cost about as
// much as the products. A single input channel takes im2col, which is then small. An F16
// kernel on an AVX2 CPU takes one product over every tap instead (PanelMatmul.h).
// With `gelu`, erf GELU follows; `border` zero pixels around W' and H' of the result make it the
// next convolution's input already padded (give that one padding 0).
ggml_tensor* conv2dChannelsFirst(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride,
                                 int padding, bool gelu = false, int border = 0);

// 1-D convolution, kernel [k, in, out], x [T, in], result [T', out].
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride, int padding);

}  // namespace parlwise::ml
