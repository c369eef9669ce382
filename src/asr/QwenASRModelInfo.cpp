#include "asr/QwenASRModelInfo.h"

namespace parlwise {

// The two fixed Qwen3-ASR catalogs are function-local statics, built on the first call and then
// returned by reference, so every caller shares one list in catalog order.
const QList<QwenASRModelInfo>& qwenASRAvailableModels() {
  // Each entry holds the repository, which is also the model identifier, its label and its memory
  // text, ordered by size and then precision.
  static const QList<QwenASRModelInfo> models = {
      {"mlx-community/Qwen3-ASR-0.6B-4bit", "0.6B 4-bit", "~1 GB"},
      {"mlx-community/Qwen3-ASR-0.6B-5bit", "0.6B 5-bit", "~1 GB"},
      {"mlx-community/Qwen3-ASR-0.6B-6bit", "0.6B 6-bit", "~1.2 GB"},
      {"mlx-community/Qwen3-ASR-0.6B-8bit", "0.6B 8-bit", "~1.5 GB"},
      {"mlx-community/Qwen3-ASR-0.6B-bf16", "0.6B bf16", "~2 GB"},
      {"mlx-community/Qwen3-ASR-1.7B-4bit", "1.7B 4-bit", "~2 GB"},
      {"mlx-community/Qwen3-ASR-1.7B-5bit", "1.7B 5-bit", "~2.5 GB"},
      {"mlx-community/Qwen3-ASR-1.7B-6bit", "1.7B 6-bit", "~3 GB"},
      {"mlx-community/Qwen3-ASR-1.7B-8bit", "1.7B 8-bit", "~3 GB"},
      {"mlx-community/Qwen3-ASR-1.7B-bf16", "1.7B bf16", "~5 GB"},
  };
  return models;
}

const QList<Qwen3CoreMLModelInfo>& qwen3CoreMLAvailableModels() {
  // Core ML entries carry only an identifier and a label, with no memory figure.
  static const QList<Qwen3CoreMLModelInfo> models = {
      {"qwen3-asr-coreml-0.6b", "0.6B INT8 (ANE)"},
      {"qwen3-asr-coreml-1.7b", "1.7B INT8 (ANE)"},
  };
  return models;
}

}  // namespace parlwise
