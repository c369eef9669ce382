#pragma once
// Drives the single-step Core ML text decoder: the prompt's embeddings with the audio rows
// spliced in, one prediction per position with the key/value cache carried outside the
// model (handed back as its own output, so it is updated in place), then greedy decoding.
#include <vector>

#include "asr/qwen3coreml/Qwen3CoreMLEmbedTokens.h"
#include "foundation/CodedError.h"
#include "platform/coreml/Model.h"

namespace parlwise {

enum class DecoderRunnerErrorCode { promptExceedsMaxSeq, invalidAudioPadRange, embedShapeMismatch, audioEmbedsShapeMismatch, decoderOutputMissing };

class DecoderRunnerError : public CodedError<DecoderRunnerErrorCode> {
 public:
  DecoderRunnerError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

class Qwen3CoreMLDecoderRunner {
 public:
  // The decoder's fixed dimensions; the defaults are the shipped models' (hidden by size).
  struct Dimensions {
    int64_t hidden = 1024;
    int64_t maxSequence = 512;
    int64_t vocabulary = kQwen3CoreMLVocabularySize;
    int64_t audioRows = 390;
    int64_t layers = 28;
    int64_t kvHeads = 8;
    int64_t headWidth = 128;
    std::vector<int32_t> stopTokens = {151643, 151645};
  };
  static Dimensions dimensionsFor(Qwen3CoreMLModelSize size);

  Qwen3CoreMLDecoderRunner(Dimensions dimensions, coreml::Model& decoderStep, const Qwen3CoreMLEmbedTokens& embedTokens)
      : dims_(std::move(dimensions)), decoderStep_(decoderStep), embedTokens_(embedTokens) {}

  // The generated ids (at most maxNewTokens, a closing stop token included). Throws
  // DecoderRunnerError; prediction errors (coreml::CoreMLError) pass through.
  std::vector<int32_t> generate(const std::vector<int32_t>& promptTokens, const coreml::MultiArray& audioEmbeds, int64_t audioPadStart,
                                int64_t audioTokenCount, int64_t maxNewTokens) const;

 private:
  // The key and value caches, kept from one generation to the next and zeroed before each:
  // fresh memory for them costs more (page faults) than a short dictation's decoding.
  struct Caches {
    coreml::MultiArray keys, values;
  };
  Caches& freshCaches() const;

  Dimensions dims_;
  coreml::Model& decoderStep_;
  const Qwen3CoreMLEmbedTokens& embedTokens_;
  mutable std::mutex generating_;
  mutable std::optional<Caches> caches_;
};

}  // namespace parlwise
