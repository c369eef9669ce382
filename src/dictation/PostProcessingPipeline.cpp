/*
 * Turns one raw transcript into delivered text. `process` awaits `refine`, normalises the result,
 * pastes it and appends it to the history, logging timings at each stage. `refine` applies the
 * dictionary pairs, may correct names phonetically, and then hands the text to `refineWithLLM`.
 * `refineWithLLM` picks a provider, builds its options and hint words, and either removes fillers
 * locally or awaits the provider, streaming partial chunks to the dictation state when enabled.
 * Each coroutine takes a `lifetime_` token and checks it after every await, so a pipeline
 * destroyed mid-dictation stops touching its members. A provider failure is turned into a result
 * carrying the unrefined text and an error string.
 */
#include "dictation/PostProcessingPipeline.h"
#include "foundation/TextMetrics.h"

#include "dictation/ApplicationStyle.h"
#include "dictation/HintPromptService.h"
#include "dictation/PhoneticNameCorrector.h"
#include "dictation/PhoneticReplacer.h"
#include "dictation/TextCleanup.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "dictation/UnicodeText.h"
#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/SettingsManager.h"
#include "foundation/async/Clock.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <algorithm>

PARLWISE_DEFINE_LOG(lcPostProcessing, "PostProcessing")

namespace parlwise {
namespace {

// Positive when `b` is later than `a`; used for every timing in the log lines below.
double msBetween(Clock::TimePoint a, Clock::TimePoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// An empty path, an unopenable file or JSON that is not an array all give an empty set, so a
// missing file simply means "no names".
QSet<QString> readNameFile(const QString& path) {
  QSet<QString> names;
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return names;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  if (!doc.isArray()) return names;
  for (const QJsonValue& v : doc.array()) {
    // One non-string element voids the whole file, not just that entry: `["A", 3]` yields an empty
    // set rather than `{"A"}`.
    if (!v.isString()) return {};
    names.insert(v.toString());
  }
  return names;
}

// Counts ideographs, the katakana block U+30A0–U+30FF and ASCII letters; hiragana, digits and
// punctuation never count as key characters.
bool isKeyCharacter(char32_t c) {
  return text::isIdeograph(c) || (c >= 0x30A0 && c <= 0x30FF) || (c < 0x80 && QChar::isLetter(c));
}

// Works per grapheme and keys on its first scalar; being a set, repeats collapse, so "田中田" gives
// {田, 中}.
QSet<QString> keyCharacters(const QString& s) {
  QSet<QString> keys;
  for (const QString& g : text::graphemes(s)) {
    if (isKeyCharacter(text::firstScalar(g))) keys.insert(g);
  }
  return keys;
}

}  // namespace

// Reference members must outlive the pipeline; `dictation_` is a `QPointer`, so it reads as null
// once the `DictationState` is destroyed.
PostProcessingPipeline::PostProcessingPipeline(Services s)
    : settingsManager_(s.settingsManager),
      hintPromptService_(s.hintPromptService),
      llmService_(s.llmService),
      foundationModelProvider_(s.foundationModelProvider),
      textInjectionService_(s.textInjectionService),
      historyService_(s.historyService),
      styleLearningService_(s.styleLearningService),
      dictation_(s.dictation),
      analytics_(s.analytics),
      clock_(s.clock) {}

// Both files are read afresh by `buildHintWords` on each refinement, so edits take effect on the
// next dictation.
QString PostProcessingPipeline::contactNamesFilePath() {
  return paths::applicationSupport() + QStringLiteral("/contact_names.json");
}

QString PostProcessingPipeline::meCardNamesFilePath() {
  return paths::applicationSupport() + QStringLiteral("/me_card_names.json");
}

QCoro::Task<QString> PostProcessingPipeline::process(QString text, QString language) {
  // After each `co_await` below, `throwIfCancelled` stops this coroutine if the pipeline was
  // destroyed while it was suspended.
  const CancellationToken alive = lifetime_.token();
  const auto start = clock_.now();
  // Tasks are bound to names before co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  auto refining = refine(text, language);
  const RefineResult refined = co_await std::move(refining);
  alive.throwIfCancelled();
  // An empty result skips both the paste and the history entry; its log line writes 0.00 for
  // inject and history.
  const QString out = normalizeOutputText(refined.text, language);
  if (out.isEmpty()) {
    qCInfo(lcPostProcessing).noquote() << QString::asprintf(
        "[Pipeline] Output: inject=%.*fms, history=%.*fms, processTotal=%.*fms", 2, 0.0, 2, 0.0, 2,
        msBetween(start, clock_.now()));
    co_return out;
  }
  const auto injectStart = clock_.now();
  try {
    // The clipboard setting is read at paste time, not at the start of the dictation.
    auto injecting = textInjectionService_.inject(out, settingsManager_.copyToClipboard());
    co_await std::move(injecting);
  } catch (const TextInjectionError& e) {
    // The text is on the clipboard; the history still gets it.
    qCCritical(lcPostProcessing).noquote() << "[Pipeline] Paste failed:" << log::redact(e.description());
  }
  alive.throwIfCancelled();
  const auto injectEnd = clock_.now();
  // The history entry records whether the LLM path succeeded and, if it did not, the provider's
  // error text.
  historyService_.append(out, language, clock_.wallNow(), refined.llmRefined, refined.llmError);
  const auto historyEnd = clock_.now();
  qCInfo(lcPostProcessing).noquote() << QString::asprintf(
      "[Pipeline] Output: inject=%.*fms, history=%.*fms, processTotal=%.*fms", 2, msBetween(injectStart, injectEnd), 2,
      msBetween(injectEnd, historyEnd), 2, msBetween(start, historyEnd));
  co_return out;
}

// Runs three stages in order: dictionary pairs, optional phonetic name correction, then LLM
// refinement. Each stage's time is logged separately.
QCoro::Task<PostProcessingPipeline::RefineResult> PostProcessingPipeline::refine(QString text, QString language) {
  const CancellationToken alive = lifetime_.token();
  const auto refineStart = clock_.now();
  const auto dictStart = clock_.now();
  QString current = applyReplacements(text);
  const auto dictEnd = clock_.now();
  const auto phoneticStart = dictEnd;
  // Phonetic correction runs only when style learning is on and LLM refinement is off; with LLM
  // refinement on, the names reach the model as hint words instead.
  if (settingsManager_.enableStyleLearning() && !settingsManager_.useLLMRefinement()) {
    current = PhoneticNameCorrector::correct(current, hintPromptService_.replacements() +
                                                          hintPromptService_.contactReplacements());
  }
  const auto phoneticEnd = clock_.now();
  // Text that is empty or whitespace after the dictionary stage skips the model and returns as is,
  // still flagged `llmRefined = true`.
  if (text::trimWhitespace(current).isEmpty()) {
    qCInfo(lcPostProcessing).noquote() << QString::asprintf(
        "[Pipeline] Refine: dict=%.*fms, phonetic=%.*fms, llm=skipped(empty), refineTotal=%.*fms", 2,
        msBetween(dictStart, dictEnd), 2, msBetween(phoneticStart, phoneticEnd), 2,
        msBetween(refineStart, clock_.now()));
    co_return RefineResult{current, true, std::nullopt};
  }
  const auto llmStart = clock_.now();
  // The untouched transcript is passed alongside the dictionary output only so
  // `logRefinementResult` can show both.
  auto refining = refineWithLLM(text, current, language);
  RefineResult result = co_await std::move(refining);
  alive.throwIfCancelled();
  const auto llmEnd = clock_.now();
  qCInfo(lcPostProcessing).noquote() << QString::asprintf(
      "[Pipeline] Refine: dict=%.*fms, phonetic=%.*fms, llm=%.*fms, refineTotal=%.*fms", 2,
      msBetween(dictStart, dictEnd), 2, msBetween(phoneticStart, phoneticEnd), 2, msBetween(llmStart, llmEnd), 2,
      msBetween(refineStart, llmEnd));
  co_return result;
}

// Analytics are logged only when replacement actually ran. For example, 12 pairs with a changed
// text report (1, 12), and 12 pairs with no change report (0, 12).
QString PostProcessingPipeline::applyReplacements(const QString& text) {
  const ReplacementPairs& pairs = hintPromptService_.replacements();
  if (!settingsManager_.enableReplacement() || pairs.isEmpty()) return text;
  const QString out = PhoneticReplacer::apply(text, pairs);
  analytics_.logDictionaryReplacementHit(out != text ? 1 : 0, pairs.size());
  return out;
}

// True only when filler removal is the sole requested transform. A present but empty style context
// does not count, and `appContext` is not considered.
bool PostProcessingPipeline::isFillerOnly(const LLMRefinementOptions& o) {
  return o.removeFillers && !o.convertToKeigo && !o.compressText && !o.translateToLanguage && !o.customPrompt &&
         (!o.styleContext || o.styleContext->isEmpty());
}

// `compressText` is always off here; the translation target and custom prompt are filled in only
// when their toggles are on.
LLMRefinementOptions PostProcessingPipeline::buildRefinementOptions(const QString& text,
                                                                    const QString& language) const {
  LLMRefinementOptions o;
  o.convertToKeigo = settingsManager_.llmConvertToKeigo();
  o.removeFillers = settingsManager_.llmRemoveFillers();
  o.compressText = false;
  if (settingsManager_.llmTranslateToTarget()) o.translateToLanguage = settingsManager_.llmTargetLanguage();
  if (settingsManager_.llmUseCustomPrompt()) o.customPrompt = settingsManager_.llmCustomPrompt();
  if (settingsManager_.enableStyleLearning() && styleLearningService_) {
    o.styleContext = styleLearningService_->buildStyleReference(text, language, 3);
  }
  if (settingsManager_.enableAppContextStyle()) o.appContext = appStyleContextFromFrontmostApplication();
  return o;
}

// The system model wins only when it is selected by id, present and available; otherwise the
// loaded model service is used if available, and null means no refinement.
TextRefinementProvider* PostProcessingPipeline::selectRefinementProvider() const {
  if (settingsManager_.selectedLLMModelID() == u"apple-intelligence" && foundationModelProvider_ &&
      foundationModelProvider_->isAvailable()) {
    return foundationModelProvider_;
  }
  if (llmService_.isAvailable()) return &llmService_;
  return nullptr;
}

QCoro::Task<PostProcessingPipeline::RefineResult> PostProcessingPipeline::refineWithLLM(QString transcript,
                                                                                       QString text,
                                                                                       QString language) {
  // With refinement off or no provider, the dictionary text passes through unchanged and is still
  // marked as a success.
  if (!settingsManager_.useLLMRefinement()) co_return RefineResult{text, true, std::nullopt};
  TextRefinementProvider* provider = selectRefinementProvider();
  if (!provider) co_return RefineResult{text, true, std::nullopt};

  const auto optionsStart = clock_.now();
  const LLMRefinementOptions options = buildRefinementOptions(text, language);
  const auto optionsEnd = clock_.now();

  // Filler-only requests never reach the provider and are handled by local filler removal, but a
  // provider must still be available to get here.
  if (isFillerOnly(options)) {
    const auto bypassStart = clock_.now();
    const QString out = removeFillerWords(text, language);
    qCInfo(lcPostProcessing).noquote() << QString::asprintf(
        "[Pipeline] LLM bypass (filler-only): %ld→%ld chars, %.*fms", long(characterCount(text)),
        long(characterCount(out)), 2, msBetween(bypassStart, clock_.now()));
    co_return RefineResult{out, true, std::nullopt};
  }

  const auto hintsStart = clock_.now();
  const QStringList hints = buildHintWords(text);
  const auto hintsEnd = clock_.now();
  // Streaming needs both the setting and a live dictation state, because chunks are written into
  // that state.
  const bool streaming = settingsManager_.enableStreamingRefinement() && dictation_;

  const CancellationToken alive = lifetime_.token();
  const auto inferStart = clock_.now();
  try {
    QString refined;
    if (streaming) {
      // Clears any leftover preview before the first chunk is appended.
      dictation_->setStreamingText(QString());
      QPointer<DictationState> state = dictation_;
      // Chunks may arrive off the main thread, so each is queued to the main thread, and the weak
      // pointer is checked when it runs.
      std::function<void(const QString&)> onPartial = [state](const QString& chunk) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state, chunk] {
              if (state) state->appendStreamingText(chunk);
            },
            Qt::QueuedConnection);
      };
      auto streamingTask = provider->refineStreaming(text, hints, language, options, std::move(onPartial));
      refined = co_await std::move(streamingTask);
      alive.throwIfCancelled();
      // Queued behind the chunks, so no late chunk can bring the text back.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [state] {
            if (state) state->setStreamingText(QString());
          },
          Qt::QueuedConnection);
    } else {
      auto refineTask = provider->refine(text, hints, language, options);
      refined = co_await std::move(refineTask);
      alive.throwIfCancelled();
    }
    qCInfo(lcPostProcessing).noquote() << QString::asprintf(
        "[Pipeline] LLM: buildOpts=%.*fms (styleCtx=%ldch), buildHints=%.*fms (count=%ld), infer=%.*fms", 2,
        msBetween(optionsStart, optionsEnd), long(options.styleContext ? characterCount(*options.styleContext) : 0),
        2, msBetween(hintsStart, hintsEnd), long(hints.size()), 2, msBetween(inferStart, clock_.now()));
    logRefinementResult(transcript, text, refined, options, *provider);
    co_return RefineResult{refined, true, std::nullopt};
  } catch (const std::exception& e) {
    // Cancellation propagates to the caller. Any other failure yields the dictionary text with
    // `llmRefined = false` and "provider: message" as the error.
    if (alive.isCancelled()) throw;
    const QString description = QString::fromUtf8(e.what());
    const QString name = provider->providerName();
    qCCritical(lcPostProcessing).noquote()
        << QStringLiteral("[#61] LLM refinement failed (%1): %2").arg(log::redact(name), log::redact(description));
    co_return RefineResult{text, false, name + QStringLiteral(": ") + description};
  }
}

