/*
 * Builds the relative-position attention graph for one conformer layer: x is projected once into
 * q, k and v, each is viewed as heads, and these go with the projected position embeddings and
 * per-head biases to the shared ml::relPositionAttention.
 */
#include "asr/cohere/CohereRelPositionAttention.h"

#include <cmath>

#include "ml/RelPositionAttention.h"

namespace parlwise {

CohereRelPositionAttention::CohereRelPositionAttention(ml::WeightStore& w, const std::string& p, int64_t d, int64_t heads)
    : d_(d),
      heads_(heads),
      headDim_(d / heads),
      qkv_{w.matrix(p + "qkv_proj", 3 * d, d, true), w.vector(p + "qkv_proj.bias", 3 * d)},
      out_{w.matrix(p + "out_proj", d, d, true), w.vector(p + "out_proj.bias", d)},
      pos_{w.matrix(p + "pos_proj", d, d, true), nullptr},
      biasU_(w.vector(p + "pos_bias_u", d)),
      biasV_(w.vector(p + "pos_bias_v", d)) {}

ggml_tensor* CohereRelPositionAttention::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* posEmb) const {
  const int64_t t = x->ne[1];
  ggml_tensor* qkv = qkv_(ctx, x);  // [3d, T]: q, k, v in this order
  const size_t f = ggml_element_size(qkv);
  auto part = [&](int i) {
    // Each view is [headDim, heads, T] over the fused rows, with offset i * d selecting q, k or v.
    // With d 1280 and 8 heads, headDim is 160 and k starts at row 1280.
    return ggml_view_3d(ctx, qkv, headDim_, heads_, t, headDim_ * f, qkv->nb[1], size_t(i) * size_t(d_) * f);
  };
  ggml_tensor* pos = ggml_reshape_3d(ctx, pos_(ctx, posEmb), headDim_, heads_, posEmb->ne[1]);
  ggml_tensor* u = ggml_reshape_2d(ctx, biasU_, headDim_, heads_);
  ggml_tensor* v = ggml_reshape_2d(ctx, biasV_, headDim_, heads_);
  // With headDim 160 the scale is 1 / sqrt(160), about 0.079.
  const float scale = 1.0f / std::sqrt(float(headDim_));
  return out_(ctx, ml::relPositionAttention(ctx, part(0), part(1), part(2), pos, u, v, scale));
}

}  // namespace parlwise
