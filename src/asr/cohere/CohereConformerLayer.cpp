/*
 * Assembles one conformer block from named weights and wires its forward pass. Each sub-module
 * reads a layer-normed copy of the running state and adds its output back. The two feed-forward
 * halves are scaled by 0.5 before they are added.
 */
#include "asr/cohere/CohereConformerLayer.h"

namespace parlwise {

namespace {

// Every norm here uses epsilon 1e-5, with weight and bias of width n.
ml::LayerNorm layerNorm(ml::WeightStore& w, const std::string& module, int64_t n) {
  return {w.vector(module + ".weight", n), w.vector(module + ".bias", n), 0.00001f};
}

}  // namespace

// The convolution only describes its tensors in the shared constants, so they must be allocated
// and filled before forward is computed.
CohereConformerLayer::CohereConformerLayer(const CohereEncoderConfig& c, ml::WeightStore& w, const std::string& p,
                                           ml::PersistentTensors& constants)
    : normFeedForward1_(layerNorm(w, p + "norm_feed_forward1", c.dModel)),
      normSelfAtt_(layerNorm(w, p + "norm_self_att", c.dModel)),
      normConv_(layerNorm(w, p + "norm_conv", c.dModel)),
      normFeedForward2_(layerNorm(w, p + "norm_feed_forward2", c.dModel)),
      normOut_(layerNorm(w, p + "norm_out", c.dModel)),
      feedForward1_(w, p + "feed_forward1.", c.dModel, int64_t(c.dModel) * c.ffExpansionFactor),
      feedForward2_(w, p + "feed_forward2.", c.dModel, int64_t(c.dModel) * c.ffExpansionFactor),
      selfAttn_(w, p + "self_attn.", c.dModel, c.nHeads),
      conv_(w, p + "conv.", c.dModel, c.convKernelSize, constants) {}

ggml_tensor* CohereConformerLayer::forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* posEmb) const {
  x = ggml_add(ctx, x, ggml_scale(ctx, feedForward1_.forward(ctx, normFeedForward1_(ctx, x)), 0.5f));
  x = ggml_add(ctx, x, selfAttn_.forward(ctx, normSelfAtt_(ctx, x), posEmb));
  x = ggml_add(ctx, x, conv_.forward(ctx, normConv_(ctx, x)));
  x = ggml_add(ctx, x, ggml_scale(ctx, feedForward2_.forward(ctx, normFeedForward2_(ctx, x)), 0.5f));
  return normOut_(ctx, x);
}

}  // namespace parlwise