// Builds the hints in this order: replacement targets that are not contact names, then up to 20
// relevant contact names, then me-card names among the targets not already added. Example: targets
// [A, 田中, 鈴木], contacts {田中, 鈴木}, me {鈴木} and a text containing 田中 give [A, 田中, 鈴木].
QStringList PostProcessingPipeline::buildHintWords(const QString& text) const {
  const QSet<QString> contactNames = readNameFile(contactNamesFilePath());
  const QStringList words = hintPromptService_.replacementTargets();
  QStringList hints;
  for (const QString& w : words) {
    if (!contactNames.contains(w)) hints.append(w);
  }
  hints += relevantContactNames(text, words, contactNames, 20);
  const QSet<QString> meNames = readNameFile(meCardNamesFilePath());
  for (const QString& w : words) {
    if (meNames.contains(w) && !hints.contains(w)) hints.append(w);
  }
  return hints;
}

// Only targets that appear in the contact set are candidates, and an empty candidate list or a
// text without key characters yields nothing.
QStringList PostProcessingPipeline::relevantContactNames(const QString& text, const QStringList& words,
                                                         const QSet<QString>& contactNames, int limit) {
  QStringList candidates;
  for (const QString& w : words) {
    if (contactNames.contains(w)) candidates.append(w);
  }
  if (candidates.isEmpty()) return {};
  const QSet<QString> textKeys = keyCharacters(text);
  if (textKeys.isEmpty()) return {};
  struct Scored {
    QString name;
    qsizetype score;
  };
  std::vector<Scored> kept;
  for (const QString& c : candidates) {
    // The score is the number of distinct key characters a name shares with the text. Because at
    // least 2 are needed, a one-character name can never qualify.
    const qsizetype score = (keyCharacters(c) & textKeys).size();
    if (score >= 2) kept.push_back({c, score});
  }
  // The stable sort keeps the target order among equal scores, so the truncation to `limit` below
  // is deterministic.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  QStringList out;
  for (const auto& k : kept) {
    if (out.size() >= limit) break;
    out.append(k.name);
  }
  return out;
}

