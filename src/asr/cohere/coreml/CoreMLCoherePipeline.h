#pragma once
// The Core ML back end of Cohere Transcribe: the encoder package on a fixed-size log-mel
// input, and the stateful decoder package (its self-attention cache kept in the model's
// state) run greedily one token per prediction. Long recordings are cut with the same
// chunker as the tensor-layer pipeline, so every chunk stays within the fixed input size and
// the decoder's position limit, and the chunk texts are joined the same way. Immutable once
// loaded; transcriptions may run on any thread.
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "asr/cohere/CohereFeatureExtractor.h"
#include "foundation/CodedError.h"
#include "platform/coreml/Model.h"

namespace parlwise {

enum class CoreMLCohereErrorCode { modelNotFound, invalidVocab, encoderFailed, decoderFailed };

class CoreMLCohereError : public CodedError<CoreMLCohereErrorCode> {
 public:
  static CoreMLCohereError modelNotFound(const QString& path);
  static CoreMLCohereError invalidVocab();
  static CoreMLCohereError encoderFailed();
  static CoreMLCohereError decoderFailed();

 private:
  CoreMLCohereError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// The packages' fixed shapes and token ids; the defaults are the shipped conversion's.
struct CoreMLCohereDimensions {
  int64_t melBins = 128;
  int64_t melFrames = 3500;     // encoder input frames (35 s); shorter input is zero-padded
  int64_t encoderFrames = 438;
  int64_t hidden = 1024;
  int64_t maxPositions = 108;   // decoder positions, prompt included
  int64_t vocabulary = 16384;   // logits searched by the greedy choice
  int32_t endToken = 3;
  int32_t firstTextToken = 5;   // lower ids never reach the text
  // Two-letter code to decoder prompt; a code without a row uses "en".
  std::map<std::string, std::vector<int32_t>> prompts = shippedPrompts();

  static std::map<std::string, std::vector<int32_t>> shippedPrompts();
};

class CoreMLCoherePipeline {
 public:
  static constexpr float kMaxChunkSeconds = 7.0f;

  // Compiles each package beside itself unless compiled already, loads both models and reads
  // "vocab.json". Blocking. Throws CoreMLCohereError(invalidVocab), CoreMLLoaderError, the
  // runtime's coreml::CoreMLError or std::runtime_error for an unreadable or unparsable vocab.
  static std::unique_ptr<CoreMLCoherePipeline> load(const QString& encoderPackage, const QString& decoderPackage, const QString& vocabPath,
                                                    CohereFeatureExtractor featureExtractor, CoreMLCohereDimensions dimensions = {});

  // Throws CoreMLCohereError(encoderFailed | decoderFailed) or coreml::CoreMLError.
  QString transcribe(std::span<const float> samples, const QString& language) const;

  // One chunk, exactly as the shipped conversion expects it: normalised, padded when short,
  // at most `melFrames` frames, a budget of 4.5 tokens per second plus 10.
  QString transcribeChunk(std::span<const float> samples, const std::vector<int32_t>& prompt) const;

  const std::vector<int32_t>& promptFor(const QString& language) const;
  static int64_t tokenBudget(size_t sampleCount, int64_t maxPositions);
  // The encoder's output for a chunk, as fp16 [1, encoderFrames, hidden].
  coreml::MultiArray encode(std::span<const float> samples) const;
  // The collected ids (an end token that stopped decoding stays as the last one); `logits`,
  // when given, receives the searched logits of each collected id's position.
  std::vector<int32_t> greedyDecode(const coreml::MultiArray& encoderHiddenStates, const std::vector<int32_t>& prompt,
                                    int64_t maxTokens, std::vector<std::vector<float>>* logits = nullptr) const;
  std::string decodeTokens(const std::vector<int32_t>& ids) const;

  const CoreMLCohereDimensions& dimensions() const { return dims_; }
  size_t vocabSize() const { return vocab_.size(); }

 private:
  CoreMLCoherePipeline(CohereFeatureExtractor featureExtractor, CoreMLCohereDimensions dimensions)
      : featureExtractor_(std::move(featureExtractor)), dims_(std::move(dimensions)) {}

  CohereFeatureExtractor featureExtractor_;
  CoreMLCohereDimensions dims_;
  std::unique_ptr<coreml::Model> encoder_, decoder_;
  std::map<int32_t, std::string> vocab_;
};

// Scales so that the largest magnitude becomes `target`; unchanged when it is 1e-6 or less.
void peakNormalize(std::vector<float>& samples, float target);
// The window (ids to drop) when the last `window` ids already occur, in order, before them.
int detectRepetition(const std::vector<int32_t>& ids, int window);
// Runs of "<0xHH>" tokens that form valid UTF-8 become their text; others stay as written.
std::string decodeByteFallback(const std::string& text);
// The conversion's clean-up of one chunk's text: corner and full-width brackets off both ends,
// "」。"/"」、" folded, and a short fragment after the last sentence end cut.
QString cleanCoreMLCohereText(QString text);

}  // namespace parlwise
