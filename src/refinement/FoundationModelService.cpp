/*
 * Refines transcribed text with the system's built-in language model. Availability is asked once
 * and cached. refine builds a short or full system prompt from at most 30 hint words, wraps the
 * text in the transcription envelope and awaits one answer. It then strips markers and labels with
 * cleanAnswer and runs the shared output check, returning the input unchanged when the check
 * rejects. Each finished refine stores phase timings and emits metricsChanged, while
 * refineStreaming only wraps refine and chat passes its prompts straight to the model.
 */
#include "refinement/FoundationModelService.h"

#include <QPointer>

#include "foundation/Log.h"
#include "foundation/TextMetrics.h"
#include "refinement/RefinementOutput.h"
#include "refinement/RefinementPrompts.h"

PARLWISE_DEFINE_LOG(lcFoundationModel, "FoundationModelService")

namespace parlwise {
namespace {

// Caps the hint words placed in the prompt; the output check at the end still receives the full
// list.
constexpr qsizetype kPromptHintWords = 30;

double millisecondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

FoundationModelService::FoundationModelService(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

bool FoundationModelService::isAvailable() const {
  // std::optional keeps "not asked yet" apart from a stored false, so an unavailable model is also
  // asked and logged only once.
  if (!cachedAvailability_) {
    cachedAvailability_ = model_.isAvailable();
    if (!*cachedAvailability_) qCInfo(lcFoundationModel, "[FM] Apple Intelligence is not available");
  }
  return *cachedAvailability_;
}

QString FoundationModelService::cleanAnswer(const QString& answer) {
  QString text = answer;
  // The markers are removed wherever they occur, not only at the ends, before any label is looked
  // at.
  text.remove(QString::fromUtf16(kTranscriptionStartMarker)).remove(QString::fromUtf16(kTranscriptionEndMarker));
  text = text.trimmed();
  static const QStringList labels = {QStringLiteral("修正後:"), QStringLiteral("修正後："), QStringLiteral("Corrected:"),
                                     QStringLiteral("書き起こし:"), QStringLiteral("Transcription:")};
  // Labels are tried in list order, each at most once. Example: "Corrected: Hello" loses the label
  // and becomes "Hello", while an answer that is just "Corrected" equals the label without its
  // trailing punctuation and is cleared to empty.
  for (const QString& label : labels) {
    if (text.startsWith(label)) text = text.mid(label.size()).trimmed();
    QString bare = label;
    while (!bare.isEmpty() && bare.back().isPunct()) bare.chop(1);
    if (text == bare) text.clear();
  }
  return text;
}

QCoro::Task<QString> FoundationModelService::refine(QString text, QStringList hintWords, QString language,
                                                    LLMRefinementOptions options) {
  // Without the model the text comes back as is, and no timing field changes or signal fires.
  if (!isAvailable()) co_return text;
  const Clock::TimePoint start = clock_.now();
  const QStringList promptHints = hintWords.mid(0, kPromptHintWords);
  const QString systemPrompt = options.isPlainCleanup() ? buildShortSystemPrompt(promptHints, options, language)
                                                         : buildFullSystemPrompt(promptHints, options, language);
  // The prompt carries the user's hint words and style texts.
  if (log::debugLoggingEnabled()) qCDebug(lcFoundationModel, "[FM] systemPrompt: %s", qUtf8Printable(systemPrompt));
  const QString userMessage = transcriptionEnvelope(text);
  const Clock::TimePoint promptBuilt = clock_.now();
  // A session is one answer: creating it costs nothing here, the model stays loaded.
  const Clock::TimePoint sessionCreated = clock_.now();

  QPointer<FoundationModelService> self(this);
  auto responding = model_.respond(systemPrompt, userMessage);
  const QString answer = co_await std::move(responding);
  // The service may be destroyed while the answer is awaited; the original text is then returned
  // and no member is touched.
  if (!self) co_return text;
  const Clock::TimePoint answered = clock_.now();
  // Covers prompt building and the answer but not the cleanup and check below; the logged total is
  // this value.
  lastProcessingTime_ = clock_.secondsSince(start);

  const Clock::TimePoint postStart = clock_.now();
  const QString cleaned = cleanAnswer(answer);
  qCInfo(lcFoundationModel, "[FM] Output length: %ld, time: %ss", long(characterCount(cleaned)),
         qUtf8Printable(QString::asprintf("%.2f", lastProcessingTime_)));
  // payload carries the accepted text when the check passes and the rejection reason otherwise,
  // which is why it is logged on rejection.
  const RefinementValidation validation = validateRefinementOutput(cleaned, text, hintWords, options);
  QString result = text;
  if (validation.isAccepted())
    result = validation.payload;
  else
    qCCritical(lcFoundationModel, "[FM] Output rejected: %s. Falling back to original",
               qUtf8Printable(validation.payload));
  const Clock::TimePoint postEnd = clock_.now();

  lastPhasePromptBuildMs_ = millisecondsBetween(start, promptBuilt);
  lastPhaseSessionCreateMs_ = millisecondsBetween(promptBuilt, sessionCreated);
  lastPhaseRespondMs_ = millisecondsBetween(sessionCreated, answered);
  lastPhasePostProcessMs_ = millisecondsBetween(postStart, postEnd);
  emit metricsChanged();
  qCInfo(lcFoundationModel,
         "[FM] Phase (wall-clock): promptBuild=%.*fms, sessionCreate=%.*fms, respond=%.*fms, postProcess=%.*fms, "
         "total=%.*fms",
         1, lastPhasePromptBuildMs_, 1, lastPhaseSessionCreateMs_, 1, lastPhaseRespondMs_, 1, lastPhasePostProcessMs_,
         1, lastProcessingTime_ * 1000.0);
  co_return result;
}

QCoro::Task<QString> FoundationModelService::refineStreaming(QString text, QStringList hintWords, QString language,
                                                             LLMRefinementOptions options,
                                                             std::function<void(const QString& chunk)> onPartial) {
  auto refining = refine(std::move(text), std::move(hintWords), std::move(language), std::move(options));
  const QString result = co_await std::move(refining);
  // Called once with the final text, which is the original when the answer was rejected or the
  // model is unavailable.
  if (onPartial) onPartial(result);
  co_return result;
}

QCoro::Task<std::optional<QString>> FoundationModelService::chat(QString systemPrompt, QString userPrompt, int) {
  if (!isAvailable()) co_return std::nullopt;
  // Only chat catches exceptions from the model; in refine they reach the caller.
  try {
    auto responding = model_.respond(std::move(systemPrompt), std::move(userPrompt));
    const QString answer = (co_await std::move(responding)).trimmed();
    // An empty or whitespace-only answer is reported as no answer, the same as a failure.
    if (answer.isEmpty()) co_return std::nullopt;
    co_return answer;
  } catch (const std::exception& e) {
    qCCritical(lcFoundationModel, "Foundation Models chat failed: %s", qUtf8Printable(log::redact(QString::fromUtf8(e.what()))));
    co_return std::nullopt;
  }
}

}  // namespace parlwise
