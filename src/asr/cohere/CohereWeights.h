#pragma once
// The checkpoint's tensors as the model names them: read from every safetensors file of the
// folder, renamed, split and relaid (views only, nothing is copied), and checked against the
// parameters the configuration implies.
#include <QString>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "asr/cohere/CohereModelConfig.h"
#include "foundation/CodedError.h"
#include "ml/Safetensors.h"

namespace parlwise {

using CohereWeightTable = std::map<std::string, ml::TensorView>;

enum class CohereDownloadErrorCode { failedToDownload, noWeightsFound };

class CohereDownloadError : public CodedError<CohereDownloadErrorCode> {
 public:
  CohereDownloadError(Code code, QString description) : CodedError(code, std::move(description)) {}
  static CohereDownloadError failedToDownload(const QString& text);
  static CohereDownloadError noWeightsFound(const std::filesystem::path& folder);
};

// The weights files the checkpoint names (ml::checkpointWeightFiles) in name order; a later
// file's tensor replaces an earlier one of the same name. Throws noWeightsFound, or the reader's error.
CohereWeightTable loadCohereWeights(const std::filesystem::path& folder);

struct PretrainedFeaturizer {
  std::optional<std::vector<float>> filterbank;
  std::optional<std::vector<float>> window;
};
PretrainedFeaturizer extractPretrainedFeaturizer(const CohereWeightTable& raw);

// Drops the preprocessor and batch counters, renames "encoder.subsampling.conv.N." to
// "convN.", splits the decoder's fused qkv projections and relays convolution kernels from
// channels-first to channels-last. Throws ml::ModelWeightsError for a fused tensor that cannot
// be split or a kernel whose relayout would need a copy.
CohereWeightTable sanitizeWeights(const CohereWeightTable& raw);

// The parameter paths and channels-last shapes the configuration implies.
std::map<std::string, std::vector<int64_t>> cohereParameterShapes(const CohereModelConfig& config);

// Every dimension of the configuration usable (badConfig naming the field: heads dividing the
// width, layer counts equal to the layers present), every parameter present, no tensor left
// over, every shape right; throws ml::ModelWeightsError naming the offending field or tensors.
void verifyCohereWeights(const CohereWeightTable& sanitized, const CohereModelConfig& config);

// The same tensors as the tensor layer reads them: kernel-1 convolutions as [out, in]
// matrices and the sinusoid table under "pos_enc.weight" (views, nothing is copied).
CohereWeightTable cohereTensorLayerWeights(CohereWeightTable sanitized);

}  // namespace parlwise
