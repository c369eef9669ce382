#pragma once
// The generation routines over llama.cpp handles: tokenising, incremental piece decoding,
// the plain and the speculative decoding loops, and think-block stripping. They own nothing
// and must not run twice at once on the same contexts.
#include <llama.h>

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace parlwise {

struct InferenceLoopResult {
  std::string output;
  int64_t generatedTokens = 0;
  std::string stopReason;  // "eos", "max_tokens" or "decode_error_<code>"
  double prefillElapsedSec = 0;
  double decodeElapsedSec = 0;
};

struct SpeculativeInferenceResult {
  std::string output;
  int64_t generatedTokens = 0;
  std::string stopReason;
  double prefillElapsedSec = 0;
  double decodeElapsedSec = 0;
  int64_t totalProposed = 0;
  int64_t totalAccepted = 0;

  InferenceLoopResult toInferenceLoopResult() const;
};

// Empty on failure.
std::vector<llama_token> tokenize(const std::string& text, const llama_vocab* vocab, bool addSpecial,
                                  bool parseSpecial);

// Renders one token and appends whatever complete UTF-8 text is ready to `output`; bytes of a
// character split across tokens wait in `pendingBytes`. Returns the appended text.
std::string appendPiece(llama_token token, const llama_vocab* vocab, std::vector<uint8_t>& pendingBytes,
                        std::string& output);

// Removes the first complete <think> block (or an unclosed one to the end) and trims.
std::string stripThinkBlocks(const std::string& text);

using PartialOutputCallback = std::function<void(const std::string& piece)>;

// Throws LlamaCppEngineError::decodeFailed when the prompt cannot be evaluated; a failed token
// evaluation during generation ends the loop with "decode_error_<code>" and keeps the text.
InferenceLoopResult plainDecodeLoop(llama_context* ctx, llama_sampler* sampler, const llama_vocab* vocab,
                                    std::vector<llama_token> promptTokens, int maxTokens,
                                    const PartialOutputCallback& onPartial = {});

// The draft proposes up to `draftTokens` tokens per round; the target confirms them one by one.
// The output is always made of the target's tokens. Every failed evaluation throws decodeFailed.
SpeculativeInferenceResult speculativeDecodeLoop(llama_context* targetCtx, llama_sampler* targetSampler,
                                                 llama_context* draftCtx, llama_sampler* draftSampler,
                                                 const llama_vocab* vocab, std::vector<llama_token> promptTokens,
                                                 int maxTokens, int draftTokens);

// "[SpecDec] proposed=… accepted=… rate=…", logged by the engine after a speculative run.
QString speculativeStatisticsMessage(const SpeculativeInferenceResult& result);

}  // namespace parlwise
