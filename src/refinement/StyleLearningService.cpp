/*
 * Holds the user's writing samples and one generated style profile in memory, mirrored to two JSON
 * files in a folder. The constructor loads both files. Each change to the samples or the profile
 * then writes the affected file and emits the matching signal. generateProfile sends the newest
 * samples to a language model as a bulleted list and stores the trimmed answer as the new profile.
 * isGeneratingProfile is true while that coroutine runs.
 */
#include "refinement/StyleLearningService.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "refinement/TextRefinementProvider.h"

PARLWISE_DEFINE_LOG(lcStyleLearning, "StyleLearning")

namespace parlwise {

namespace {

const QString kProfileSystemPrompt = QStringLiteral(
    "You describe how a person writes. Read the writing samples and summarise their style in a few short "
    "sentences: tone, formality, sentence length, punctuation, typical phrases. Answer with the description only.");

// Creates the folder first, then writes the whole document atomically. Failures are logged, not
// thrown, so memory keeps the change even if the file on disk is now older.
void writeJson(const QString& path, const QJsonDocument& doc) {
  try {
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFileAtomically(path, doc.toJson(QJsonDocument::Compact));
  } catch (const std::exception& e) {
    qCWarning(lcStyleLearning).noquote() << "Could not save" << QFileInfo(path).fileName() << ":" << e.what();
  }
}

}  // namespace

StyleLearningService::StyleLearningService(QString folder, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? paths::applicationSupport() : std::move(folder)) {
  load();
}

QString StyleLearningService::samplesFilePath() const { return folder_ + QStringLiteral("/style_samples.json"); }
QString StyleLearningService::profileFilePath() const { return folder_ + QStringLiteral("/style_profile.json"); }

void StyleLearningService::load() {
  QFile samplesFile(samplesFilePath());
  // A missing or unreadable file leaves the list empty. Entries that StyleSample::fromJson rejects
  // are skipped, not fatal. Entries are appended, which works because load is called only from the
  // constructor, while samples_ is still empty.
  if (samplesFile.open(QIODevice::ReadOnly)) {
    for (const QJsonValue& v : QJsonDocument::fromJson(samplesFile.readAll()).array())
      if (auto sample = StyleSample::fromJson(v)) samples_.append(*sample);
  }
  QFile profileFile(profileFilePath());
  if (profileFile.open(QIODevice::ReadOnly)) {
    const QJsonDocument doc = QJsonDocument::fromJson(profileFile.readAll());
    // A document that is not a JSON object gives fromJson a null value instead of the parsed
    // content.
    profile_ = StyleProfile::fromJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue());
  }
}

void StyleLearningService::saveSamples() const {
  QJsonArray array;
  for (const auto& s : samples_) array.append(s.toJson());
  writeJson(samplesFilePath(), QJsonDocument(array));
}

void StyleLearningService::saveProfile() const {
  // With no profile the file is deleted, so the next start loads none.
  if (!profile_) {
    QFile::remove(profileFilePath());
    return;
  }
  writeJson(profileFilePath(), QJsonDocument(profile_->toJson().toObject()));
}

void StyleLearningService::addSample(const QString& text, StyleSample::SampleSource source,
                                     const std::optional<QString>& sourceURL, const QString& language) {
  Q_UNUSED(language)
  const QString trimmed = text.trimmed();
  // Blank text, or any text once 50 samples exist, is dropped silently, with no save and no
  // signal.
  if (trimmed.isEmpty() || samples_.size() >= kMaxSamples) return;
  samples_.append(StyleSample{QUuid::createUuid(), trimmed, source, sourceURL, QDateTime::currentDateTime(), {}});
  saveSamples();
  qCInfo(lcStyleLearning, "Added style sample (%s), total: %lld",
         source == StyleSample::SampleSource::url ? "url" : "manual", qlonglong(samples_.size()));
  emit samplesChanged();
}

void StyleLearningService::removeSample(const QUuid& id) {
  // Saves and signals even when no sample had this id.
  samples_.removeIf([&](const StyleSample& s) { return s.id == id; });
  saveSamples();
  emit samplesChanged();
}

void StyleLearningService::clearAll() {
  samples_.clear();
  profile_.reset();
  // The samples file is rewritten as an empty array, while the profile file is deleted.
  saveSamples();
  QFile::remove(profileFilePath());
  emit samplesChanged();
  emit profileChanged();
}

void StyleLearningService::setGenerating(bool on) {
  // Emits only on a real change, so repeated calls with the same value stay quiet.
  if (on == isGeneratingProfile_) return;
  isGeneratingProfile_ = on;
  emit isGeneratingProfileChanged();
}

QCoro::Task<> StyleLearningService::generateProfile(TextRefinementProvider& model) {
  // Guards the awaits: if the service is destroyed while the model answers, `self` becomes null
  // and the coroutine returns before touching members.
  QPointer<StyleLearningService> self(this);
  setGenerating(true);
  std::optional<QString> answer;
  // Uses the newest up to 20 samples: with 30 stored, used is 20 and the loop reads indices 10 to
  // 29. With 2 stored, used is 2, but the next check skips the model because fewer than 3 exist.
  const qint64 used = std::min<qint64>(samples_.size(), kProfileSampleWindow);
  if (samples_.size() >= kMinSamplesForProfile && model.isAvailable()) {
    QStringList texts;
    for (qint64 i = samples_.size() - used; i < samples_.size(); ++i)
      texts.append(QStringLiteral("- ") + samples_[i].text);
    auto chat = model.chat(kProfileSystemPrompt, texts.join(u'\n'), 500);
    answer = co_await std::move(chat);
    if (!self) co_return;
  }
  // Covers both the skipped model call and an empty answer: the old profile stays and only a
  // warning is logged.
  if (answer && !answer->trimmed().isEmpty()) {
    profile_ = StyleProfile{answer->trimmed(), QDateTime::currentDateTime(), used};
    qCInfo(lcStyleLearning, "Generated style profile from %lld samples", qlonglong(used));
    saveProfile();
    emit profileChanged();
  } else {
    qCWarning(lcStyleLearning, "Failed to generate style profile");
  }
  setGenerating(false);
}

}  // namespace parlwise
