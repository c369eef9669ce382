/*
 * Keeps the user's writing samples and the generated style profile in memory and mirrors them to
 * two JSON files in the storage folder. The constructor loads both files. Each change builds a new
 * list, passes it through setSamples, which emits only on a real change, and then saves.
 * buildStyleReference embeds the transcript and, when that vector is in a model's space, moves
 * stored sample vectors into that space. It then ranks the samples and formats the style block,
 * falling back to the newest samples when there is no query vector. A samples file that could not
 * be fully read is copied aside on the next save instead of being silently replaced.
 */
#include "refinement/style/StyleLearningService.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/TextMetrics.h"
#include "refinement/style/StyleProfileGenerator.h"

PARLWISE_DEFINE_LOG(lcStyleLearning, "StyleLearning")

namespace parlwise {
namespace {

const QString kSamplesFile = QStringLiteral("style_samples.json");
const QString kProfileFile = QStringLiteral("style_profile.json");
// Where an unreadable samples file goes before it is written over.
const QString kUnreadSamplesFile = QStringLiteral("style_samples.unread.json");
// Longest example quoted in the style block. A longer sample is cut to this many characters plus
// "...", so a 250-character sample becomes 200 characters and an ellipsis.
constexpr qsizetype kExampleCharacters = 200;

// Only used for the log line of addSample; every source other than url is logged as manual.
QString sourceName(StyleSample::SampleSource source) {
  return source == StyleSample::SampleSource::url ? QStringLiteral("url") : QStringLiteral("manual");
}

// Gives the whole contents, or none with `error` set to the device's message when the file cannot
// be opened.
std::optional<QByteArray> readFile(const QString& path, QString& error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString();
    return std::nullopt;
  }
  return file.readAll();
}

}  // namespace

// Both files are read here with plain assignment, so construction emits no change signals.
StyleLearningService::StyleLearningService(StyleEmbeddingService embeddingService, QObject* parent)
    : QObject(parent), embeddingService_(std::move(embeddingService)) {
  samples_ = loadSamples();
  profile_ = loadProfile();
}

std::optional<QString> StyleLearningService::storageDirectory() {
  // The generic data location is only tested for emptiness; the folder actually used comes from
  // paths::applicationSupport().
  if (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).isEmpty()) return std::nullopt;
  return paths::applicationSupport();
}

// --- samples -------------------------------------------------------------------------------

void StyleLearningService::addSample(const QString& text, StyleSample::SampleSource source,
                                     const std::optional<QString>& sourceURL, const QString& language) {
  const QString trimmed = text.trimmed();
  // Blank text and a collection already holding kMaximumSamples are dropped silently: nothing is
  // added, saved or logged.
  if (trimmed.isEmpty() || samples_.size() >= kMaximumSamples) return;
  StyleSample sample;
  sample.id = QUuid::createUuid();
  sample.text = trimmed;
  sample.source = source;
  sample.sourceURL = sourceURL;
  sample.createdAt = QDateTime::currentDateTimeUtc();
  // A text with no features gets no vector. The sample is still stored, but rankSamples will never
  // count it.
  if (std::optional<SentenceVector> vector = embeddingService_.embedding(trimmed, language)) {
    sample.embedding = std::move(vector->values);
    sample.embeddingSpace = std::move(vector->space);
  }
  // Built on a copy so setSamples can compare the old and new lists and emit samplesChanged once.
  QList<StyleSample> next = samples_;
  next.append(std::move(sample));
  setSamples(std::move(next));
  saveSamples();
  qCInfo(lcStyleLearning, "Added style sample (%s), total: %ld", qUtf8Printable(sourceName(source)),
         long(samples_.size()));
}

// An unknown id leaves the list equal, so no signal is emitted, but the file is still rewritten.
void StyleLearningService::removeSample(const QUuid& id) {
  QList<StyleSample> next = samples_;
  next.removeIf([&](const StyleSample& s) { return s.id == id; });
  setSamples(std::move(next));
  saveSamples();
}

// Saving after clearing writes an empty sample list and, because profile_ is now none, removes the
// profile file.
void StyleLearningService::clearAll() {
  setSamples({});
  setProfile(std::nullopt);
  saveSamples();
  saveProfile();
}

QCoro::Task<> StyleLearningService::generateProfile(LLMService& llmService) {
  // The flag stays raised from before the request until after the answer, whether the answer
  // succeeded or failed.
  setIsGeneratingProfile(true);
  // The service may be destroyed while the model answers, so this guard is checked after the await
  // before any member is touched.
  QPointer<StyleLearningService> self(this);
  // The generator gets its own copy of samples_, so samples added or removed during the wait do
  // not change this run.
  auto generating = StyleProfileGenerator::generate(samples_, llmService);
  const std::optional<StyleProfile> generated = co_await std::move(generating);
  if (!self) co_return;
  if (generated) {
    setProfile(generated);
    saveProfile();
    qCInfo(lcStyleLearning, "Generated style profile from %ld samples", long(generated->sampleCount));
    qCDebug(lcStyleLearning, "Style profile: %s", qUtf8Printable(log::redact(generated->summary)));
  } else {
    qCCritical(lcStyleLearning, "Failed to generate style profile");
  }
  setIsGeneratingProfile(false);
}

