#pragma once
// One loaded model answering a text prompt, or an audio clip with an instruction: the chat
// prompt is rendered, audio soft tokens spliced in, every prompt token fed through the
// decoder one position at a time, then one token decoded per step.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/CodedError.h"
#include "gemma4/Gemma4Config.h"
#include "gemma4/Half.h"

namespace parlwise::gemma4 {

class Gemma4Tokenizer;
class Gemma4EmbeddingStore;
class Gemma4PerLayerProjection;
class Gemma4CoreMLEngine;
class Gemma4KVCache;
class Gemma4MelExtractor;
class Gemma4AudioEncoder;
struct Gemma4AudioEmbeddings;

enum class Gemma4SessionErrorCode {
  contextOverflow,
  audioTokenCountMismatch,
  emptyPrompt,
  audioPipelineUnavailable,
  audioTooShort,
  audioMarkerNotFound
};

class Gemma4SessionError : public CodedError<Gemma4SessionErrorCode> {
 public:
  static Gemma4SessionError contextOverflow(int64_t prompt, int64_t maxNew, int64_t contextLength);
  static Gemma4SessionError audioTokenCountMismatch(int64_t computed, int64_t frames);
  static Gemma4SessionError emptyPrompt();
  static Gemma4SessionError audioPipelineUnavailable();
  static Gemma4SessionError audioTooShort();
  static Gemma4SessionError audioMarkerNotFound();

 private:
  using CodedError::CodedError;
};

struct Gemma4GenerationResult {
  QString text;
  std::vector<int32_t> tokens;  // the end token is never included
  int64_t promptTokens = 0;
  double prefillSeconds = 0;
  double generateSeconds = 0;
  double tokensPerSecond = 0;
};

class Gemma4Session {
 public:
  static constexpr int32_t kAudioStartToken = 256000, kAudioEndToken = 258883;
  static constexpr int64_t kMaxAudioTokens = 750;
  static const QString& audioPlaceholder();  // "__GEMMA4_AUDIO_PLACEHOLDER__"

  Gemma4Session(const Gemma4Config& config, std::shared_ptr<const Gemma4Tokenizer> tokenizer,
                std::shared_ptr<const Gemma4EmbeddingStore> embeddingStore, std::shared_ptr<const Gemma4PerLayerProjection> perLayerProjection,
                std::shared_ptr<Gemma4CoreMLEngine> engine, std::shared_ptr<Gemma4KVCache> kvCache,
                std::shared_ptr<const Gemma4MelExtractor> melExtractor, std::shared_ptr<Gemma4AudioEncoder> audioEncoder);
  ~Gemma4Session();

  // Blocking; one generation at a time (the caller runs it off the user-interface thread).
  Gemma4GenerationResult generate(const std::optional<QString>& system, const QString& user, int64_t maxNewTokens,
                                  const std::function<void(const QString&)>& onToken = {});
  Gemma4GenerationResult generate(std::span<const float> audioSamples, const QString& instruction, int64_t maxNewTokens);

  // The soft tokens a clip of `sampleCount` samples gives and how many of them the context
  // leaves room for beside the prompt of `instruction` and the budget.
  struct AudioTokenBudget {
    int64_t clip = 0;
    int64_t usable = 0;
  };
  AudioTokenBudget audioTokenBudget(int64_t sampleCount, const QString& instruction, int64_t maxNewTokens) const;

  bool hasAudioPipeline() const { return melExtractor_ && audioEncoder_; }
  const Gemma4Config& config() const { return config_; }

  // The prompt for the instruction with `audioTokens` soft tokens in place of the placeholder.
  std::vector<int32_t> buildAudioPromptTokens(const QString& instruction, int64_t audioTokens) const;

 private:
  int32_t stepToken(int32_t token, int64_t position);
  int32_t stepAudioFrame(int64_t row, const Gemma4AudioEmbeddings& embeddings, int64_t position);
  int32_t step(int64_t position);
  Gemma4GenerationResult decodeFrom(int32_t next, int64_t promptTokens, int64_t maxNewTokens, double prefillSeconds,
                                    const std::function<void(const QString&)>& onToken);

  Gemma4Config config_;
  std::shared_ptr<const Gemma4Tokenizer> tokenizer_;
  std::shared_ptr<const Gemma4EmbeddingStore> embeddingStore_;
  std::shared_ptr<const Gemma4PerLayerProjection> perLayerProjection_;
  std::shared_ptr<Gemma4CoreMLEngine> engine_;
  std::shared_ptr<Gemma4KVCache> kvCache_;
  std::shared_ptr<const Gemma4MelExtractor> melExtractor_;
  std::shared_ptr<Gemma4AudioEncoder> audioEncoder_;
  std::vector<Half> inputsEmbedsBuf_, perLayerRawBuf_, perLayerProjectedBuf_;
};

}  // namespace parlwise::gemma4
