#pragma once
// The ggml back end of Cohere Transcribe: built from a model folder (configuration, tokenizer,
// weights renamed and checked), it cuts audio into chunks of at most 7 s at quiet points,
// decodes each chunk greedily with a fresh cache and joins the chunk texts.
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "asr/cohere/CohereConformerEncoder.h"
#include "asr/cohere/CohereFeatureExtractor.h"
#include "asr/cohere/CohereModelConfig.h"
#include "asr/cohere/CohereTokenizer.h"
#include "asr/cohere/CohereTransformerDecoder.h"

namespace parlwise {

namespace ml {
class WeightStore;
}

class CohereTranscribePipeline {
 public:
  using Progress = std::function<void(const QString& message, double fraction)>;
  static constexpr float kMaxChunkSeconds = 7.0f;
  static constexpr int kMaxTokensPerChunk = 256;

  // Throws the tokenizer's, the weight reader's or ml::ModelWeightsError.
  static std::unique_ptr<CohereTranscribePipeline> build(const std::filesystem::path& modelDirectory,
                                                         const Progress& progress = {});
  ~CohereTranscribePipeline();

  // Never fails; "" when no chunk has text. Calls are serialised.
  std::string transcribe(std::span<const float> samples, const std::string& language);

  // The generated ids of one chunk (prompt excluded), at most maxTokens, stopping before the
  // end or padding id.
  std::vector<int32_t> greedyTokens(const CohereEncoderStates& encoder, const std::string& language, int maxTokens);
  CohereEncoderStates encode(std::span<const float> chunk);

  const CohereModelConfig& config() const { return config_; }
  const CohereFeatureExtractor& featureExtractor() const { return *featureExtractor_; }
  const CohereTokenizer& tokenizer() const { return *tokenizer_; }
  CohereTransformerDecoder& decoder() { return *decoder_; }

  // One of the fourteen codes: "zh…" and "pt…" by prefix, else the first two letters when
  // supported, else "en".
  static std::string normalizeLanguage(const std::string& language);
  // Joins kept chunk texts: no separator for ja, zh, ko, vi, else a space; sentence-final marks
  // are removed from every text but the last.
  static std::string joinChunkTexts(const std::vector<std::string>& texts, const std::string& language);

 private:
  CohereTranscribePipeline() = default;

  CohereModelConfig config_;
  std::unique_ptr<CohereFeatureExtractor> featureExtractor_;
  std::unique_ptr<CohereTokenizer> tokenizer_;
  std::unique_ptr<ml::CpuBackend> backend_;
  std::unique_ptr<ml::WeightStore> weights_;
  std::unique_ptr<CohereConformerEncoder> encoder_;
  std::unique_ptr<CohereTransformerDecoder> decoder_;
  std::mutex running_;
};

}  // namespace parlwise
