#pragma once
// The talker of the local synthesis: a Qwen3 transformer that predicts code 0 of every 80 ms
// frame through its codec head, and the 5-layer code predictor that adds codes 1 to 15.
// Weights are used in place from the checkpoint's mapping; every parameter must be present
// (the one exception: the predictor's projection is the identity when both widths are equal
// and the checkpoint carries none). Blocking; one generation at a time per model.
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CodedError.h"
#include "foundation/async/Cancellation.h"
#include "ml/ComputeGraph.h"
#include "ml/WeightStore.h"
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"
#include "tts/qwen3/Qwen3TTSConfig.h"
#include "tts/qwen3/Qwen3TTSSampler.h"
#include "tts/qwen3/Qwen3TTSStack.h"

namespace parlwise {

enum class Qwen3TTSLMErrorCode { unknownParameter, invalidInput };

class Qwen3TTSLMError : public CodedError<Qwen3TTSLMErrorCode> {
 public:
  Qwen3TTSLMError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// Rows cut to frames [from, to).
Qwen3TTSCodes sliceCodes(const Qwen3TTSCodes& codes, size_t from, size_t to);

class Qwen3TTSLM {
 public:
  // Throws the weight reader's errors, Qwen3TTSLMError(unknownParameter) for a checkpoint
  // key that names no parameter, ml::ModelWeightsError for missing or misshapen tensors.
  // Converted weights come from and go to `converted` when given.
  Qwen3TTSLM(const Qwen3TTSLMConfig& config, const std::map<std::string, ml::TensorView>& checkpoint,
             std::shared_ptr<ml::ConvertedTensorCache> converted = {});
  ~Qwen3TTSLM();
  static std::unique_ptr<Qwen3TTSLM> load(const QString& folder, const Qwen3TTSLMConfig& config);

  // Checkpoint key -> module path; none for keys the talker does not use.
  static std::optional<std::string> mapCheckpointKey(const std::string& key);

  const Qwen3TTSLMConfig& config() const { return config_; }
  bool needsProjection() const { return config_.hiddenSize != config_.predictorHiddenSize; }
  size_t weightBytes() const;  // every matrix, as read by one pass over all of them

  // Embeddings are host vectors, position after position, hiddenSize values each.
  std::vector<float> embedText(const std::vector<int32_t>& ids);
  std::vector<float> codecEmbedding(int32_t id) const;
  std::vector<float> predictorEmbedding(int64_t table, int32_t id) const;

  // The talker over new positions after the cached ones; the codec head's logits of the last.
  void beginTalker(int64_t capacity) { talker_->begin(capacity); }
  Qwen3TTSStack::Output talkerForward(const std::vector<float>& embeds, bool allHidden = false);
  int64_t talkerPosition() const { return talker_->position(); }
  // The predictor afresh: `input` (hiddenSize wide) over new positions, head `head`'s logits.
  void beginPredictor() { predictor_->begin(config_.numPredictorCodebooks + 1); }
  std::vector<float> predictorForward(const std::vector<float>& input, int64_t head);

  // Codes 1 to 15 of a frame from the talker's last hidden state and code 0's embedding.
  std::vector<int32_t> predictCodes(const std::vector<float>& last, const std::vector<float>& e0);

  struct SpecialEmbeds {
    std::vector<float> bos, eos, pad;
  };
  SpecialEmbeds specialEmbeds();

  std::vector<float> buildInitialInputEmbeds(const std::vector<int32_t>& textTokens, std::optional<int32_t> languageID,
                                             std::optional<int32_t> speakerID,
                                             const std::optional<std::vector<int32_t>>& instructTokens,
                                             const SpecialEmbeds& special);
  std::vector<float> buildICLInputEmbeds(const std::vector<int32_t>& textTokens, const std::vector<int32_t>& refTextTokens,
                                         const Qwen3TTSCodes& refCodes,
                                         const std::optional<std::vector<float>>& speakerEmbedding, int32_t languageID,
                                         const SpecialEmbeds& special);

  using ChunkHandler = std::function<void(size_t startFrame, const Qwen3TTSCodes& codes, bool isFinal)>;
  // Stops at the end-of-speech code, after maxSteps frames, or with CancellationError as soon
  // as `cancel` is set (checked before every frame). Errors of `onChunk` end it at once.
  Qwen3TTSCodes generate(const std::vector<int32_t>& textTokens, std::optional<int32_t> languageID,
                            std::optional<int32_t> speakerID, int64_t maxSteps,
                            const std::optional<std::vector<int32_t>>& instructTokens,
                            std::optional<int64_t> streamChunkFrames, const ChunkHandler& onChunk,
                            const CancellationToken& cancel = {});
  Qwen3TTSCodes generateWithICL(const std::vector<int32_t>& textTokens, const std::vector<int32_t>& refTextTokens,
                                   const Qwen3TTSCodes& refCodes,
                                   const std::optional<std::vector<float>>& speakerEmbedding, int32_t languageID,
                                   int64_t maxSteps, const CancellationToken& cancel = {});

  // The sampler's uniform draws (the system's random source unless a test scripts them).
  void setUniformSource(UniformSource source) { uniform_ = std::move(source); }

 private:
  struct Timing;
  Qwen3TTSCodes frameLoop(std::vector<float> last, std::vector<float> code0Logits, int64_t maxSteps,
                             const SpecialEmbeds& special, std::optional<int64_t> streamChunkFrames,
                             const ChunkHandler& onChunk, const CancellationToken& cancel, bool icl);
  std::vector<float> frameEmbedding(const std::vector<int32_t>& frameCodes) const;

  Qwen3TTSLMConfig config_;
  Qwen3TextDecoderConfig talkerConfig_, predictorConfig_;
  std::unique_ptr<ml::WeightStore> weights_;
  ml::CpuBackend backend_;
  ggml_tensor* textEmbedding_;
  ml::Linear fc1_, fc2_;
  ggml_tensor* codecEmbedding_;
  ggml_tensor* codecHead_;
  std::vector<ggml_tensor*> predictorEmbeddings_;
  std::vector<ggml_tensor*> lmHeads_;
  std::unique_ptr<Qwen3TTSStack> talker_, predictor_;
  UniformSource uniform_;
  // The talker's caches hold one generation: a newer request waits until the older one has seen its
  // cancellation, instead of resizing the caches under it.
  std::mutex generating_;
};

}  // namespace parlwise
