#pragma once
// One conformer block: half feed-forward, relative-position self-attention, convolution
// module, half feed-forward, each pre-normed and residual, then a closing layer norm.
#include <string>

#include "asr/cohere/CohereConformerConvolution.h"
#include "asr/cohere/CohereConformerFeedForward.h"
#include "asr/cohere/CohereModelConfig.h"
#include "asr/cohere/CohereRelPositionAttention.h"

namespace parlwise {

class CohereConformerLayer {
 public:
  CohereConformerLayer(const CohereEncoderConfig& config, ml::WeightStore& weights, const std::string& prefix,
                       ml::PersistentTensors& constants);
  void fill(ml::WeightStore& weights) const { conv_.fill(weights); }
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* posEmb) const;

 private:
  ml::LayerNorm normFeedForward1_, normSelfAtt_, normConv_, normFeedForward2_, normOut_;
  CohereConformerFeedForward feedForward1_, feedForward2_;
  CohereRelPositionAttention selfAttn_;
  CohereConformerConvolution conv_;
};

}  // namespace parlwise
