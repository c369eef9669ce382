#pragma once
// The conformer encoder with the bridge to the decoder's width: subsampling, the relative
// position rows of the subsampled length, the conformer blocks, the bridge projection. One
// graph is kept for the last feature length and reused while lengths repeat.
#include <memory>
#include <vector>

#include "asr/cohere/CohereConformerLayer.h"
#include "asr/cohere/CohereFeatureExtractor.h"
#include "asr/cohere/CohereSubsampling.h"

namespace parlwise {

// Encoder states projected to the decoder width, column-major: data[frame * width + i].
struct CohereEncoderStates {
  int64_t frames = 0;
  int64_t width = 0;
  std::vector<float> data;
};

class CohereConformerEncoder {
 public:
  CohereConformerEncoder(const CohereModelConfig& config, ml::WeightStore& weights, const ml::CpuBackend& backend);
  ~CohereConformerEncoder();

  CohereEncoderStates encode(const CohereFeatures& features);

  // Rows for relative positions length - 1 down to -(length - 1): [2 length - 1][d], sine in even
  // columns, cosine in odd ones.
  static std::vector<float> positionRows(int64_t length, int64_t dModel);

 private:
  struct Graph;
  CohereModelConfig config_;
  const ml::CpuBackend& backend_;
  std::unique_ptr<ml::PersistentTensors> constants_;
  CohereSubsampling subsampling_;
  std::vector<CohereConformerLayer> layers_;
  ml::Linear bridge_;
  std::unique_ptr<Graph> graph_;
};

}  // namespace parlwise
