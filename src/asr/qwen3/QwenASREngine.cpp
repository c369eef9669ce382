/*
 * Wraps a swappable backend so that one Qwen3-ASR recogniser is loaded at a time, with its loading
 * state exposed as Qt properties. load() awaits the backend on the main thread, with progress
 * posted back through the event loop, and replaces the shared recogniser and the loaded model ID
 * only on success. transcribe() snapshots that recogniser, builds the context text from the
 * current hint words and refinement options, runs the recogniser on a worker and passes the result
 * through the byte-level repair. Downloading and deleting go to the backend, while the on-disk
 * check reads the model folder directly.
 */
#include "asr/qwen3/QwenASREngine.h"

#include <QPointer>
#include <QSet>

#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/TensorCacheRelease.h"
#include "foundation/Log.h"
#include "foundation/ProcessMemory.h"
#include "foundation/async/Worker.h"
#include "foundation/LanguageNames.h"
#include "foundation/PromptTemplate.h"
#include "foundation/ObservableValue.h"

PARLWISE_DEFINE_LOG(lcQwenASREngine, "QwenASREngine")

namespace parlwise {
namespace {

// Cap on distinct hint words in the context text; duplicates that buildASRContextPrompt skips do
// not count toward it.
constexpr int kMaxContextTerms = 100;

// Decimal megabytes, truncated: 1'999'999 bytes logs as 1.
long megabytes(uint64_t bytes) { return static_cast<long>(bytes / 1'000'000); }

}  // namespace

QwenASREngine::QwenASREngine(QwenASRBackend backend, QObject* parent) : QObject(parent), backend_(std::move(backend)) {}

QString QwenASREngine::loadedModelLabel() const {
  if (!_loadedModelID) return {};
  return EngineRegistry::row(ASREngine::qwen).labelFor(*_loadedModelID);
}

void QwenASREngine::setLoadedModelID(std::optional<QString> value) {
  assignNotifying(*this, _loadedModelID, value, &QwenASREngine::loadedModelIDChanged);
}

void QwenASREngine::setPipeline(std::shared_ptr<const QwenRecognizer> value) {
  _pipeline = std::move(value);
  emit pipelineChanged();
}

void QwenASREngine::setContextHintWords(const QStringList& words) {
  // An equal list is ignored, so listeners see no change signal for it.
  if (_contextHintWords == words) return;
  _contextHintWords = words;
  emit contextHintWordsChanged();
}

void QwenASREngine::setRefinementOptions(const std::optional<LLMRefinementOptions>& options) {
  _refinementOptions = options;
  emit refinementOptionsChanged();
}

QCoro::Task<> QwenASREngine::load(QString modelID) {
  // The state is reset before the first suspension, so observers see the load begin at once and
  // any previous error cleared.
  setIsLoading(true);
  setProgress(0);
  setProgressMessage(QString());
  setError(std::nullopt);
  // Guards every use of this after a co_await, because the engine may be destroyed while the load
  // is pending.
  QPointer<QwenASREngine> self(this);
  // Cached tensor memory is released, and that release is awaited, before the new model is read
  // and the memory figures are logged.
  auto releasing = mlxClearCacheAsync();
  co_await std::move(releasing);
  qCInfo(lcQwenASREngine, "Memory before load: active=%ldMB, peak=%ldMB", megabytes(residentMemoryBytes()),
         megabytes(peakResidentMemoryBytes()));
  // Reports arrive in the order the main thread runs them and are dropped once the engine is gone.
  auto progress = [self](QString message, double fraction) {
    QMetaObject::invokeMethod(
        qApp, [self, message, fraction] {
          if (!self) return;
          self->setProgress(fraction);
          self->setProgressMessage(message);
        },
        Qt::QueuedConnection);
  };
  std::shared_ptr<const QwenRecognizer> loaded;
  std::optional<QString> failure;
  std::exception_ptr thrown;
  // The exception is stored rather than handled in the catch block, so the state changes below
  // happen outside it and it can still be rethrown to the awaiting caller.
  try {
    auto loading = backend_.load(modelID, progress);
    loaded = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    thrown = std::current_exception();
  }
  // If the engine was destroyed meanwhile, none of its state is touched, but a failure still
  // reaches the caller.
  if (!self) {
    if (thrown) std::rethrow_exception(thrown);
    co_return;
  }
  // On failure the previous recogniser and model ID stay in place; only the error and the loading
  // flag change.
  if (failure) {
    setError(failure);
    qCCritical(lcQwenASREngine, "Failed to load Qwen3-ASR model %s: %s", qUtf8Printable(modelID),
               qUtf8Printable(*failure));
    setIsLoading(false);
    std::rethrow_exception(thrown);
  }
  // The recogniser is published before the ID, so a listener of loadedModelIDChanged already finds
  // it set.
  setPipeline(std::move(loaded));
  setLoadedModelID(modelID);
  qCInfo(lcQwenASREngine, "Qwen3-ASR loaded: %s, active=%ldMB, peak=%ldMB", qUtf8Printable(modelID),
         megabytes(residentMemoryBytes()), megabytes(peakResidentMemoryBytes()));
  setIsLoading(false);
  setProgress(1);
}

void QwenASREngine::unload() {
  setPipeline(nullptr);
  setLoadedModelID(std::nullopt);
  setProgress(0);
  setProgressMessage(QString());
  // The cache release is started but not awaited, so unload returns at once.
  startMlxClearCache();
}

QCoro::Task<QString> QwenASREngine::transcribe(std::vector<float> samples, QString language) {
  // The worker holds its own reference: an unload meanwhile lets this transcription finish.
  std::shared_ptr<const QwenRecognizer> pipeline = _pipeline;
  // Checked on the snapshot, not on the member, so this test and the worker job use the same
  // recogniser.
  if (!pipeline) throw ASRBenchmarkError(ASRBenchmarkError::Code::modelNotLoaded, QStringLiteral("Qwen3-ASR"));
  // Uses the hint words and options current when the call starts; later changes do not affect this
  // transcription.
  QString context = buildASRContextPrompt(_contextHintWords, language, _refinementOptions);
  qCInfo(lcQwenASREngine, "[Qwen3-ASR] transcribe language=%s", qUtf8Printable(language));
  // Named, not temporaries: g++ 12 destroys a temporary inside co_await twice.
  auto job = [pipeline, samples = std::move(samples), language, context = std::move(context)] {
    return pipeline->transcribe(samples, language, context);
  };
  auto running = runOnWorker(std::move(job));
  const QString text = co_await std::move(running);
  co_return repairByteLevelText(text);
}

QCoro::Task<> QwenASREngine::downloadModel(QString repoID, ParallelHubDownloader::ProgressHandler progress,
                                           CancellationToken cancel) {
  auto downloading = backend_.download(std::move(repoID), std::move(progress), std::move(cancel));
  co_await std::move(downloading);
}

bool QwenASREngine::isModelDownloaded(const QString& repoID) const {
  try {
    // Any Qwen3DownloadError from resolving the folder or checking the weights counts as not
    // downloaded; other exceptions propagate.
    return safetensorsWeightsComplete(qwen3ModelDirectory(repoID));
  } catch (const Qwen3DownloadError&) {
    return false;
  }
}

void QwenASREngine::deleteModel(const QString& repoID) { backend_.deleteCache(repoID); }

QString buildASRContextPrompt(const QStringList& hintWords, const QString& language,
                              const std::optional<LLMRefinementOptions>& options) {
  QStringList lines;
  // A template, when one is available, comes first, before the language line.
  if (const auto prompt = loadRefinementPromptTemplate()) lines << *prompt;
  lines << QStringLiteral("Selected language: ") + language;
  QStringList terms;
  QSet<QString> seen;
  // Example: hint words API, API, Kubernetes with language Japanese, no template and no options
  // give "Selected language: Japanese" then "Terms: API, Kubernetes". Matching is exact, so API
  // and api would both be kept.
  for (const QString& word : hintWords) {
    // Stops once 100 distinct terms are kept; any later words are never looked at.
    if (terms.size() == kMaxContextTerms) break;
    if (seen.contains(word)) continue;
    seen.insert(word);
    terms << word;
  }
  if (!terms.isEmpty()) lines << QStringLiteral("Terms: ") + terms.join(QStringLiteral(", "));
  if (options) {
    QStringList instructions;
    // The dictionary instruction appears only when options are given and at least one term was
    // kept.
    if (!terms.isEmpty()) instructions << QStringLiteral("Correct phonetically similar errors using the dictionary terms");
    if (options->convertToKeigo) instructions << QStringLiteral("Convert to business writing style");
    if (options->translateToLanguage)
      instructions << QStringLiteral("You MUST translate the text into natural ") +
                          englishLanguageName(*options->translateToLanguage);
    if (options->hasCustomPrompt()) instructions << *options->customPrompt;
    if (options->hasStyleContext()) instructions << *options->styleContext;
    // Options with no flag set and no terms add no instructions line at all.
    if (!instructions.isEmpty())
      lines << QStringLiteral("Additional instructions: ") + instructions.join(QStringLiteral(". "));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace parlwise
