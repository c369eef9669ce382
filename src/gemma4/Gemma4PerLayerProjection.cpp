/*
 * Computes each layer's input for one position. The Half input embedding is widened to float,
 * multiplied by the projection matrix kept in float, and scaled. Each layer's slice is then
 * RMS-normalised with the norm weights, added to the token's raw per-layer row, scaled again and
 * narrowed back to Half. Both weight tables are widened once in the constructor.
 */
#include "gemma4/Gemma4PerLayerProjection.h"

#include <cmath>

#include "gemma4/Gemma4EmbeddingStore.h"

namespace parlwise::gemma4 {
namespace {

std::vector<float> widened(const std::vector<Half>& values) {
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = halfToFloat(values[i]);
  return out;
}

}  // namespace

Gemma4PerLayerProjection::Gemma4PerLayerProjection(std::shared_ptr<const Gemma4EmbeddingStore> store, const Gemma4Config& config)
    : config_(config),
      store_(std::move(store)),
      projectionWeightsFP32_(widened(store_->projectionWeights())),
      normWeightsFP32_(widened(store_->projectionNormWeights())) {}

void Gemma4PerLayerProjection::project(const Half* inputsEmbeds, const Half* perLayerRaw, Half* output) const {
  const int64_t h = config_.hiddenSize, layers = config_.numLayers, p = config_.perLayerInputDim;
  std::vector<float> x(static_cast<size_t>(h)), projected(static_cast<size_t>(layers * p));
  for (int64_t i = 0; i < h; ++i) x[size_t(i)] = halfToFloat(inputsEmbeds[i]);
  // Row r of the matrix produces output r. Each row holds H floats, so the matrix is (L·P) × H.
  for (int64_t r = 0; r < layers * p; ++r) {
    const float* w = projectionWeightsFP32_.data() + r * h;
    float sum = 0;
    for (int64_t c = 0; c < h; ++c) sum += w[c] * x[size_t(c)];
    projected[size_t(r)] = sum * config_.projectionScale;
  }
  for (int64_t layer = 0; layer < layers; ++layer) {
    const float* s = projected.data() + layer * p;
    float squares = 0;
    for (int64_t t = 0; t < p; ++t) squares += s[t] * s[t];
    // eps sits inside the root, so an all-zero slice gives 1/sqrt(eps) rather than a division by
    // zero.
    const float r = 1.0f / std::sqrt(config_.rmsNormEps + squares / float(p));
    for (int64_t t = 0; t < p; ++t) {
      const int64_t i = layer * p + t;
      // The norm weights are shared by all layers and indexed by t alone.
      output[i] = floatToHalf(config_.perLayerInputScale * (s[t] * r * normWeightsFP32_[size_t(t)] + halfToFloat(perLayerRaw[i])));
    }
  }
}

}  // namespace parlwise::gemma4
