/*
 * Holds the transcription model catalog: a single entry built on the first call and kept for the
 * program's life.
 */
#include "catalog/CohereModelInfo.h"

#include <QCoreApplication>

namespace parlwise {

const QList<CohereModelInfo>& cohereAvailableModels() {
  // The tooltip is translated only once, when the list is built, so a later change of language
  // does not reach it.
  static const QList<CohereModelInfo> models = {
      {"orvelund/cohere-transcribe-03-2026-mlx-fp16", "2B FP16", "~4.0GB", "~8 GB", true, true,
       QCoreApplication::translate("CohereTranscribeEngine",
                                   "Cohere Transcribe 2B (Beta). Literal transcription, no LLM corrections. Best for "
                                   "short phrases (≤7s). Long audio may be unstable. 14 languages. 16GB+ RAM "
                                   "recommended.")},
  };
  return models;
}

}  // namespace parlwise
