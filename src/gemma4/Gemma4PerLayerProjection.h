#pragma once
// Each decoder layer's input for one position: the RMS-normalised projection of the input
// embedding plus the token's per-layer row, scaled.
#include <memory>
#include <vector>

#include "gemma4/Gemma4Config.h"
#include "gemma4/Half.h"

namespace parlwise::gemma4 {

class Gemma4EmbeddingStore;

class Gemma4PerLayerProjection {
 public:
  Gemma4PerLayerProjection(std::shared_ptr<const Gemma4EmbeddingStore> store, const Gemma4Config& config);

  // inputsEmbeds: H values; perLayerRaw and output: L × P values, layer-major. `output` must
  // not overlap the inputs.
  void project(const Half* inputsEmbeds, const Half* perLayerRaw, Half* output) const;

 private:
  Gemma4Config config_;
  std::shared_ptr<const Gemma4EmbeddingStore> store_;
  std::vector<float> projectionWeightsFP32_;  // L·P rows of H
  std::vector<float> normWeightsFP32_;        // P
};

}  // namespace parlwise::gemma4
