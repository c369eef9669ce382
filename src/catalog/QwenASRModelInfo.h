#pragma once
// The Qwen3-ASR model catalogs: MLX checkpoints by model-hub repository, and the Core ML sizes.
#include <QList>
#include <QString>

namespace parlwise {

struct QwenASRModelInfo {
  QString id;  // model-hub repository, also the model identifier
  QString label;
  QString sizeHint;      // download size, such as "~1.2GB"
  QString activeMemory;  // memory in use when loaded, such as "~2 GB"
  bool isNew = false;
  bool isEnergyEfficient = false;
  QString tooltip;  // localised; the English text is the key
};

struct Qwen3CoreMLModelInfo {
  QString id;
  QString label;
  QString sizeHint;
  QString activeMemory;
  bool isNew = false;
  bool isEnergyEfficient = false;
  QString tooltip;
};

// In catalog order, built once.
const QList<QwenASRModelInfo>& qwenASRAvailableModels();
const QList<Qwen3CoreMLModelInfo>& qwen3CoreMLAvailableModels();

}  // namespace parlwise
