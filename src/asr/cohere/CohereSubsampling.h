#pragma once
// Eightfold time reduction: a 3x3 stride-2 convolution, then twice a depthwise 3x3 stride-2
// convolution and a 1x1 convolution, ReLU after conv0, conv3 and conv6; frames are flattened
// channel-major and projected to the model width.
#include <string>

#include "asr/cohere/CohereModelConfig.h"
#include "ml/Blocks.h"
#include "ml/WeightStore.h"

namespace parlwise {

class CohereSubsampling {
 public:
  CohereSubsampling(const CohereEncoderConfig& config, ml::WeightStore& weights, const std::string& prefix);
  // features [featIn, T] -> [dModel, ceil(T / 8)]
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* features) const;
  // ceil(T / 8) for three halvings, each to the next integer upwards.
  static int64_t outputFrames(int64_t frames);

 private:
  struct Conv {
    ggml_tensor* kernel;
    ggml_tensor* bias;
  };
  Conv conv0_, conv2_, conv3_, conv5_, conv6_;
  ml::Linear out_;
};

}  // namespace parlwise
