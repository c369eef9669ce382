/*
 * Adds layer operations to a ggml graph; nothing is computed here. Each block first checks whether
 * its tensors suit a specialised kernel: packed int8 products, the panel product, a fused layer
 * norm or one-token attention. If so, it emits that kernel with the bias, activation, norm or
 * residual folded in. Otherwise it builds the same formula from stock ggml ops. The Linear methods
 * all funnel through affine, product or packedInt8Product, so a new fused case usually means
 * another guard in front of those fallbacks.
 */
#include "ml/Blocks.h"

#include "ml/Int8Matmul.h"
#include "ml/LayerNormOp.h"
#include "ml/OneTokenAttention.h"
#include "ml/PanelKernels.h"
#include "ml/PanelMatmul.h"

namespace parlwise::ml {

// Packed int8 weights always take their own product, since ggml_mul_mat cannot read that packing.
// Other weights take the panel product when it applies and ggml_mul_mat otherwise.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  if (isPackedInt8(weight)) return packedInt8Product(ctx, weight, x);
  return panelProductApplies(weight, x) ? panelProduct(ctx, weight, x) : ggml_mul_mat(ctx, weight, x);
}

ggml_tensor* embeddingRows(ggml_context* ctx, ggml_tensor* table, ggml_tensor* ids) {
  return isPackedInt8(table) ? packedInt8Rows(ctx, table, ids) : ggml_get_rows(ctx, table, ids);
}

namespace {

// W x + b, then erf GELU when `gelu`: in one pass over the results where the panel product takes W.
ggml_tensor* affine(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* bias, bool gelu) {
  // Fusing is tried only when there is a bias or GELU to fold in; a plain W x goes through
  // product(), which may still choose the panel kernel. A non-F32 bias or a packed int8 weight
  // falls through to separate nodes.
  const bool fused = bias || gelu;
  if (fused && !isPackedInt8(weight) && panelProductApplies(weight, x) && (!bias || bias->type == GGML_TYPE_F32))
    return panelProduct(ctx, weight, x, bias, gelu);
  // The bias is added before GELU, giving geluErf(W x + b) as the fused path does.
  ggml_tensor* y = product(ctx, weight, x);
  if (bias) y = ggml_add(ctx, y, bias);
  return gelu ? geluErf(ctx, y) : y;
}

}  // namespace

ggml_tensor* Linear::operator()(ggml_context* ctx, ggml_tensor* x) const { return affine(ctx, weight, x, bias, false); }

ggml_tensor* Linear::gelu(ggml_context* ctx, ggml_tensor* x) const { return affine(ctx, weight, x, bias, true); }

ggml_tensor* normedProduct(ggml_context* ctx, ggml_tensor* weight, const RmsNorm& norm, ggml_tensor* x) {
  // The norm is folded into the int8 product only for one row of x and a contiguous F32 norm
  // weight. An RmsNorm without a weight always takes the two-step path.
  if (isPackedInt8(weight) && norm.weight && norm.weight->type == GGML_TYPE_F32 && ggml_is_contiguous(norm.weight) &&
      ggml_nrows(x) == 1)
    return packedInt8Product(ctx, weight, x, {norm.weight, norm.eps, nullptr});
  return product(ctx, weight, norm(ctx, x));
}

ggml_tensor* Linear::normed(ggml_context* ctx, const RmsNorm& norm, ggml_tensor* x) const {
  // normedProduct has no bias input, so a biased layer normalises first and then goes through
  // operator().
  return bias ? (*this)(ctx, norm(ctx, x)) : normedProduct(ctx, weight, norm, x);
}

namespace {

// The int8 product of this bias-free weight adds the residual as it writes its rows.
bool int8AddsResidual(ggml_tensor* weight, ggml_tensor* bias, const ggml_tensor* residual, int64_t rows) {
  // The residual must be F32 with packed elements, as wide as the weight's outputs and with as
  // many rows as x. For example, a weight with 1536 outputs applied to one token needs a residual
  // of [1536, 1].
  return isPackedInt8(weight) && !bias && residual->type == GGML_TYPE_F32 && residual->nb[0] == sizeof(float) &&
         residual->ne[0] == packedInt8Outputs(weight) && ggml_nrows(residual) == rows;
}

}  // namespace

