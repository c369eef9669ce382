/*
 * Reads the convolution module's weights and builds its graph. The constructor takes the two
 * pointwise layers from the weight store and only describes the depthwise taps and bias in the
 * shared constants context. fill() must run after that context is allocated: it reads the raw
 * depthwise, bias and batch-norm values, transposes them and folds them. forward() then chains
 * pointwise, gate, depthwise, SiLU and pointwise.
 */
#include "asr/cohere/CohereConformerConvolution.h"

namespace parlwise {

namespace {
constexpr float kBatchNormEps = 0.00001f;
}

CohereConformerConvolution::CohereConformerConvolution(ml::WeightStore& w, const std::string& p, int64_t d, int64_t k,
                                                       ml::PersistentTensors& constants)
    : prefix_(p),
      d_(d),
      k_(k),
      pointwise1_{w.matrix(p + "pointwise_conv1", 2 * d, d, true), w.vector(p + "pointwise_conv1.bias", 2 * d)},
      pointwise2_{w.matrix(p + "pointwise_conv2", d, d, true), w.vector(p + "pointwise_conv2.bias", d)} {
  depthwise_.taps = ggml_new_tensor_2d(constants.ctx(), GGML_TYPE_F32, d, k);
  depthwise_.bias = ggml_new_tensor_1d(constants.ctx(), GGML_TYPE_F32, d);
}

void CohereConformerConvolution::fill(ml::WeightStore& w) const {
  auto values = [&](const std::string& name) { return ml::tensorFloats(*w.find(prefix_ + name)); };
  // Stored [d, k]; the block wants tap-major [k, d].
  const std::vector<float> kernel = values("depthwise_conv.weight");
  std::vector<float> taps(size_t(d_ * k_));
  for (int64_t c = 0; c < d_; ++c)
    for (int64_t j = 0; j < k_; ++j) taps[size_t(j * d_ + c)] = kernel[size_t(c * k_ + j)];
  std::vector<float> bias = values("depthwise_conv.bias");
  ml::foldBatchNorm(taps, bias, values("batch_norm.weight"), values("batch_norm.bias"), values("batch_norm.running_mean"),
                    values("batch_norm.running_var"), kBatchNormEps);
  ml::ComputeGraph::set(depthwise_.taps, taps.data(), taps.size() * 4);
  ml::ComputeGraph::set(depthwise_.bias, bias.data(), bias.size() * 4);
}

ggml_tensor* CohereConformerConvolution::forward(ggml_context* ctx, ggml_tensor* x) const {
  ggml_tensor* y = pointwise1_(ctx, x);  // [2d, T]
  const int64_t t = y->ne[1];
  // The first d rows of the 2d channels are the value half and the gate starts d elements further
  // on; ggml_cont makes each half contiguous before they are multiplied.
  ggml_tensor* a = ggml_cont(ctx, ggml_view_2d(ctx, y, d_, t, y->nb[1], 0));
  ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, y, d_, t, y->nb[1], size_t(d_) * y->nb[0]));
  y = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));
  y = ggml_silu(ctx, depthwise_(ctx, y));
  return pointwise2_(ctx, y);
}

}  // namespace parlwise
