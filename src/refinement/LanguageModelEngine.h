#pragma once
// What the language-model service asks of an engine that holds one loaded model: loading it,
// refinement and chat (one inference at a time), the unload deferred behind a running
// inference, and the figures of the last run.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/LLMRefinementOptions.h"

namespace parlwise {

// Figures of the last run. Times in seconds except the phases and llama.cpp's own counters
// (milliseconds).
struct LanguageModelRunMetrics {
  double lastProcessingTime = 0;  // refinements only
  double lastPhasePromptBuildMs = 0;
  double lastPhaseSessionCreateMs = 0;
  double lastPhaseFirstTokenMs = 0;
  double lastPhaseStreamLoopMs = 0;
  double lastPhasePostProcessMs = 0;
  int64_t lastPromptTokens = 0;
  int64_t lastGenerationTokens = 0;
  double lastPromptTokensPerSec = 0;
  double lastGenerateTokensPerSec = 0;
  QString lastStopReason;
  double lastDecodeCpuPeakPercent = 0;
  double lastDecodeCpuAvgPercent = 0;
  double lastDecodeResidentMemoryDeltaMB = 0;
  double lastResidentMemoryMB = 0;
  double lastLlamaPerfPrefillMs = 0;
  double lastLlamaPerfDecodeMs = 0;
  double lastLlamaPerfPrefillTokenPerSec = 0;
  double lastLlamaPerfDecodeTokenPerSec = 0;

  // The views' names for the same figures.
  int64_t lastTokenCount() const { return lastGenerationTokens; }
  double lastTokensPerSecond() const { return lastGenerateTokensPerSec; }
  double lastPromptTime() const { return lastPhaseFirstTokenMs / 1000.0; }
  double lastGenerateTime() const { return lastPhaseStreamLoopMs / 1000.0; }

  friend bool operator==(const LanguageModelRunMetrics&, const LanguageModelRunMetrics&) = default;
};

class LanguageModelEngine {
 public:
  virtual ~LanguageModelEngine() = default;

  virtual QCoro::Task<> load(QString modelID) = 0;
  // True when deferred: then `completion` runs once the running inference has ended and the
  // model is freed. False: freed already, `completion` is dropped.
  virtual bool unload(std::function<void()> completion = {}) = 0;
  // The refined text, or the input when the answer fails the output check. `onPartial` gets
  // each new piece, on any thread.
  virtual QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language,
                                      LLMRefinementOptions options, std::function<void(const QString&)> onPartial) = 0;
  // Never throws: none when nothing is loaded, generation fails or the answer is empty.
  virtual QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) = 0;
  virtual const LanguageModelRunMetrics& metrics() const = 0;
  // The loaded model's mean-pooled, L2-normalised sentence vector; none when nothing is
  // loaded or the model cannot give one. Blocking, on the calling thread.
  virtual std::optional<QList<float>> sentenceEmbedding(const QString& text) = 0;
  // The kind's name in usage events ("llamacpp", "mlx").
  virtual QString analyticsBackend() const = 0;
};

}  // namespace parlwise
