#pragma once
// Checks on a GGUF file that llama.cpp asserts on (an abort) instead of refusing.
#include <filesystem>
#include <optional>
#include <string>

namespace parlwise::ml {

// What makes the file unusable ("not a readable GGUF file", "tokenizer.ggml.tokens holds
// \"a\" twice"), or nothing.
std::optional<std::string> ggufDefect(const std::filesystem::path& file);

}  // namespace parlwise::ml
