/*
 * Builds the custom language model from the dictionary's targets and keeps the model that matches
 * them. phrases and configurationHash turn a dictionary and language into a key. build writes
 * training data into the model folder, prepares the model, and only then stores the configuration
 * and key in the shared State under its lock. prepareModel runs at most one such build at a time
 * on the global thread pool; readyConfiguration returns the stored configuration only when its key
 * matches the request; buildModel runs a build on a worker for a caller that awaits it.
 */
#include "audio/CustomLanguageModelService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QThreadPool>

#include "audio/SpeechLocales.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/async/Worker.h"
#include "platform/speech/CustomLanguageModelData.h"

PARLWISE_DEFINE_LOG(lcCustomLM, "CustomLM")

namespace parlwise {
namespace {

// A step that throws leaves currentConfig and lastBuildHash untouched, since they are written only
// at the very end.
SpeechLanguageModelConfiguration build(const std::shared_ptr<CustomLanguageModelService::State>& state,
                                       const QList<ReplacementPair>& hintWords, const QString& language) {
  const QStringList phrases = CustomLanguageModelService::phrases(hintWords);
  const QString locale = speechLocaleIdentifier(language);
  const QString hash = CustomLanguageModelService::configurationHash(phrases, locale);
  const QString folder = CustomLanguageModelService::modelDirectory();
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) throw CustomLanguageModelError("Cannot create " + folder.toStdString());
  qCInfo(lcCustomLM, "[CustomLM] Building model (%ld phrases, locale: %s)...", long(phrases.size()),
         qUtf8Printable(locale));
  qCInfo(lcCustomLM, "[CustomLM] Phrases: %s", qUtf8Printable(log::redact(phrases.join(", "))));
  qCInfo(lcCustomLM, "[CustomLM] Model directory: %s", qUtf8Printable(folder));
  QElapsedTimer elapsed;
  elapsed.start();
  // Every build uses the same model path inside the folder.
  const SpeechLanguageModelConfiguration configuration{folder + "/custom_lm"};
  qCInfo(lcCustomLM, "[CustomLM] Creating SFCustomLanguageModelData...");
  CustomLanguageModelData data{locale, state->clientIdentifier, hash, {}};
  // Every phrase gets the same count of 10, so no target is weighted above another.
  for (const QString& phrase : phrases) data.phraseCounts.push_back({phrase, 10});
  qCInfo(lcCustomLM, "[CustomLM] SFCustomLanguageModelData created successfully");
  const QString training = folder + "/training_data.bin";
  qCInfo(lcCustomLM, "[CustomLM] Exporting training data to: %s", qUtf8Printable(training));
  data.exportTo(training);
  qCInfo(lcCustomLM, "[CustomLM] Export done. Preparing custom language model...");
  // Preparation reads the training file exported on the line before, so the export must finish
  // first.
  prepareCustomLanguageModel(training, state->clientIdentifier, configuration);
  qCInfo(lcCustomLM, "[CustomLM] prepareCustomLanguageModel completed");
  {
    // Configuration and key are written together under the lock, so readyConfiguration never sees
    // one without the other.
    std::lock_guard guard(state->lock);
    state->currentConfig = configuration;
    state->lastBuildHash = hash;
  }
  qCInfo(lcCustomLM, "Custom language model ready (%ss)",
         qPrintable(QString::asprintf("%.2f", double(elapsed.nsecsElapsed()) / 1e9)));
  return configuration;
}

}  // namespace

CustomLanguageModelService::CustomLanguageModelService(QString clientIdentifier)
    : state_(std::make_shared<State>()) {
  state_->clientIdentifier = std::move(clientIdentifier);
}

// Targets are trimmed, empty ones dropped, and exact (case-sensitive) duplicates kept once in
// first-seen order. Example: targets " Foo", "Foo" and "  " give ["Foo"].
QStringList CustomLanguageModelService::phrases(const QList<ReplacementPair>& hintWords) {
  QStringList out;
  for (const auto& pair : hintWords) {
    const QString phrase = pair.target.trimmed();
    if (!phrase.isEmpty() && !out.contains(phrase)) out << phrase;
  }
  return out;
}

// The locale comes first and each phrase follows after a newline, so the key changes with the
// language and with the order of phrases. Only the first 16 of the 32 SHA-256 bytes are kept,
// which gives 32 hex characters.
QString CustomLanguageModelService::configurationHash(const QStringList& phrases, const QString& locale) {
  QString text = locale;
  for (const QString& p : phrases) text += '\n' + p;
  const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.left(16).toHex());
}

QString CustomLanguageModelService::modelDirectory() { return paths::applicationSupport() + "/SpeechModel"; }

bool CustomLanguageModelService::isBuilding() const {
  std::lock_guard guard(state_->lock);
  return state_->isBuilding;
}

void CustomLanguageModelService::prepareModel(const QList<ReplacementPair>& hintWords, const QString& language) {
  const QStringList list = phrases(hintWords);
  // An empty dictionary never starts a build and leaves any earlier model in place.
  if (list.isEmpty()) return;
  const QString hash = configurationHash(list, speechLocaleIdentifier(language));
  {
    std::lock_guard guard(state_->lock);
    // Nothing starts when the matching model is ready or any build is running. A request that
    // arrives during a build is not queued; it needs another call after isBuilding is false again.
    if ((state_->lastBuildHash == hash && state_->currentConfig) || state_->isBuilding) return;
    state_->isBuilding = true;
  }
  // The task holds copies of the state pointer, dictionary and language, so it can finish after
  // the service is gone.
  QThreadPool::globalInstance()->start([state = state_, hintWords, language] {
    try {
      build(state, hintWords, language);
    } catch (...) {
      // A failed build keeps the previous model; the next prepare tries again.
    }
    // isBuilding is cleared after success and failure alike; otherwise no later prepareModel could
    // start a build.
    std::lock_guard guard(state->lock);
    state->isBuilding = false;
  });
}

std::optional<SpeechLanguageModelConfiguration> CustomLanguageModelService::readyConfiguration(
    const QList<ReplacementPair>& hintWords, const QString& language) const {
  const QStringList list = phrases(hintWords);
  // An empty dictionary means no custom model is used, even when one was built earlier.
  if (list.isEmpty()) return std::nullopt;
  const QString hash = configurationHash(list, speechLocaleIdentifier(language));
  std::lock_guard guard(state_->lock);
  // The stored configuration is returned only for the exact dictionary and locale it was built
  // from; an unset lastBuildHash never matches.
  if (state_->lastBuildHash == hash) return state_->currentConfig;
  return std::nullopt;
}

QCoro::Task<SpeechLanguageModelConfiguration> CustomLanguageModelService::buildModel(QList<ReplacementPair> hintWords,
                                                                                   QString language) {
  // Unlike prepareModel, this path neither checks nor sets isBuilding, and exceptions from build
  // reach the awaiting caller.
  return runOnWorker([state = state_, hintWords, language] { return build(state, hintWords, language); });
}

}  // namespace parlwise