ggml_tensor* Linear::plus(ggml_context* ctx, ggml_tensor* x, ggml_tensor* residual) const {
  // The fallback builds the product (with bias) and then adds the residual as a separate node.
  if (int8AddsResidual(weight, bias, residual, ggml_nrows(x))) return packedInt8Product(ctx, weight, x, {nullptr, 0, residual});
  return ggml_add(ctx, residual, (*this)(ctx, x));
}

ggml_tensor* Linear::gatedPlus(ggml_context* ctx, ggml_tensor* gateThenUp, ggml_tensor* residual) const {
  // The fused path needs one contiguous F32 row holding gate then up, twice the weight's input
  // width. For a weight reading 6144 inputs, gateThenUp must have ne0 = 12288. The kernel then
  // receives the un-activated row.
  if (int8AddsResidual(weight, bias, residual, 1) && int8GatedInputRuns() && ggml_nrows(gateThenUp) == 1 &&
      gateThenUp->type == GGML_TYPE_F32 && ggml_is_contiguous(gateThenUp) && gateThenUp->ne[0] == 2 * packedInt8Inputs(weight))
    return packedInt8Product(ctx, weight, gateThenUp, {nullptr, 0, residual, true});
  // In the fallback, plus() may still fold the residual into the int8 product after a separate
  // SwiGLU node.
  return plus(ctx, swiglu(ctx, gateThenUp), residual);
}

ggml_tensor* LayerNorm::operator()(ggml_context* ctx, ggml_tensor* x) const {
  // The fallback applies scale and shift only when present, so either may be null.
  if (layerNormOpApplies(x, weight, bias)) return layerNormOp(ctx, x, weight, bias, eps);
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (weight) y = ggml_mul(ctx, y, weight);
  return bias ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* RmsNorm::operator()(ggml_context* ctx, ggml_tensor* x) const {
  // There is no fused variant; a null weight leaves the plain normalised values.
  ggml_tensor* y = ggml_rms_norm(ctx, x, eps);
  return weight ? ggml_mul(ctx, y, weight) : y;
}

ggml_tensor* geluErf(ggml_context* ctx, ggml_tensor* x) {
  // The panel GELU runs only on contiguous F32 data with kernel support; anything else takes
  // ggml's own erf GELU.
  const bool vectorised = panel::kernelsSupported() && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x);
  return vectorised ? panelGeluErf(ctx, x) : ggml_gelu_erf(ctx, x);
}

ggml_tensor* swiglu(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* up) { return ggml_swiglu_split(ctx, gate, up); }
ggml_tensor* swiglu(ggml_context* ctx, ggml_tensor* gateThenUp) { return ggml_swiglu(ctx, gateThenUp); }

ggml_tensor* ropeNeox(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, float theta) {
  // Every element of ne0 is rotated (n_dims is the head width). The base is theta and the
  // frequency scale is 1. The extension factor is 0 and the attention factor is 1, so no
  // context-extension scaling applies.
  return ggml_rope_ext(ctx, x, positions, nullptr, int(x->ne[0]), GGML_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                       0.0f, 0.0f);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale) {
  const int64_t headDim = q->ne[0], heads = q->ne[1], tokens = q->ne[2];
  // A single query token takes the dedicated kernel when the inputs suit it. Any other case takes
  // flash attention, which wants queries as [headDim, tokens, heads].
  if (tokens == 1 && oneTokenAttentionApplies(q, k, v, mask)) return oneTokenAttention(ctx, q, k, v, mask, scale);
  ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [headDim, tokens, heads]
  ggml_tensor* o = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);
  // Accumulates in F32 rather than the op's default precision; the two zero arguments above turn
  // off the ALiBi bias and logit soft-capping.
  ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  return ggml_reshape_2d(ctx, o, headDim * heads, tokens);  // result is [headDim, heads, tokens]
}

ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride, int padding) {
  // The bias is reshaped to [1, 1, out, 1] so that it broadcasts over width, height and batch of
  // the [W', H', out, N] result.
  ggml_tensor* y = ggml_conv_2d(ctx, kernel, x, stride, stride, padding, padding, 1, 1);
  if (bias) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
  return y;
}

