/*
 * Turns one fuzz input into files on disk and drives one checkpoint, config or tokenizer reader
 * over them. runCheckpointInput empties the folder and hands the input to run. run dispatches on
 * the first byte, writes the remaining bytes (or two NUL-separated halves) with write, and calls
 * the matching loader. Every result is discarded, because only whether the reader returns, throws
 * or crashes matters. Exceptions derived from std::exception are swallowed at the top, so only
 * other failures reach the fuzzer.
 */
#include "CheckpointFuzzInput.h"

#include <fstream>

#include <gguf.h>
#include <llama.h>

#include "asr/cohere/CohereModelConfig.h"
#include "asr/cohere/CohereTokenizer.h"
#include "asr/cohere/CohereWeights.h"
#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "ml/GgufCheck.h"
#include "ml/Safetensors.h"
#include "ml/TokenizerJson.h"
#include "refinement/mlx/MlxCheckpointConverter.h"
#include "tts/qwen3/Qwen3TTSConfig.h"

namespace parlwise::fuzz {

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Splits at the first NUL only: "a\0b\0c" gives "a" and "b\0c". With no NUL the second part is
// empty, so the second file is still written, empty.
std::pair<std::string_view, std::string_view> split(std::string_view rest) {
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, nul), rest.substr(nul + 1)};
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Any first byte without a case does nothing, so every byte value is a valid input.
void run(char kind, std::string_view rest, const fs::path& dir) {
  switch (kind) {
    case 's': {
      write(dir / "model.safetensors", rest);
      int64_t total = 0;
      // Walks every parsed tensor so each view's element count is computed after the header is
      // read.
      for (const auto& [name, view] : ml::readSafetensors(dir / "model.safetensors")) total += view.elements();
      (void)total;
      return;
    }
    case 'q':
      write(dir / "config.json", rest);
      loadQwen3ModelConfig(dir, QStringLiteral("x/Qwen3-ASR-0.6B-4bit"));
      return;
    case 'c':
      write(dir / "config.json", rest);
      verifyCohereWeights({}, CohereModelConfig::load(dir));
      return;
    case 't':
      write(dir / "config.json", rest);
      readQwen3TTSLMConfig(q(dir), Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::small));
      return;
    case 'k':
      write(dir / "config.json", rest);
      readQwen3TTSTokenizerConfig(q(dir), Qwen3TTSTokenizerConfig{});
      return;
    case 'v': {
      const auto [vocab, merges] = split(rest);
      write(dir / "vocab.json", vocab);
      write(dir / "merges.txt", merges);
      const auto tokenizer = Qwen3NativeTokenizer::fromDirectory(dir);
      const auto ids = tokenizer.encode("Hello, wörld <|im_start|> 123", true);
      tokenizer.decode(ids);
      return;
    }
    case 'j': {
      write(dir / "tokenizer.json", rest);
      // tokenizer_config.json is written as an empty object so that only tokenizer.json carries
      // fuzzed bytes.
      write(dir / "tokenizer_config.json", "{}");
      const auto tokenizer = ml::TokenizerJson::loadFolder(dir);
      tokenizer.decode(tokenizer.encode("Hello, wörld 123", true), true);
      return;
    }
    case 'p': {
      write(dir / "tokenizer.model", rest);
      const CohereTokenizer tokenizer(dir);
      tokenizer.decode(tokenizer.buildPromptTokens("en", true), false);
      return;
    }
    case 'm':
      write(dir / "config.json", rest);
      refinement::mlx::architectureOf(dir / "config.json");
      return;
    case 'f': {
      write(dir / "model.gguf", rest);
      const std::string path = (dir / "model.gguf").string();
      // As the engine does: what the check refuses never reaches llama.cpp.
      if (ml::ggufDefect(path)) return;
      llama_model_params params = llama_model_default_params();
      // vocab_only asks llama.cpp for the vocabulary and metadata without loading tensor data.
      params.vocab_only = true;
      if (llama_model* model = llama_model_load_from_file(path.c_str(), params)) llama_model_free(model);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void runCheckpointInput(std::string_view input, const fs::path& folder) {
  std::error_code ec;
  // remove_all with an error_code tolerates a missing folder, so the first call and every later
  // one start from an empty directory. create_directories sits outside the try and throws if it
  // fails.
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  // An empty input has no reader byte, so it only clears the folder.
  if (input.empty()) return;
  try {
    run(input[0], input.substr(1), folder);
  } catch (const std::exception&) {
    // a clean rejection
  }
}

}  // namespace parlwise::fuzz
