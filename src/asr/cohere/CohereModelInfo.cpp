/*
 * Holds the one-entry catalog of Cohere Transcribe models, built once on the first call.
 */
#include "asr/cohere/CohereModelInfo.h"

namespace parlwise {

const QList<CohereModelInfo>& cohereAvailableModels() {
  static const QList<CohereModelInfo> models = {
      {"orvelund/cohere-transcribe-03-2026-mlx-fp16", "Cohere Transcribe", "~4GB", "~8 GB"},
  };
  return models;
}

}  // namespace parlwise
