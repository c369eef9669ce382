/*
 * Holds the two Qwen3-ASR catalogs as function-local constant lists. Each list is built on its
 * first call and then returned by reference for the rest of the program. Tooltips pass through
 * QCoreApplication::translate only while a list is being built, so they keep the language in
 * effect at that first call.
 */
#include "catalog/QwenASRModelInfo.h"

#include <QCoreApplication>

namespace parlwise {
namespace {

// Translates under the context "QwenASREngine", so translation files must hold these strings under
// that context and not under a catalog type's name.
QString tip(const char* english) { return QCoreApplication::translate("QwenASREngine", english); }

}  // namespace

const QList<QwenASRModelInfo>& qwenASRAvailableModels() {
  // Rows are brace-initialised in field order: id, label, download size, active memory, isNew,
  // isEnergyEfficient, tooltip. Reordering the struct's fields would silently shift these values.
  // List order is the catalog order callers see.
  static const QList<QwenASRModelInfo> models = {
      {"mlx-community/Qwen3-ASR-0.6B-4bit", "0.6B 4-bit", "~400MB", "~1 GB", false, false,
       tip("Smallest Qwen3 ASR. Fast and lightweight. Supports 52 languages including Japanese, English, Chinese.")},
      {"mlx-community/Qwen3-ASR-0.6B-5bit", "0.6B 5-bit", "~450MB", "~1 GB", true, false,
       tip("Slightly better quality than 4-bit with minimal size increase.")},
      {"mlx-community/Qwen3-ASR-0.6B-6bit", "0.6B 6-bit", "~500MB", "~1.2 GB", true, false,
       tip("Good balance between quality and size for the 0.6B model.")},
      {"mlx-community/Qwen3-ASR-0.6B-8bit", "0.6B 8-bit", "~600MB", "~1.5 GB", true, false,
       tip("Near full-precision quality. Recommended 0.6B variant for best accuracy.")},
      {"mlx-community/Qwen3-ASR-0.6B-bf16", "0.6B bf16", "~1.2GB", "~2 GB", true, false,
       tip("Full precision 0.6B. Maximum quality but larger download and memory usage.")},
      {"mlx-community/Qwen3-ASR-1.7B-4bit", "1.7B 4-bit", "~1.2GB", "~2 GB", true, false,
       tip("Compact 1.7B. Good accuracy with low memory. Uses ~2GB RAM. Works well on 8GB+ devices.")},
      {"mlx-community/Qwen3-ASR-1.7B-5bit", "1.7B 5-bit", "~1.5GB", "~2.5 GB", true, false,
       tip("Balanced quality and size for the 1.7B model.")},
      {"mlx-community/Qwen3-ASR-1.7B-6bit", "1.7B 6-bit", "~1.8GB", "~3 GB", true, false,
       tip("Higher quality 1.7B quantization. Uses ~3GB RAM. 8GB+ device recommended.")},
      {"mlx-community/Qwen3-ASR-1.7B-8bit", "1.7B 8-bit", "~2.5GB", "~3 GB", false, false,
       tip("Near full-precision 1.7B. Excellent multilingual accuracy. Recommended for most users.")},
      {"mlx-community/Qwen3-ASR-1.7B-bf16", "1.7B bf16", "~3.4GB", "~5 GB", true, false,
       tip("Full precision 1.7B. Maximum accuracy. Uses ~5GB RAM. 16GB+ device recommended.")},
  };
  return models;
}

const QList<Qwen3CoreMLModelInfo>& qwen3CoreMLAvailableModels() {
  // Uses the same field order as QwenASRModelInfo. Both rows set isNew and isEnergyEfficient, and
  // their ids are plain names rather than model-hub repositories.
  static const QList<Qwen3CoreMLModelInfo> models = {
      {"qwen3-asr-coreml-0.6b", "0.6B INT8 (ANE)", "~750MB", "~1 GB", true, true,
       tip("Qwen3-ASR 0.6B optimized for Apple Neural Engine. Ultra low-power INT8 quantized. Real audio: 95% match "
           "with official.")},
      {"qwen3-asr-coreml-1.7b", "1.7B INT8 (ANE)", "~1.9GB", "~2.5 GB", true, true,
       tip("Qwen3-ASR 1.7B optimized for Apple Neural Engine. Ultra low-power INT8 quantized. Real audio: 99.5% match "
           "with official. Best quality.")},
  };
  return models;
}

}  // namespace parlwise
