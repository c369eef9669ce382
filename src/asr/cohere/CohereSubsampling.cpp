/*
 * Builds the convolutional front end that shrinks time eightfold: the constructor fetches five
 * kernels and the output projection by prefix, outputFrames predicts the frame count, and forward
 * chains the convolutions, flattens each frame and projects it.
 */
#include "asr/cohere/CohereSubsampling.h"

namespace parlwise {

namespace {

ggml_tensor* addChannelBias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
  // The bias is reshaped to [1, 1, C, 1] so that ggml_add broadcasts one value per channel over
  // every frequency and frame.
  return ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
}

}  // namespace

CohereSubsampling::CohereSubsampling(const CohereEncoderConfig& c, ml::WeightStore& w, const std::string& p) {
  const int64_t ch = c.subsamplingConvChannels;
  auto conv = [&](const char* name) {
    return Conv{w.conv2dKernel(p + name), w.vector(p + name + ".bias", ch)};
  };
  conv0_ = conv("conv0");
  conv2_ = conv("conv2");
  conv3_ = conv("conv3");
  conv5_ = conv("conv5");
  conv6_ = conv("conv6");
  // The input width assumes frequency shrinks by subsamplingFactor too: with the defaults, 256
  // channels times 128 / 8 = 16 gives 4096 inputs to 1280 outputs.
  out_ = {w.matrix(p + "out", c.dModel, ch * (c.featIn / c.subsamplingFactor), true), w.vector(p + "out.bias", c.dModel)};
}

int64_t CohereSubsampling::outputFrames(int64_t frames) {
  // Each halving is (n - 1) / 2 + 1, so 100 frames become 50, then 25, then 13.
  for (int i = 0; i < 3; ++i) frames = (frames - 1) / 2 + 1;
  return frames;
}

ggml_tensor* CohereSubsampling::forward(ggml_context* ctx, ggml_tensor* features) const {
  // [frequency, time, channels, batch]: frequency is the convolution's width axis.
  ggml_tensor* x = ggml_reshape_4d(ctx, features, features->ne[0], features->ne[1], 1, 1);
  x = ggml_relu(ctx, ml::conv2d(ctx, conv0_.kernel, conv0_.bias, x, 2, 1));
  x = addChannelBias(ctx, ggml_conv_2d_dw(ctx, conv2_.kernel, x, 2, 2, 1, 1, 1, 1), conv2_.bias);
  x = ggml_relu(ctx, ml::conv2d(ctx, conv3_.kernel, conv3_.bias, x, 1, 0));
  x = addChannelBias(ctx, ggml_conv_2d_dw(ctx, conv5_.kernel, x, 2, 2, 1, 1, 1, 1), conv5_.bias);
  x = ggml_relu(ctx, ml::conv2d(ctx, conv6_.kernel, conv6_.bias, x, 1, 0));
  const int64_t freq = x->ne[0], frames = x->ne[1], channels = x->ne[2];
  // Channel-major per frame: all frequencies of channel 0 first.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [frequency, channels, time]
  return out_(ctx, ggml_reshape_2d(ctx, x, freq * channels, frames));
}

}  // namespace parlwise
