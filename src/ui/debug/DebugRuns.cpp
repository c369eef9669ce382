/*
 * Implements the runs and the state they write into. Each run is a coroutine that takes its own
 * shared_ptr to DebugPageState and a QPointer to the language-model service. It flips the state's
 * running flag, awaits refineText, and stores a result whether the call produced text or failed.
 * The state's setters each emit a change signal, so the page sees every flag flip and every new
 * result as it happens.
 */
#include "ui/debug/DebugRuns.h"

#include <QClipboard>
#include <QGuiApplication>
#include <chrono>

#include "foundation/Log.h"
#include "foundation/TextMetrics.h"
#include "refinement/LLMService.h"

// Only declares the category here; its definition, and so its name, lies with the benchmark code
// in LLMBenchmark.cpp.
PARLWISE_DECLARE_LOG(lcBenchmark)
PARLWISE_DEFINE_LOG(lcKeigoVerification, "KeigoVerification")

namespace parlwise::ui {

DebugPageState::DebugPageState(ASRMultilingualTestService::Synthesizer synthesizer, Clock& clock)
    : asrMultilingualTest_(std::move(synthesizer), clock) {}

void DebugPageState::clearBenchmarkResults() {
  benchmarkResults_.clear();
  emit benchmarkChanged();
}

void DebugPageState::clearKeigoResults() {
  keigoResults_.clear();
  emit keigoChanged();
}

void DebugPageState::insertBenchmarkResult(LLMBenchmarkResult result) {
  // Prepended, so benchmarkResults stays newest first.
  benchmarkResults_.prepend(std::move(result));
  emit benchmarkChanged();
}

void DebugPageState::setRunning(bool running) {
  isRunning_ = running;
  emit benchmarkChanged();
}

void DebugPageState::appendKeigoResult(KeigoVerificationResult result) {
  // Appended, so keigo results follow the sample order.
  keigoResults_.append(std::move(result));
  emit keigoChanged();
}

void DebugPageState::setKeigoVerifying(bool verifying) {
  isKeigoVerifying_ = verifying;
  emit keigoChanged();
}

BenchmarkContext benchmarkContext(const QString& modelID, const LLMRefinementOptions& options,
                                  const QString& testInput, const QString& hintWordsText) {
  return {modelID, modelLabel(modelID), optionsLabel(options), testInput, parseHintWords(hintWordsText)};
}

namespace {

// Reads the exception's what() bytes as UTF-8.
QString describe(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

QCoro::Task<> executeBenchmark(std::shared_ptr<DebugPageState> state, QPointer<LLMService> llm,
                               BenchmarkContext context, LLMRefinementOptions options) {
  state->setRunning(true);
  // Paired with markUserInactive at the end; both calls are skipped when the service is already
  // gone.
  if (llm) llm->markUserActive();
  logBenchmarkStart(context);
  std::optional<QString> output;
  QString failure;
  try {
    // A service destroyed before the run starts becomes a failure result instead of a null
    // dereference.
    if (!llm) throw CancellationError();
    // Always Japanese: the presets are Japanese whatever the dictation language.
    auto refining = llm->refineText(context.inputText, context.hintWords, QStringLiteral("ja"),
                                    options);
    // Both the call and the await sit inside the try, so an error thrown from either one lands in
    // failure.
    output = co_await std::move(refining);
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  // Taken after the await, so the timestamp marks when the run ended.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The service is checked again because the QPointer clears if the service is destroyed during
  // the await, and its metrics are read below.
  if (output && llm) {
    const qint64 outputCount = characterCount(*output);
    qCInfo(lcBenchmark, "[Benchmark] Output (%ld chars): '%s'", long(outputCount), qUtf8Printable(log::redact(*output)));
    qCInfo(lcBenchmark, "[Benchmark] %s",
           qUtf8Printable(lengthChangeSummary(characterCount(context.inputText), outputCount)));
    state->insertBenchmarkResult(makeBenchmarkResult(context, *output, llm->metrics(), now));
  } else {
    qCCritical(lcBenchmark, "[Benchmark] Error: %s", qUtf8Printable(log::redact(failure)));
    state->insertBenchmarkResult(makeFailedBenchmarkResult(context, failure, now));
  }
  state->setRunning(false);
  if (llm) llm->markUserInactive();
}

QCoro::Task<> runKeigoVerification(std::shared_ptr<DebugPageState> state, QPointer<LLMService> llm) {
  // Cleared without its own signal; setKeigoVerifying emits keigoChanged right after and covers
  // both changes.
  state->keigoResults_.clear();
  state->setKeigoVerifying(true);
  if (llm) llm->markUserActive();
  LLMRefinementOptions options;
  options.convertToKeigo = true;
  for (const KeigoSample& sample : keigoSamples()) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<QString> output;
    QString failure;
    try {
      if (!llm) throw CancellationError();
      auto refining = llm->refineText(sample.text, {}, QStringLiteral("ja"), options);
      output = co_await std::move(refining);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
    // Measured around the call alone, in milliseconds, for failures too.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    KeigoVerificationResult result{QUuid::createUuid(), sample.label, sample.text, output.value_or(QString()), ms,
                                   QDateTime::currentDateTimeUtc(), !output, std::nullopt};
    if (output) {
      qCInfo(lcKeigoVerification, "[Keigo] %s: %.*fms", qUtf8Printable(sample.label), 1, ms);
      qCInfo(lcKeigoVerification, "[Keigo] In:  %s", qUtf8Printable(log::redact(sample.text)));
      qCInfo(lcKeigoVerification, "[Keigo] Out: %s", qUtf8Printable(log::redact(*output)));
    } else {
      result.errorMessage = failure;
      qCCritical(lcKeigoVerification, "[Keigo] Error %s: %s", qUtf8Printable(sample.label),
                 qUtf8Printable(log::redact(failure)));
    }
    state->appendKeigoResult(std::move(result));
  }
  state->setKeigoVerifying(false);
  if (llm) llm->markUserInactive();
}

void putOnClipboard(const QString& text) {
  // Guards the case where the application provides no clipboard object.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(text);
  }
}

}  // namespace parlwise::ui