void PostProcessingPipeline::logRefinementResult(const QString& transcript, const QString& dictionaryText,
                                                 const QString& refined, const LLMRefinementOptions& o,
                                                 const TextRefinementProvider& provider) const {
  // "dict" is always listed, because dictionary replacement has already been applied to the text
  // sent to the model.
  QStringList tags{QStringLiteral("dict")};
  if (o.removeFillers) tags << QStringLiteral("fillers");
  if (o.convertToKeigo) tags << QStringLiteral("keigo");
  if (o.compressText) tags << QStringLiteral("compress");
  if (o.translateToLanguage) tags << QStringLiteral("translate→") + *o.translateToLanguage;
  if (o.customPrompt) tags << QStringLiteral("custom");
  if (o.styleContext) tags << QStringLiteral("style");
  qCInfo(lcPostProcessing).noquote() << "[Refinement] Provider:" << log::redact(provider.providerName());
  qCInfo(lcPostProcessing).noquote() << QStringLiteral("[Refinement] Options: [%1]").arg(log::redact(tags.join(", ")));
  qCInfo(lcPostProcessing).noquote() << QStringLiteral("[Refinement] ASR:  '%1'").arg(log::redact(transcript));
  qCInfo(lcPostProcessing).noquote() << QStringLiteral("[Refinement] Dict: '%1'").arg(log::redact(dictionaryText));
  qCInfo(lcPostProcessing).noquote() << QStringLiteral("[Refinement] Result: '%1'").arg(log::redact(refined));
  const qsizetype before = characterCount(dictionaryText);
  // The ratio is only computed for a non-empty dictionary text, so it never divides by zero. For
  // example, 50 → 40 chars logs a 20.0% reduction and ratio=0.800.
  if (before >= 1) {
    const qsizetype after = characterCount(refined);
    const double ratio = double(after) / double(before);
    qCInfo(lcPostProcessing).noquote() << QString::asprintf("[Refinement] Length: %ld → %ld chars (%s%% reduction, ratio=%s)",
                                                            long(before), long(after),
                                                            QString::asprintf("%.1f", (1.0 - ratio) * 100.0).toUtf8().constData(),
                                                            QString::asprintf("%.3f", ratio).toUtf8().constData());
  }
}

}  // namespace parlwise
