#pragma once
// One fuzz input run through the checkpoint readers (the libFuzzer target's format; a crash
// input it saves replays through runCheckpointInput). The first byte picks the reader, the
// rest is the file (two files are split at the first NUL byte):
//   's' a safetensors file           'q' a Qwen3-ASR config.json      'c' a Cohere config.json
//   't' a speech talker config.json  'k' a speech codec config.json
//   'v' vocab.json NUL merges.txt    'j' tokenizer.json               'p' a SentencePiece model
//   'm' an MLX language model's config.json                           'f' a GGUF file
// A rejection is an exception derived from std::exception; anything else is a finding.
// Gemma 4's reader is left out: its half-precision type does not build with clang 14.
#include <filesystem>
#include <string_view>

namespace parlwise::fuzz {

// Writes the input's files into `folder` (made empty first) and runs its reader there.
void runCheckpointInput(std::string_view input, const std::filesystem::path& folder);

}  // namespace parlwise::fuzz