// --- the style block -----------------------------------------------------------------------

std::optional<QString> StyleLearningService::buildStyleReference(const QString& text, const QString& language,
                                                                  int limit) {
  // Without samples there is no block at all, even when a profile exists.
  if (samples_.isEmpty()) return std::nullopt;
  QStringList lines{QStringLiteral("--- WRITING STYLE REFERENCE ---")};
  if (profile_) lines << QStringLiteral("Style Profile:") << profile_->summary << QString();
  QList<StyleSample> examples;
  // An empty transcript, or one with no features, gives no query, and the examples fall back to
  // the newest samples.
  const std::optional<SentenceVector> query =
      text.isEmpty() ? std::nullopt : embeddingService_.embedding(text, language);
  if (query) {
    // Must run before ranking. For a model-space query, rankSamples ignores samples embedded in
    // another space, so they are first moved into the query's space where the model can embed
    // them.
    reembedSamples(query->space, language);
    examples = StyleEmbeddingService::rankSamples(*query, samples_, limit);
  } else {
    examples = StyleEmbeddingService::newestSamples(samples_, limit);
  }
  if (!examples.isEmpty()) {
    lines << QStringLiteral("Reference Examples (from user's past writing):");
    for (qsizetype i = 0; i < examples.size(); ++i) {
      QString example = examples[i].text;
      if (characterCount(example) > kExampleCharacters)
        example = leadingCharacters(example, kExampleCharacters) + QStringLiteral("...");
      // Examples are numbered from 1 in the order rankSamples or newestSamples returned them.
      lines << QString::number(i + 1) + QStringLiteral(". ") + example;
    }
    lines << QString();
  }
  lines << QStringLiteral("Apply this writing style to the corrected transcription while preserving accuracy.")
        << QStringLiteral("--- END STYLE REFERENCE ---");
  // Blank entries in the list become the empty lines between the profile, the examples and the
  // closing lines.
  return lines.join(QLatin1Char('\n'));
}

// A model's vectors are kept once made, so a sample added while no model was loaded (or under
// another model) joins the comparison the next time a model can embed it.
void StyleLearningService::reembedSamples(const QString& space, const QString& language) {
  // A text-feature query needs no stored model vectors, since rankSamples compares any sample in
  // that space on the spot.
  if (space == QLatin1String(StyleEmbeddingService::kTextVectorSpace)) return;
  QList<StyleSample> next = samples_;
  qsizetype made = 0;
  for (StyleSample& sample : next) {
    // Samples with no vector are skipped because their text gave no features. Those already in
    // this space need nothing.
    if (!sample.embedding || sample.embeddingSpace == space) continue;
    const std::optional<SentenceVector> vector = embeddingService_.embedding(sample.text, language);
    if (!vector || vector->space != space) continue;  // the model gives none for this text
    sample.embedding = vector->values;
    sample.embeddingSpace = vector->space;
    ++made;
  }
  // When no sample got a new vector, the list is neither replaced nor saved, so no signal is
  // emitted and nothing is written.
  if (made == 0) return;
  setSamples(std::move(next));
  saveSamples();
  qCInfo(lcStyleLearning, "Re-embedded %ld style samples for the loaded model", long(made));
}

// --- files ---------------------------------------------------------------------------------

// An entry that cannot be read is skipped and the others are kept; the file itself is set
// aside before the next save, so no sample is lost to one bad entry.
QList<StyleSample> StyleLearningService::loadSamples() {
  const std::optional<QString> folder = storageDirectory();
  // Without a data folder the service starts empty, and both save methods return without writing.
  if (!folder) return {};
  const QString path = QDir(*folder).filePath(kSamplesFile);
  // A missing file is the normal first run, not an error, so keepUnreadSamplesFile_ stays false.
  if (!QFile::exists(path)) return {};
  QString error;
  const std::optional<QByteArray> bytes = readFile(path, error);
  if (!bytes) {
    qCCritical(lcStyleLearning, "Failed to load style samples: %s", qUtf8Printable(error));
    // The file exists but cannot be read. It is marked so the next save copies it aside before
    // replacing it with the in-memory list.
    keepUnreadSamplesFile_ = true;
    return {};
  }
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parse);
  // Covers both a parse failure and a valid document whose top level is not an array; the log
  // names the parse error when there is one.
  if (!document.isArray()) {
    qCCritical(lcStyleLearning, "Failed to load style samples: %s",
               qUtf8Printable(parse.error != QJsonParseError::NoError ? parse.errorString()
                                                                        : QStringLiteral("not a list of samples")));
    keepUnreadSamplesFile_ = true;
    return {};
  }
  QList<StyleSample> loaded;
  qsizetype skipped = 0;
  for (const QJsonValue& entry : document.array()) {
    if (std::optional<StyleSample> sample = StyleSample::fromJson(entry))
      loaded.append(std::move(*sample));
    else
      ++skipped;
  }
  // For example, with 10 entries of which 2 fail: 8 samples load, the log reads "2 of 10", and the
  // file is marked to be kept aside.
  if (skipped > 0) {
    qCCritical(lcStyleLearning, "Failed to load style samples: %ld of %ld entries unreadable, skipped", long(skipped),
               long(skipped + loaded.size()));
    keepUnreadSamplesFile_ = true;
  }
  return loaded;
}

