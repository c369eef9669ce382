#pragma once
// The language-model benchmark: one refinement of a test text with the loaded model and the
// current refinement settings, recorded with the model's own figures and the wall-clock
// phases, and its Markdown report.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "foundation/LLMRefinementOptions.h"
#include "refinement/LanguageModelEngine.h"

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

struct LLMBenchmarkResult {
  QUuid id;
  QString modelID;
  QString modelLabel;
  double processingTime = 0;
  qint64 tokenCount = 0;
  double tokensPerSecond = 0;
  qint64 promptTokens = 0;
  qint64 generationTokens = 0;
  double promptTime = 0;
  double generateTime = 0;
  double promptTokensPerSec = 0;
  double generateTokensPerSec = 0;
  QString stopReason;
  QString optionsLabel;
  QString inputText;
  qint64 inputLength = 0;
  QStringList hintWords;
  QString output;
  QDateTime timestamp;
  double phasePromptBuildMs = 0;
  double phaseSessionCreateMs = 0;
  double phaseFirstTokenMs = 0;
  double phaseStreamLoopMs = 0;
  double phasePostProcessMs = 0;
};

// What one run carries from its start to its result.
struct BenchmarkContext {
  QString modelID;
  QString modelLabel;
  QString optionsLabel;
  QString inputText;
  QStringList hintWords;
};

struct BenchmarkPreset {
  QString name;
  QString text;
};
const QList<BenchmarkPreset>& benchmarkPresets();

// The options of the current settings; the switch that turns refinement on for dictation is
// not consulted.
LLMRefinementOptions benchmarkRefinementOptions(const SettingsManager& settings);
// "fillers", "keigo", "compress", "translate→<code>", "custom" joined by ", "; "none".
QString optionsLabel(const LLMRefinementOptions& options);
// Split at "," and "、", trimmed, empty pieces dropped.
QStringList parseHintWords(const QString& text);
QString lengthChangeSummary(qint64 inputCount, qint64 outputCount);

void logBenchmarkStart(const BenchmarkContext& context);
LLMBenchmarkResult makeBenchmarkResult(const BenchmarkContext& context, const QString& output,
                                       const LanguageModelRunMetrics& metrics, const QDateTime& now);
LLMBenchmarkResult makeFailedBenchmarkResult(const BenchmarkContext& context, const QString& errorDescription,
                                             const QDateTime& now);

QString benchmarkReport(const LLMBenchmarkResult& result);
// Every report in list order, separated by a line of three hyphens between blank lines.
QString benchmarkReports(const QList<LLMBenchmarkResult>& results);

}  // namespace parlwise::ui
