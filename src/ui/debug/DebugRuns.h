#pragma once
// The state of the Debug page's test runs and the runs themselves. A run is started and left
// to finish on its own: it holds the state it writes into, so leaving the page while it goes
// on drops only the page, and the run's results go to state that nothing shows any more.
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <memory>

#include "diagnostics/ASRMultilingualTestService.h"
#include "diagnostics/MultilingualTestService.h"
#include "ui/debug/KeigoVerification.h"
#include "ui/debug/LLMBenchmark.h"

namespace parlwise {
class ASRBenchmarkService;
class LLMService;
class SettingsManager;
}  // namespace parlwise

namespace parlwise::ui {

class DebugPageState : public QObject {
  Q_OBJECT
 public:
  explicit DebugPageState(ASRMultilingualTestService::Synthesizer synthesizer =
                              ASRMultilingualTestService::cloudSynthesizer(),
                          Clock& clock = Clock::system());

  // Newest first.
  const QList<LLMBenchmarkResult>& benchmarkResults() const { return benchmarkResults_; }
  bool isRunning() const { return isRunning_; }
  void clearBenchmarkResults();

  const QList<KeigoVerificationResult>& keigoResults() const { return keigoResults_; }
  bool isKeigoVerifying() const { return isKeigoVerifying_; }
  void clearKeigoResults();

  MultilingualTestService& multilingualTest() { return multilingualTest_; }
  ASRMultilingualTestService& asrMultilingualTest() { return asrMultilingualTest_; }

 signals:
  void benchmarkChanged();
  void keigoChanged();

 private:
  friend QCoro::Task<> executeBenchmark(std::shared_ptr<DebugPageState>, QPointer<LLMService>, BenchmarkContext,
                                        LLMRefinementOptions);
  friend QCoro::Task<> runKeigoVerification(std::shared_ptr<DebugPageState>, QPointer<LLMService>);
  void insertBenchmarkResult(LLMBenchmarkResult result);
  void setRunning(bool running);
  void appendKeigoResult(KeigoVerificationResult result);
  void setKeigoVerifying(bool verifying);

  QList<LLMBenchmarkResult> benchmarkResults_;
  bool isRunning_ = false;
  QList<KeigoVerificationResult> keigoResults_;
  bool isKeigoVerifying_ = false;
  MultilingualTestService multilingualTest_;
  ASRMultilingualTestService asrMultilingualTest_;
};

// The benchmark's context from the page's inputs and the options of the current settings.
BenchmarkContext benchmarkContext(const QString& modelID, const LLMRefinementOptions& options,
                                  const QString& testInput, const QString& hintWordsText);
// Sets isRunning for the run; the result goes to the front of the list. Never fails.
QCoro::Task<> executeBenchmark(std::shared_ptr<DebugPageState> state, QPointer<LLMService> llm,
                               BenchmarkContext context, LLMRefinementOptions options);
// The three samples with keigo forced on, one after the other. Never fails.
QCoro::Task<> runKeigoVerification(std::shared_ptr<DebugPageState> state, QPointer<LLMService> llm);

// Clears the clipboard, then puts the text on it.
void putOnClipboard(const QString& text);

}  // namespace parlwise::ui
