/*
 * Builds one pre-norm encoder layer from named weights and runs it inside a graph. The
 * layer-normed input goes through the query, key and value projections, then through attention
 * that stays inside the given windows or sits under an additive mask. An output projection is
 * added back to the input, and a layer-normed GELU feed-forward is added back after that. The
 * constructor settles once whether the three projections come as one stacked product or as three
 * separate linears, and forward branches on that choice.
 */
#include "asr/qwen3/Qwen3AudioEncoderLayer.h"

#include <cmath>

namespace parlwise {

namespace {

ml::Linear linear(ml::WeightStore& w, const std::string& module, int64_t out, int64_t in) {
  return {w.matrix(module, out, in, true), w.vector(module + ".bias", out)};
}

ml::LayerNorm layerNorm(ml::WeightStore& w, const std::string& module, int64_t n, float eps) {
  return {w.vector(module + ".weight", n), w.vector(module + ".bias", n), eps};
}

// Fuses the q, k and v projections of one attention block into a single linear whose output is 3 *
// d wide; a null weight in the result makes the constructor fall back to separate projections.
ml::Linear stacked(ml::WeightStore& w, const std::string& attention, int64_t d) {
  const auto s = w.stackedF16Linear({attention + "q_proj", attention + "k_proj", attention + "v_proj"}, d, d);
  return {s.weight, s.bias};
}

}  // namespace

Qwen3AudioEncoderLayer::Qwen3AudioEncoderLayer(const Qwen3AudioEncoderConfig& c, ml::WeightStore& w,
                                               const std::string& p)
    : heads_(c.encoderAttentionHeads),
      headDim_(c.dModel / c.encoderAttentionHeads),
      qkv_(stacked(w, p + "self_attn.", c.dModel)),
      out_(linear(w, p + "self_attn.out_proj", c.dModel, c.dModel)),
      fc1_(linear(w, p + "fc1", c.encoderFFNDim, c.dModel)),
      fc2_(linear(w, p + "fc2", c.dModel, c.encoderFFNDim)),
      attnNorm_(layerNorm(w, p + "self_attn_layer_norm", c.dModel, c.layerNormEps)),
      finalNorm_(layerNorm(w, p + "final_layer_norm", c.dModel, c.layerNormEps)) {
  // With stacked weights the separate q_, k_ and v_ stay default, and forward never reads them.
  if (qkv_.weight) return;
  q_ = linear(w, p + "self_attn.q_proj", c.dModel, c.dModel);
  k_ = linear(w, p + "self_attn.k_proj", c.dModel, c.dModel);
  v_ = linear(w, p + "self_attn.v_proj", c.dModel, c.dModel);
}

ggml_tensor* Qwen3AudioEncoderLayer::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask,
                                             const ml::AttentionWindows* windows) const {
  const int64_t tokens = x->ne[1];
  ggml_tensor* h = attnNorm_(ctx, x);
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;  // [headDim, heads, tokens]
  if (qkv_.weight) {
    ggml_tensor* y = qkv_(ctx, h);  // queries, keys and values of a token one after the other
    const size_t width = size_t(headDim_ * heads_) * sizeof(float);
    // View i starts i * width bytes into each token's column and keeps the column stride nb[1], so
    // q, k and v are read in place without a copy.
    auto part = [&](int i) {
      return ggml_view_3d(ctx, y, headDim_, heads_, tokens, size_t(headDim_) * sizeof(float), y->nb[1], i * width);
    };
    q = part(0), k = part(1), v = part(2);
  } else {
    auto heads = [&](const ml::Linear& proj) { return ggml_reshape_3d(ctx, proj(ctx, h), headDim_, heads_, tokens); };
    q = heads(q_), k = heads(k_), v = heads(v_);
  }
  ggml_tensor* attended = nullptr;
  if (windows) {
    attended = ml::windowAttention(ctx, q, k, v, *windows);
  } else {
    // Only the masked path permutes keys and values to [headDim, tokens, heads]; windowAttention
    // takes them in projection layout.
    k = ggml_permute(ctx, k, 0, 2, 1, 3);  // [headDim, tokens, heads]
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    attended = ml::attention(ctx, q, k, v, mask, 1.0f / std::sqrt(float(headDim_)));
  }
  x = ggml_add(ctx, x, out_(ctx, attended));
  ggml_tensor* f = fc2_(ctx, fc1_.gelu(ctx, finalNorm_(ctx, x)));
  return ggml_add(ctx, x, f);
}

}  // namespace parlwise
