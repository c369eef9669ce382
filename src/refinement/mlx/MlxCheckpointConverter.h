#pragma once
// MLX-format language-model checkpoints (safetensors in the MLX layout, affine-quantised, with
// tokenizer.json / tokenizer_config.json / a chat template) run through llama.cpp: converted once
// into a GGUF file inside the checkpoint's own folder and reused while the source files stay
// the same. A changed checkpoint converts again; a failed conversion leaves no GGUF behind.
#include <QString>

#include <filesystem>
#include <string>

#include "foundation/CodedError.h"

namespace parlwise::refinement::mlx {

enum class MlxConversionErrorCode {
  unsupportedArchitecture,  // config.json names a model type we cannot map
  invalidConfig,            // config.json missing, unreadable or lacking a needed key
  missingTensor,            // a tensor the architecture needs is absent
  invalidTensor,            // wrong shape, dtype or quantisation (e.g. group size)
  invalidTokenizer,         // tokenizer files missing, malformed or not matching the model
  writeFailed,              // the GGUF could not be written (e.g. disk full)
};

class MlxConversionError : public CodedError<MlxConversionErrorCode> {
 public:
  MlxConversionError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// The name of the converted file inside the checkpoint folder.
inline constexpr const char* kConvertedGgufName = "model.parlwise.gguf";

// The llama.cpp architecture a checkpoint's config.json maps to ("qwen3", "llama", ...). Reads
// only config.json, so a download can be refused before its weights arrive. Throws
// MlxConversionError (unsupportedArchitecture naming the model type, or invalidConfig).
std::string architectureOf(const std::filesystem::path& configJson);

// True when `checkpointDir` already holds a converted GGUF made from its current files.
bool hasCurrentGguf(const std::filesystem::path& checkpointDir);

// The GGUF file to load for an MLX checkpoint folder: the existing conversion when it still
// matches the source files, else a fresh one (written under a temporary name, then renamed).
// Blocking; call it on a worker. Throws MlxConversionError.
std::filesystem::path ensureGguf(const std::filesystem::path& checkpointDir);

}  // namespace parlwise::refinement::mlx
