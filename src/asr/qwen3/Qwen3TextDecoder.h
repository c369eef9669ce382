#pragma once
// The Qwen3 text decoder with its key/value cache and greedy steps. The token embedding
// (float or quantised) doubles as the output projection. Two graphs are kept: the prefill of
// the last prompt shape and the single-token step over the filled cache rounded up to a block,
// which the steps within that block reuse (the step's position only changes its inputs).
#include <memory>
#include <vector>

#include "asr/qwen3/Qwen3AudioEncoder.h"
#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/qwen3/Qwen3TextDecoderLayer.h"
#include "ml/ComputeGraph.h"

namespace parlwise {

class Qwen3TextDecoder {
 public:
  Qwen3TextDecoder(const Qwen3TextDecoderConfig& config, ml::WeightStore& weights, const ml::CpuBackend& backend);
  ~Qwen3TextDecoder();

  const Qwen3TextDecoderConfig& config() const { return config_; }
  bool quantized() const;

  // A fresh sequence with room for `capacity` positions.
  void begin(int64_t capacity);
  // The prompt from position 0, `audio` replacing ids [audioStart, audioStart + audio.tokens).
  // Returns the arg-max token of the last position; fills `logits` when given.
  int32_t prefill(const std::vector<int32_t>& ids, int64_t audioStart, const AudioEmbeddings& audio,
                  std::vector<float>* logits = nullptr);
  // One token at the next position.
  int32_t step(int32_t token, std::vector<float>* logits = nullptr);
  int64_t position() const { return position_; }
  int64_t capacity() const { return capacity_; }

 private:
  struct Prefill;
  struct Step;
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x, const Qwen3StepInputs& in) const;
  ggml_tensor* logitsOf(ggml_context* ctx, ggml_tensor* lastHidden) const;
  int32_t finish(ml::ComputeGraph& graph, ggml_tensor* logits, ggml_tensor* best, std::vector<float>* out);

  Qwen3TextDecoderConfig config_;
  const ml::CpuBackend& backend_;
  ggml_tensor* embed_;
  ml::RmsNorm norm_;
  std::vector<Qwen3TextDecoderLayer> layers_;
  std::unique_ptr<ml::PersistentTensors> cacheTensors_;
  std::vector<Qwen3LayerCache> cache_;
  std::unique_ptr<Prefill> prefill_;
  std::unique_ptr<Step> step_;
  int64_t capacity_ = 0, position_ = 0;
};

}  // namespace parlwise
