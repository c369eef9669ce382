#pragma once
// A Hugging Face tokenizer.json (byte-level BPE) with its tokenizer_config.json and chat
// template, written as llama.cpp's GGUF vocabulary so that llama.cpp tokenises as the model does.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>

struct gguf_context;

namespace parlwise::refinement::mlx {

// `vocabRows` is the embedding's row count: every token id must fall inside it, and ids
// without a token become unused pads. Throws MlxConversionError (invalidTokenizer).
void writeTokenizerMetadata(gguf_context* gguf, const std::filesystem::path& checkpointDir,
                            const nlohmann::json& config, int64_t vocabRows);

// The llama.cpp pre-tokeniser name for a Split regex of tokenizer.json; empty when unknown.
const char* preTokenizerForRegex(const std::string& regex);

}  // namespace parlwise::refinement::mlx
