#pragma once
// The transformer decoder with its output head: token embeddings plus the sinusoid table,
// layer norm, the decoder layers, a final norm and the linear head. An utterance starts with
// begin() (cross keys and values are projected in the prompt pass); every later token is one
// step against the caches. The step graph is kept for the current cache shape.
#include <memory>
#include <vector>

#include "asr/cohere/CohereConformerEncoder.h"
#include "asr/cohere/CohereDecoderLayer.h"
#include "ml/ComputeGraph.h"

namespace parlwise {

class CohereTransformerDecoder {
 public:
  CohereTransformerDecoder(const CohereModelConfig& config, ml::WeightStore& weights, const ml::CpuBackend& backend);
  ~CohereTransformerDecoder();

  // The prompt from position 0 over these encoder states, with room for `capacity` positions.
  // Returns the arg-max of the last position; fills `logits` when given.
  int32_t prefill(const std::vector<int32_t>& ids, const CohereEncoderStates& encoder, int64_t capacity,
                  std::vector<float>* logits = nullptr);
  // One token at the next position.
  int32_t step(int32_t token, std::vector<float>* logits = nullptr);
  int64_t position() const { return position_; }

  // Row i: sin / cos(i * exp(-(ln 10000 / H) * j)) / sqrt(H) in even / odd columns j.
  static std::vector<float> sinusoidTable(int64_t positions, int64_t hidden);

 private:
  struct Graph;
  void reserve(int64_t capacity, int64_t frames);
  ggml_tensor* forward(ggml_context* ctx, ggml_tensor* ids, ggml_tensor* positions, const CohereStepInputs& in) const;
  int32_t finish(Graph& g, std::vector<float>* logits) const;

  CohereModelConfig config_;
  const ml::CpuBackend& backend_;
  ggml_tensor* tokenEmbedding_;
  ggml_tensor* positionTable_;
  ml::LayerNorm embeddingNorm_, finalNorm_;
  ml::Linear head_;
  std::vector<CohereDecoderLayer> layers_;
  std::unique_ptr<ml::PersistentTensors> cacheTensors_;
  std::vector<CohereLayerCache> cache_;
  std::unique_ptr<Graph> prefill_, step_;
  int64_t capacity_ = 0, frames_ = 0, position_ = 0;
  std::vector<ggml_fp16_t> stepMask_;
};

}  // namespace parlwise
