/*
 * Builds one Qwen3 decoder layer from the weights under a module prefix. When no module carries a
 * bias, the q/k/v and gate/up products are stacked into one product each. forward normalises the
 * input and projects it. A single token with stacked weights may take a fused path; otherwise it
 * splits the heads, norms and rotates q and k, writes keys and values into the cache rows and
 * attends over the cache prefix. It then adds the output projection to the input and passes the
 * sum through feedForward.
 */
#include "ml/qwen3/Qwen3TextDecoderLayer.h"

#include <cmath>

#include "ml/OneTokenAttention.h"

namespace parlwise {

namespace {

// Checkpoints may carry a bias even where the network has none; it is used when present.
ml::Linear linear(ml::WeightStore& w, const std::string& module, int64_t out, int64_t in) {
  const std::string bias = module + ".bias";
  return {w.matrix(module, out, in), w.has(bias) ? w.vector(bias, out) : nullptr};
}

// Stacked only without biases: the checkpoints that carry them are float.
ml::Linear stacked(ml::WeightStore& w, const std::vector<std::string>& modules, const std::vector<int64_t>& rows, int64_t in) {
  for (const auto& m : modules)
    if (w.has(m + ".bias")) return {};
  return {w.stackedMatrix(modules, rows, in), nullptr};
}

}  // namespace

// qkv_ and gateUp_ are declared before the separate products, so they are built first and can
// decide whether those are loaded. config_ is a reference, so the config passed in must outlive
// the layer.
Qwen3TextDecoderLayer::Qwen3TextDecoderLayer(const Qwen3TextDecoderConfig& c, ml::WeightStore& w, const std::string& p)
    : config_(c),
      qkv_(stacked(w, {p + "self_attn.q_proj", p + "self_attn.k_proj", p + "self_attn.v_proj"},
                   {c.numHeads * c.headDim, c.numKVHeads * c.headDim, c.numKVHeads * c.headDim}, c.hiddenSize)),
      gateUp_(stacked(w, {p + "mlp.gate_proj", p + "mlp.up_proj"}, {c.intermediateSize, c.intermediateSize}, c.hiddenSize)),
      q_(qkv_.weight ? ml::Linear{} : linear(w, p + "self_attn.q_proj", c.numHeads * c.headDim, c.hiddenSize)),
      k_(qkv_.weight ? ml::Linear{} : linear(w, p + "self_attn.k_proj", c.numKVHeads * c.headDim, c.hiddenSize)),
      v_(qkv_.weight ? ml::Linear{} : linear(w, p + "self_attn.v_proj", c.numKVHeads * c.headDim, c.hiddenSize)),
      o_(linear(w, p + "self_attn.o_proj", c.hiddenSize, c.numHeads * c.headDim)),
      gate_(gateUp_.weight ? ml::Linear{} : linear(w, p + "mlp.gate_proj", c.intermediateSize, c.hiddenSize)),
      up_(gateUp_.weight ? ml::Linear{} : linear(w, p + "mlp.up_proj", c.intermediateSize, c.hiddenSize)),
      down_(linear(w, p + "mlp.down_proj", c.hiddenSize, c.intermediateSize)),
      qNorm_{w.vector(p + "self_attn.q_norm.weight", c.headDim), c.rmsNormEps},
      kNorm_{w.vector(p + "self_attn.k_norm.weight", c.headDim), c.rmsNormEps},
      inputNorm_{w.vector(p + "input_layernorm.weight", c.hiddenSize), c.rmsNormEps},
      postNorm_{w.vector(p + "post_attention_layernorm.weight", c.hiddenSize), c.rmsNormEps} {}

ggml_tensor* Qwen3TextDecoderLayer::forward(ggml_context* ctx, ggml_tensor* x, const Qwen3LayerCache& cache,
                                            const Qwen3StepInputs& in) const {
  const int64_t tokens = x->ne[1], hd = config_.headDim;
  const int64_t heads = config_.numHeads, kvHeads = config_.numKVHeads;
  // For the default head width of 128, the scale is 1/sqrt(128), about 0.0884.
  const float scale = 1.0f / std::sqrt(float(hd));
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
  if (qkv_.weight) {
    ggml_tensor* y = qkv_.normed(ctx, inputNorm_, x);  // [(heads + 2 kvHeads) hd, tokens]: q, then k, then v
    const ml::OneTokenStep step{y, qNorm_.weight, kNorm_.weight, qNorm_.eps, in.positions, config_.ropeTheta, in.cacheRows,
                                cache.keys, cache.values, in.keys, in.mask, scale};
    // The fused step carries a single epsilon, so it is taken only for one token and when the q
    // and k norms agree on epsilon.
    if (tokens == 1 && qNorm_.eps == kNorm_.eps && ml::oneTokenStepApplies(step))
      return feedForward(ctx, o_.plus(ctx, ml::oneTokenStep(ctx, step), x));
    // Each view strides one token per row of y and starts at the head's offset. With the defaults,
    // k begins at float 16 * 128 = 2048 and v begins at 2048 + 1024 = 3072.
    auto heads3d = [&](int64_t n, int64_t firstHead) {
      return ggml_view_3d(ctx, y, hd, n, tokens, size_t(hd) * sizeof(float), y->nb[1], size_t(firstHead * hd) * sizeof(float));
    };
    q = heads3d(heads, 0);
    k = heads3d(kvHeads, heads);
    v = heads3d(kvHeads, heads + kvHeads);
  } else {
    ggml_tensor* h = inputNorm_(ctx, x);
    q = ggml_reshape_3d(ctx, q_(ctx, h), hd, heads, tokens);
    k = ggml_reshape_3d(ctx, k_(ctx, h), hd, kvHeads, tokens);
    v = ggml_reshape_3d(ctx, v_(ctx, h), hd, kvHeads, tokens);
  }
  q = qNorm_(ctx, q);
  k = kNorm_(ctx, k);
  q = ml::ropeNeox(ctx, q, in.positions, config_.ropeTheta);
  k = ml::ropeNeox(ctx, k, in.positions, config_.ropeTheta);

  // Rows [hd, tokens, kvHeads] go into the cache; attention reads the cache's first `keys` rows.
  ggml_tensor* keys = ggml_set_rows(ctx, cache.keys, ggml_permute(ctx, k, 0, 2, 1, 3), in.cacheRows);
  ggml_tensor* values = ggml_set_rows(ctx, cache.values, ggml_permute(ctx, v, 0, 2, 1, 3), in.cacheRows);
  keys = ggml_view_3d(ctx, keys, hd, in.keys, config_.numKVHeads, keys->nb[1], keys->nb[2], 0);
  values = ggml_view_3d(ctx, values, hd, in.keys, config_.numKVHeads, values->nb[1], values->nb[2], 0);

  return feedForward(ctx, o_.plus(ctx, ml::attention(ctx, q, keys, values, in.mask, scale), x));
}

ggml_tensor* Qwen3TextDecoderLayer::feedForward(ggml_context* ctx, ggml_tensor* x) const {
  // The stacked path norms and multiplies gate and up in one product, then applies the gated down
  // projection and the residual together.
  if (gateUp_.weight) return down_.gatedPlus(ctx, gateUp_.normed(ctx, postNorm_, x), x);
  ggml_tensor* h = postNorm_(ctx, x);
  return down_.plus(ctx, ml::swiglu(ctx, gate_(ctx, h), up_(ctx, h)), x);
}

}  // namespace parlwise
