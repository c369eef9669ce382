#pragma once
// A stack of Qwen3 decoder layers with its final norm, an optional input projection and a
// key/value cache allocated once for a capacity: positions are written into their cache rows,
// never appended by concatenation. One graph per input shape and output head, built once and
// reused: a single new position attends with a mask over the written rows rounded up to a block.
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/qwen3/Qwen3TextDecoderLayer.h"
#include "ml/ComputeGraph.h"

namespace parlwise {

class Qwen3TTSStack {
 public:
  // `prefix` names the stack's parameters ("" or "code_predictor."); `inputWidth` is the width
  // of what is fed in (the projection's input when one is given).
  Qwen3TTSStack(const Qwen3TextDecoderConfig& config, ml::WeightStore& weights, const std::string& prefix,
                const ml::CpuBackend& backend, int64_t inputWidth, ml::Linear inputProjection = {});
  ~Qwen3TTSStack();

  // A new sequence with room for `capacity` positions; the cache grows only when needed.
  void begin(int64_t capacity);
  int64_t position() const { return position_; }
  int64_t capacity() const { return capacity_; }

  struct Output {
    std::vector<float> lastHidden;  // normalised, [width] of the last new position
    std::vector<float> logits;      // head(lastHidden) when a head was given
    std::vector<float> allHidden;   // [tokens][width] when asked for
  };
  // `input` holds `tokens` positions of `inputWidth` values each.
  Output run(const std::vector<float>& input, int64_t tokens, ggml_tensor* head, bool allHidden = false);

 private:
  struct Graph;
  std::unique_ptr<Graph> build(int64_t tokens, int64_t keys, ggml_tensor* head, bool allHidden) const;

  Qwen3TextDecoderConfig config_;
  const ml::CpuBackend& backend_;
  int64_t inputWidth_;
  ml::Linear projection_;
  ml::RmsNorm norm_;
  std::vector<Qwen3TextDecoderLayer> layers_;
  std::unique_ptr<ml::PersistentTensors> cacheTensors_;
  std::vector<Qwen3LayerCache> cache_;
  std::map<std::tuple<int64_t, int64_t, const ggml_tensor*, bool>, std::unique_ptr<Graph>> graphs_;
  int64_t capacity_ = 0, position_ = 0;
};

}  // namespace parlwise