// Any failure here just gives no profile. Unlike the samples file, a bad profile file is not set
// aside, and the next saveProfile overwrites or removes it.
std::optional<StyleProfile> StyleLearningService::loadProfile() {
  const std::optional<QString> folder = storageDirectory();
  if (!folder) return std::nullopt;
  const QString path = QDir(*folder).filePath(kProfileFile);
  if (!QFile::exists(path)) return std::nullopt;
  QString error;
  const std::optional<QByteArray> bytes = readFile(path, error);
  if (!bytes) {
    qCCritical(lcStyleLearning, "Failed to load style profile: %s", qUtf8Printable(error));
    return std::nullopt;
  }
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parse);
  // A document that is not an object never reaches StyleProfile::fromJson; the log then gives the
  // parse error or "not a style profile".
  std::optional<StyleProfile> profile = document.isObject() ? StyleProfile::fromJson(document.object()) : std::nullopt;
  if (!profile)
    qCCritical(lcStyleLearning, "Failed to load style profile: %s",
               qUtf8Printable(parse.error != QJsonParseError::NoError ? parse.errorString()
                                                                        : QStringLiteral("not a style profile")));
  return profile;
}

void StyleLearningService::saveSamples() {
  const std::optional<QString> folder = storageDirectory();
  if (!folder) return;
  try {
    // Failures are thrown as FileWriteError and caught below, so a failed save only logs and
    // leaves the in-memory state unchanged.
    if (!paths::ensureDirectory(*folder)) throw FileWriteError(FileWriteErrorCode::cannotCreate, *folder, QStringLiteral("cannot create the folder"));
    const QString path = QDir(*folder).filePath(kSamplesFile);
    // Only a save following a bad load copies the old file aside, replacing any earlier aside
    // copy.
    if (keepUnreadSamplesFile_ && QFile::exists(path)) {
      const QString aside = QDir(*folder).filePath(kUnreadSamplesFile);
      QFile::remove(aside);
      if (!QFile::copy(path, aside)) throw FileWriteError(FileWriteErrorCode::cannotWrite, aside, QStringLiteral("cannot keep the unreadable file"));
      qCInfo(lcStyleLearning, "Kept the unreadable style samples as %s", qUtf8Printable(kUnreadSamplesFile));
    }
    QJsonArray array;
    for (const StyleSample& sample : samples_) array.append(sample.toJson());
    writeFileAtomically(path, QJsonDocument(array).toJson(QJsonDocument::Compact));
    // Cleared only after the write returns. If copying aside or writing throws, the next save
    // tries the copy again.
    keepUnreadSamplesFile_ = false;
  } catch (const std::exception& e) {
    qCCritical(lcStyleLearning, "Failed to save style samples: %s", e.what());
  }
}

void StyleLearningService::saveProfile() {
  const std::optional<QString> folder = storageDirectory();
  if (!folder) return;
  try {
    if (!paths::ensureDirectory(*folder)) throw FileWriteError(FileWriteErrorCode::cannotCreate, *folder, QStringLiteral("cannot create the folder"));
    const QString path = QDir(*folder).filePath(kProfileFile);
    // With no profile the file is removed rather than written empty, so the next load finds no
    // file and logs no error.
    if (!profile_) {
      QFile::remove(path);
      return;
    }
    writeFileAtomically(path, QJsonDocument(profile_->toJson().toObject()).toJson(QJsonDocument::Compact));
  } catch (const std::exception& e) {
    qCCritical(lcStyleLearning, "Failed to save style profile: %s", e.what());
  }
}

// --- observable state ----------------------------------------------------------------------

void StyleLearningService::setSamples(QList<StyleSample> samples) {
  // Equal lists emit nothing, which keeps removeSample with an unknown id silent.
  if (samples_ == samples) return;
  samples_ = std::move(samples);
  emit samplesChanged();
}

// Unlike setSamples, every call emits profileChanged, even when the profile is the same.
void StyleLearningService::setProfile(std::optional<StyleProfile> profile) {
  profile_ = std::move(profile);
  emit profileChanged();
}

void StyleLearningService::setIsGeneratingProfile(bool generating) {
  // Emits only when the flag actually flips.
  if (isGeneratingProfile_ == generating) return;
  isGeneratingProfile_ = generating;
  emit isGeneratingProfileChanged();
}

}  // namespace parlwise
