#pragma once
// The one record that describes the loaded Gemma 4 model; built from "embedding_manifest.json"
// and "config.json", cross-checked, so every holder can size its buffers from it.
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CodedError.h"

namespace parlwise::gemma4 {

enum class LayerType { sliding, full };
QString layerTypeText(LayerType type);                          // "sliding_attention" / "full_attention"
std::optional<LayerType> layerTypeFromText(const std::string& text);

enum class Gemma4ConfigErrorCode { fileNotReadable, parseFailure, shapeMismatch, unknownLayerType };

class Gemma4ConfigError : public CodedError<Gemma4ConfigErrorCode> {
 public:
  static Gemma4ConfigError fileNotReadable(const QString& path, const QString& which, const QString& reason);
  static Gemma4ConfigError parseFailure(const QString& which, const QString& detail);
  static Gemma4ConfigError shapeMismatch(const QString& detail);
  static Gemma4ConfigError unknownLayerType(const QString& entry);

 private:
  using CodedError::CodedError;
};

struct Gemma4Config {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t numLayers = 0;
  int64_t perLayerInputDim = 0;
  int64_t slidingHeadDim = 0;
  int64_t fullHeadDim = 0;
  int64_t numKVHeads = 0;
  int64_t numQueryHeads = 0;
  int64_t intermediateSize = 0;
  int64_t slidingWindow = 0;
  int64_t numKVSharedLayers = 0;
  std::vector<LayerType> layerTypes;
  int64_t numSlidingKVLayers = 0;
  int64_t numFullKVLayers = 0;
  int64_t contextLength = 0;
  float embedScale = 0;
  float pleEmbedScale = 0;
  float projectionScale = 0;
  float perLayerInputScale = 0;
  float rmsNormEps = 0;
  float finalLogitSoftcap = 0;
  int32_t audioTokenID = 0;
  int32_t eosTokenID = 0;
  int32_t bosTokenID = 0;
  int32_t padTokenID = 0;

  // Reads and cross-checks both files; throws Gemma4ConfigError. Every dimension must be at
  // least 1 and every buffer size a component derives must fit 64 bits.
  static Gemma4Config load(const QString& manifestPath, const QString& configPath, int64_t contextLength);

  int64_t perLayerWidth() const { return numLayers * perLayerInputDim; }  // L × P
  QString description() const;
};

// The shortest decimal text that reads back as the same float; whole numbers keep ".0".
QString shortestFloatText(float value);

}  // namespace parlwise::gemma4
