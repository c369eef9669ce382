#pragma once
// The audio tower: log-mel features cut into chunks of 2 x nWindow frames, three stride-2
// convolutions per chunk, a projection with per-chunk sinusoidal positions, a transformer
// whose attention stays inside windows of consecutive chunks, and an output head.
#include <memory>
#include <vector>

#include "asr/qwen3/Qwen3AudioEncoderLayer.h"
#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/ComputeGraph.h"

namespace parlwise {

// Output tokens for `frames` feature frames: 13 per full chunk of 100 frames plus ceil(r / 8).
int64_t audioEncoderOutputLength(int64_t frames, int64_t nWindow);
// Running window boundaries [0, w, 2w, ..., total] of the encoder's attention.
std::vector<int64_t> audioAttentionWindows(int64_t frames, const Qwen3AudioEncoderConfig& config);
// [length, length] row-major: 0 inside a window, -1e9 across windows.
std::vector<float> windowedAttentionMask(int64_t length, const std::vector<int64_t>& boundaries);
// [length, channels] row-major: sin of the first half of the channels, cos of the second.
std::vector<float> sinusoidalPositionEmbedding(int64_t length, int64_t channels);

struct AudioEmbeddings {
  int64_t tokens = 0;
  int64_t width = 0;
  std::vector<float> data;  // row-major [tokens, width]
};

class Qwen3AudioEncoder {
 public:
  Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config, ml::WeightStore& weights, const ml::CpuBackend& backend);
  ~Qwen3AudioEncoder();

  // features row-major [numMelBins, frames]. Not reentrant (the graph of the last shape is kept).
  AudioEmbeddings encode(const float* features, int64_t frames) const;
  const Qwen3AudioEncoderConfig& config() const { return config_; }

 private:
  struct Graph;
  std::unique_ptr<Graph> build(int64_t frames) const;
  // Chunks [1, time, mel, n] through the convolutions and their projection: [dModel, W', n].
  ggml_tensor* convFrontEnd(ggml_context* ctx, ggml_tensor* chunks) const;

  Qwen3AudioEncoderConfig config_;
  const ml::CpuBackend& backend_;
  ggml_tensor *conv1_, *conv1Bias_, *conv2_, *conv2Bias_, *conv3_, *conv3Bias_;
  ml::Linear convOut_, proj1_, proj2_;
  ml::LayerNorm lnPost_;
  std::vector<Qwen3AudioEncoderLayer> layers_;
  mutable std::unique_ptr<Graph> graph_;
};

}  // namespace parlwise
