#pragma once
// The three configuration records of the local synthesis: which talker model, the talker's
// dimensions and ids, and the codec's dimensions. The readers fill them from the repositories'
// "config.json", keeping the fallback for every key a file does not give in the right kind.
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace parlwise {

enum class Qwen3TTSModelSize { small, large, baseLarge, voiceDesignLarge };

namespace qwen3_tts_model_size {
QString rawValue(Qwen3TTSModelSize size);
std::optional<Qwen3TTSModelSize> fromRawValue(const QString& raw);  // exact, case-sensitive
const std::vector<Qwen3TTSModelSize>& allCases();
QString repoID(Qwen3TTSModelSize size);
}  // namespace qwen3_tts_model_size

inline constexpr const char* kQwen3TTSCodecRepoID = "Qwen/Qwen3-TTS-Tokenizer-12Hz";

struct Qwen3TTSLMConfig {
  int64_t textVocabSize;
  int64_t textEmbedDim;
  int64_t hiddenSize;
  int64_t numLayers;
  int64_t numHeads;
  int64_t numKVHeads;
  int64_t headDim;
  int64_t intermediateSize;
  float rmsNormEps;
  float ropeTheta;
  int64_t maxPositionEmbeddings;
  int64_t predictorLayers;
  int64_t numPredictorCodebooks;
  int64_t predictorVocabSize;
  int64_t predictorHiddenSize;
  int64_t predictorIntermediateSize;
  int64_t codecVocabSize;
  int64_t groupSize;
  int64_t bits;
  int32_t codecBOSID;
  int32_t codecEOSID;
  int32_t codecPadID;
  int64_t positionIDPerSecond;

  // The built-in values of a model size (only the talker's two widths differ).
  static Qwen3TTSLMConfig fallback(Qwen3TTSModelSize size);

  QJsonObject toJson() const;
  static std::optional<Qwen3TTSLMConfig> fromJson(const QJsonObject& object);  // every key required
  bool operator==(const Qwen3TTSLMConfig&) const = default;
};

struct Qwen3TTSTokenizerConfig {
  int64_t inputSampleRate = 24000;
  int64_t outputSampleRate = 24000;
  int64_t upsampleRate = 1920;
  int64_t encoderHiddenSize = 512;
  int64_t encoderNumLayers = 8;
  int64_t encoderNumFilters = 64;
  int64_t encoderValidQuantizers = 16;
  std::vector<int64_t> encoderStrides{8, 6, 5, 4};
  int64_t encoderCompress = 2;
  bool encoderUseCausalConv = true;
  int64_t decoderLatentDim = 1024;
  int64_t decoderCodebookSize = 2048;
  int64_t decoderCodebookDim = 256;
  int64_t decoderNumQuantizers = 16;
  int64_t decoderNumSemanticQuantizers = 1;
  int64_t decoderSemanticCodebookSize = 4096;
  int64_t decoderHiddenSize = 512;
  int64_t decoderNumLayers = 8;
  int64_t decoderNumHeads = 16;
  int64_t decoderIntermediateSize = 1024;
  std::vector<int64_t> decoderUpsampleRates{8, 5, 4, 3};
  std::vector<int64_t> decoderUpsamplingRatios{2, 2};
  int64_t decoderSlidingWindow = 72;

  QJsonObject toJson() const;
  static std::optional<Qwen3TTSTokenizerConfig> fromJson(const QJsonObject& object);
  bool operator==(const Qwen3TTSTokenizerConfig&) const = default;
};

// Never fail: an unreadable or malformed file gives the fallback with one error line.
Qwen3TTSLMConfig readQwen3TTSLMConfig(const QString& folder, const Qwen3TTSLMConfig& fallback);
Qwen3TTSTokenizerConfig readQwen3TTSTokenizerConfig(const QString& folder, const Qwen3TTSTokenizerConfig& fallback);

}  // namespace parlwise
