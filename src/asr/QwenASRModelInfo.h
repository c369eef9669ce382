#pragma once
// The Qwen3-ASR model catalogs: MLX checkpoints by model-hub repository, and the Core ML sizes.
#include <QList>
#include <QString>

namespace parlwise {

struct QwenASRModelInfo {
  QString id;  // model-hub repository, also the model identifier
  QString label;
  QString activeMemory;  // memory in use when loaded, such as "~2 GB"
};

struct Qwen3CoreMLModelInfo {
  QString id;
  QString label;
};

// In catalog order, built once.
const QList<QwenASRModelInfo>& qwenASRAvailableModels();
const QList<Qwen3CoreMLModelInfo>& qwen3CoreMLAvailableModels();

}  // namespace parlwise