ggml_tensor* conv2dChannelsFirst(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride,
                                 int padding, bool gelu, int border) {
  const int64_t in = kernel->ne[0], kw = kernel->ne[1], kh = kernel->ne[2], out = kernel->ne[3];
  // Standard output size. For example, W = 64, padding 1, kW = 3 and stride 2 give (64 + 2 - 3) /
  // 2 + 1 = 32 columns.
  const int64_t ow = (x->ne[1] + 2 * padding - kw) / stride + 1, oh = (x->ne[2] + 2 * padding - kh) / stride + 1;
  const int64_t n = x->ne[3];
  // The panel convolution takes no padding argument, so the input is zero-padded first and the
  // panel kernel sees padding already in place.
  if ((kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_BF16) && panelProductApplies(kernel, x) &&
      (!bias || bias->type == GGML_TYPE_F32)) {
    ggml_tensor* padded = padding ? ggml_pad_ext(ctx, x, 0, 0, padding, padding, padding, padding, 0, 0) : x;
    return panelConv2d(ctx, kernel, bias, padded, stride, gelu, border);
  }
  ggml_tensor* y = nullptr;
  if (in == 1) {
    // [1, W, H, N] is [W, H, 1, N] in memory; im2col orders each patch kW fastest, as the kernel does.
    ggml_tensor* planes = ggml_reshape_4d(ctx, x, x->ne[1], x->ne[2], 1, n);
    ggml_tensor* shape = ggml_reshape_4d(ctx, kernel, kw, kh, 1, out);
    ggml_tensor* patches = ggml_im2col(ctx, shape, planes, stride, stride, padding, padding, 1, 1, true, kernel->type);
    // A [kW*kH, out] weight times patches [kW*kH, ow*oh*n] yields [out, ow*oh*n], which is
    // reshaped to the channel-fastest result.
    y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, kw * kh, out), ggml_reshape_2d(ctx, patches, kw * kh, ow * oh * n));
    y = ggml_reshape_4d(ctx, y, out, ow, oh, n);
  } else {
    ggml_tensor* padded = padding ? ggml_pad_ext(ctx, x, 0, 0, padding, padding, padding, padding, 0, 0) : x;
    // Each tap (tx, ty) multiplies its [in, out] kernel slice by a view that starts at that pixel
    // of the padded input and steps `stride` pixels. Summing the products gives the convolution,
    // so a 3x3 kernel costs 9 products and 8 additions.
    for (int64_t ty = 0; ty < kh; ++ty)
      for (int64_t tx = 0; tx < kw; ++tx) {
        ggml_tensor* tap = ggml_view_2d(ctx, kernel, in, out, kernel->nb[3], size_t(tx) * kernel->nb[1] + size_t(ty) * kernel->nb[2]);
        ggml_tensor* taken = ggml_view_4d(ctx, padded, in, ow, oh, n, stride * padded->nb[1], stride * padded->nb[2],
                                          padded->nb[3], size_t(tx) * padded->nb[1] + size_t(ty) * padded->nb[2]);
        ggml_tensor* part = ggml_mul_mat(ctx, tap, taken);
        y = y ? ggml_add(ctx, y, part) : part;
      }
  }
  // Here out is ne0 of the result, so the [out] bias broadcasts without a reshape.
  if (bias) y = ggml_add(ctx, y, bias);
  if (gelu) y = geluErf(ctx, y);
  // With a border, zeros surround the result's width and height while the channels stay untouched.
  return border ? ggml_pad_ext(ctx, y, 0, 0, border, border, border, border, 0, 0) : y;
}

ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride, int padding) {
  // The bias becomes [1, out] to broadcast along the T' axis of the result.
  ggml_tensor* y = ggml_conv_1d(ctx, kernel, x, stride, padding, 1);
  if (bias) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  return y;
}

}  // namespace parlwise::ml
