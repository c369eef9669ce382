#pragma once
// The two sizes of the Core ML Qwen3-ASR model and their text width.
#include <cstdint>

namespace parlwise {

enum class Qwen3CoreMLModelSize { small06b, large17b };

inline int64_t qwen3CoreMLHiddenSize(Qwen3CoreMLModelSize size) { return size == Qwen3CoreMLModelSize::small06b ? 1024 : 2048; }

constexpr int64_t kQwen3CoreMLVocabularySize = 151936;

}  // namespace parlwise
