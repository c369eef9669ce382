/*
 * Builds one decoder layer and the graph for a decoding step. forward() normalises, writes this
 * step's self-attention keys and values into the cache rows named by cacheRows, and attends over
 * the first in.keys rows under the mask. Cross-attention then runs over encoder keys and values,
 * which are projected and copied into the cache only when in.encoder is set. The step finishes
 * with the feed-forward, and each sub-layer adds its result back to x.
 */
#include "asr/cohere/CohereDecoderLayer.h"

#include <cmath>

namespace parlwise {

namespace {

ml::Linear linear(ml::WeightStore& w, const std::string& module, int64_t out, int64_t in) {
  return {w.matrix(module, out, in, true), w.vector(module + ".bias", out)};
}

ml::LayerNorm layerNorm(ml::WeightStore& w, const std::string& module, int64_t n) {
  return {w.vector(module + ".weight", n), w.vector(module + ".bias", n), 0.00001f};
}

}  // namespace

CohereDecoderLayer::CohereDecoderLayer(const CohereDecoderConfig& c, ml::WeightStore& w, const std::string& p)
    : config_(c),
      headDim_(c.hiddenSize / c.numAttentionHeads),
      norm1_(layerNorm(w, p + "layer_norm_1", c.hiddenSize)),
      norm2_(layerNorm(w, p + "layer_norm_2", c.hiddenSize)),
      norm3_(layerNorm(w, p + "layer_norm_3", c.hiddenSize)),
      denseIn_(linear(w, p + "third_sub_layer.dense_in", c.innerSize, c.hiddenSize)),
      denseOut_(linear(w, p + "third_sub_layer.dense_out", c.hiddenSize, c.innerSize)),
      // Only these two exact names select SiLU; every other name, "relu" included, is ReLU.
      silu_(c.hiddenAct == "silu" || c.hiddenAct == "swish") {
  const int64_t h = c.hiddenSize;
  auto attention = [&](const std::string& sub) {
    return Attention{linear(w, sub + "query_net", h, h), linear(w, sub + "key_net", h, h),
                     linear(w, sub + "value_net", h, h), linear(w, sub + "out_proj", h, h)};
  };
  self_ = attention(p + "first_sub_layer.");
  cross_ = attention(p + "second_sub_layer.");
}

ggml_tensor* CohereDecoderLayer::forward(ggml_context* ctx, ggml_tensor* x, const CohereLayerCache& cache,
                                         const CohereStepInputs& in) const {
  const int64_t tokens = x->ne[1], heads = config_.numAttentionHeads, hd = headDim_;
  // Scaled dot-product attention: hd 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(float(hd));
  auto split = [&](ggml_tensor* y, int64_t n) { return ggml_reshape_3d(ctx, y, hd, heads, n); };
  auto rows = [&](ggml_tensor* y) { return ggml_permute(ctx, y, 0, 2, 1, 3); };  // [hd, n, heads]

  ggml_tensor* h = norm1_(ctx, x);
  // set_rows returns the cache with the new rows written, and attention reads that result, so this
  // step's keys are in place before they are used.
  ggml_tensor* keys = ggml_set_rows(ctx, cache.selfKeys, rows(split(self_.key(ctx, h), tokens)), in.cacheRows);
  ggml_tensor* values = ggml_set_rows(ctx, cache.selfValues, rows(split(self_.value(ctx, h), tokens)), in.cacheRows);
  // Only the first in.keys rows of the capacity are viewed; rows beyond them are not attended.
  keys = ggml_view_3d(ctx, keys, hd, in.keys, heads, keys->nb[1], keys->nb[2], 0);
  values = ggml_view_3d(ctx, values, hd, in.keys, heads, values->nb[1], values->nb[2], 0);
  x = ggml_add(ctx, x, self_.out(ctx, ml::attention(ctx, split(self_.query(ctx, h), tokens), keys, values, in.mask, scale)));

  h = norm2_(ctx, x);
  // Without encoder input, cross keys and values come straight from the cache filled on an earlier
  // call.
  ggml_tensor* crossKeys = cache.crossKeys;
  ggml_tensor* crossValues = cache.crossValues;
  if (in.encoder) {  // the first call of an utterance projects the encoder states once
    const int64_t frames = in.encoder->ne[1];
    crossKeys = ggml_cpy(ctx, rows(split(cross_.key(ctx, in.encoder), frames)), cache.crossKeys);
    crossValues = ggml_cpy(ctx, rows(split(cross_.value(ctx, in.encoder), frames)), cache.crossValues);
  }
  x = ggml_add(ctx, x,
               cross_.out(ctx, ml::attention(ctx, split(cross_.query(ctx, h), tokens), crossKeys, crossValues, nullptr, scale)));

  h = denseIn_(ctx, norm3_(ctx, x));
  h = silu_ ? ggml_silu(ctx, h) : ggml_relu(ctx, h);
  return ggml_add(ctx, x, denseOut_(ctx, h));
}

}  // namespace parlwise
