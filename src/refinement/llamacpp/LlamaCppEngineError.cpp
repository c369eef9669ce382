/*
 * Builds each error's readable text once, at construction, from its code and payload. Only codes
 * whose text ends in a colon append the payload. what() and description() both return that stored
 * text.
 */
#include "refinement/llamacpp/LlamaCppEngineError.h"

namespace parlwise {
namespace {

std::string describe(LlamaCppEngineErrorCode code, const std::string& payload) {
  switch (code) {
    case LlamaCppEngineErrorCode::unknownModel: return "Unknown llama.cpp model: " + payload;
    case LlamaCppEngineErrorCode::modelLoadFailed: return "Model load failed: " + payload;
    case LlamaCppEngineErrorCode::decodeFailed: return "llama_decode failed: " + payload;
    case LlamaCppEngineErrorCode::notLoaded: return "LlamaCppEngine not loaded";
    case LlamaCppEngineErrorCode::contextInitFailed: return "llama_init_from_model failed";
    case LlamaCppEngineErrorCode::samplerInitFailed: return "llama_sampler_chain_init failed";
    case LlamaCppEngineErrorCode::tokenizeFailed: return "llama_tokenize failed";
    case LlamaCppEngineErrorCode::missingChatTemplate: return "This model has no chat template";
    case LlamaCppEngineErrorCode::chatTemplateFailed: return "The model's chat template could not be applied: " + payload;
  }
  // Reached only for a value outside the enumerators, which leaves the description empty.
  return {};
}

}  // namespace

// describe reads code_ and payload_, not the parameters, because payload has already been moved
// into payload_. This works only while both are declared before description_.
LlamaCppEngineError::LlamaCppEngineError(LlamaCppEngineErrorCode code, std::string payload)
    : code_(code), payload_(std::move(payload)), description_(describe(code_, payload_)) {}

}  // namespace parlwise
