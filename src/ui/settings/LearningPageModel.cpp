/*
 * Backs the Learning page by passing reads and writes through to the settings, the style-learning
 * service, the model service and the dictionary, and re-emitting their changes as enableChanged or
 * styleChanged. The draft sample is held here and capped before it reaches the style service.
 * Contact import goes in steps: a chooser yields files, a worker parses them, and back on the main
 * thread the pairs go to the dictionary and the target names to a names file, whose size is the
 * registered-contact count.
 */
#include "ui/settings/LearningPageModel.h"

#include <QLocale>

#include "dictation/HintPromptService.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "foundation/TextMetrics.h"
#include "foundation/async/Worker.h"
#include "refinement/LLMService.h"
#include "refinement/style/StyleLearningService.h"
#include "refinement/style/StyleProfileGenerator.h"
#include "dictation/UnicodeText.h"
#include "ui/settings/ContactImport.h"
#include "ui/settings/OpenFilesDialog.h"

namespace parlwise::ui {


LearningPageModel::LearningPageModel(LearningPageServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  // A caller-supplied chooser wins; otherwise the page shows Qt's own multi-file dialog filtered
  // to vCard files.
  if (!services_.chooseContactFiles)
    services_.chooseContactFiles = [](std::function<void(QStringList)> done) {
      openFilesDialog(tr("Import from Contacts"), tr("Contact cards (*.vcf *.vcard)"), std::move(done));
    };
  connect(&services_.settings, &SettingsManager::enableStyleLearningChanged, this, &LearningPageModel::enableChanged);
  StyleLearningService& style = services_.styleLearning;
  connect(&style, &StyleLearningService::samplesChanged, this, &LearningPageModel::styleChanged);
  connect(&style, &StyleLearningService::profileChanged, this, &LearningPageModel::styleChanged);
  connect(&style, &StyleLearningService::isGeneratingProfileChanged, this, &LearningPageModel::styleChanged);
  // Regenerating needs a loaded model: the button follows the model service.
  connect(&services_.llm, &LLMService::loadedModelIDChanged, this, &LearningPageModel::styleChanged);
  // Reads the names file once, so the count is right before any import in this session.
  loadRegisteredContactCount();
}

bool LearningPageModel::enableStyleLearning() const { return services_.settings.enableStyleLearning(); }
void LearningPageModel::setEnableStyleLearning(bool on) { services_.settings.setEnableStyleLearning(on); }

bool LearningPageModel::hasProfile() const { return services_.styleLearning.profile().has_value(); }
QString LearningPageModel::profileSummary() const {
  const auto& p = services_.styleLearning.profile();
  return p ? p->summary : QString();
}
int LearningPageModel::profileSampleCount() const {
  const auto& p = services_.styleLearning.profile();
  return p ? int(p->sampleCount) : 0;
}
bool LearningPageModel::isGeneratingProfile() const { return services_.styleLearning.isGeneratingProfile(); }

bool LearningPageModel::canRegenerate() const {
  // All three must hold: no generation running, at least the generator's minimum of samples, and a
  // usable model; one sample short keeps the button off.
  return !isGeneratingProfile() && sampleCount() >= StyleProfileGenerator::kMinimumSamples &&
         services_.llm.isAvailable();
}

// Only for the first profile: once a profile exists this stays false even when regeneration is
// possible.
bool LearningPageModel::canGenerateFirstProfile() const { return !hasProfile() && canRegenerate(); }

QString LearningPageModel::regenerateHint() const {
  // The hint only explains a missing model; while a generation runs or a model is available it is
  // empty, so the view can hide it.
  if (services_.llm.isAvailable() || isGeneratingProfile()) return {};
  return tr("Load a text formatting model on the Models page to generate a style profile.");
}

QVariantList LearningPageModel::samples() const {
  QVariantList out;
  // Each sample becomes a map with its text and its creation date in the current locale's short
  // format.
  for (const auto& s : services_.styleLearning.samples())
    out.append(QVariantMap{{QStringLiteral("text"), s.text},
                           {QStringLiteral("date"), QLocale().toString(s.createdAt.date(), QLocale::ShortFormat)}});
  return out;
}

int LearningPageModel::sampleCount() const { return int(services_.styleLearning.samples().size()); }
bool LearningPageModel::samplesFull() const { return sampleCount() >= StyleLearningService::kMaximumSamples; }

void LearningPageModel::setSampleTextInput(const QString& text) {
  QString capped = text;
  // Capping counts graphemes, so an emoji or accented letter is never split; a 305-grapheme paste
  // keeps its first 300.
  if (characterCount(capped) > kMaxSampleCharacters) capped = text::graphemes(capped).mid(0, kMaxSampleCharacters).join(QString());
  if (capped == sampleTextInput_) {
    // The editor still shows what was typed: tell it the capped value.
    if (capped != text) emit sampleTextInputChanged();
    return;
  }
  sampleTextInput_ = capped;
  emit sampleTextInputChanged();
}

int LearningPageModel::sampleCharacterCount() const { return int(characterCount(sampleTextInput_)); }
bool LearningPageModel::canAddSample() const { return !text::trimWhitespace(sampleTextInput_).isEmpty(); }

void LearningPageModel::regenerateProfile() {
  // Rechecks the rule the button uses, so a call while generating or without a model does nothing.
  if (!canRegenerate()) return;
  // The service and the model outlive the page; the generation ends on its own.
  [](StyleLearningService& style, LLMService& llm) -> QCoro::Task<> {
    auto generation = style.generateProfile(llm);
    co_await std::move(generation);
  }(services_.styleLearning, services_.llm);
}

void LearningPageModel::addSampleFromInput() {
  if (!canAddSample()) return;
  // The sample is tagged as typed by hand and carries the currently selected language.
  services_.styleLearning.addSample(sampleTextInput_, StyleSample::SampleSource::manual, std::nullopt,
                                    services_.settings.selectedLanguage());
  // Clearing the draft after adding empties the editor and turns canAddSample off.
  sampleTextInput_.clear();
  emit sampleTextInputChanged();
}

void LearningPageModel::removeSample(int index) {
  const auto& list = services_.styleLearning.samples();
  // The view passes a row position; it is mapped to the sample's id, and positions outside the
  // list are ignored.
  if (index >= 0 && index < list.size()) services_.styleLearning.removeSample(list[index].id);
}

void LearningPageModel::removeAllSamples() { services_.styleLearning.clearAll(); }

void LearningPageModel::loadRegisteredContactCount() {
  totalContactNames_ = int(loadNameSet(contactNamesFilePath()).size());
  emit contactsChanged();
}

void LearningPageModel::importContacts() {
  // A second import while one runs is ignored.
  if (isImportingContacts_) return;
  // The chooser may answer after the page is gone; the guarded pointer then turns the answer into
  // a no-op, as does an empty selection.
  QPointer<LearningPageModel> self(this);
  services_.chooseContactFiles([self](QStringList files) {
    if (self && !files.isEmpty()) self->importContactFiles(std::move(files));
  });
}

QCoro::Task<> LearningPageModel::importContactFiles(QStringList files) {
  // Taken before the first suspension: if the page's lifetime ends while the worker runs, the
  // coroutine returns without touching members.
  const CancellationToken alive = lifetime_.token();
  isImportingContacts_ = true;
  contactsError_.clear();
  showImportResult_ = false;
  emit contactsChanged();
  // Parsing runs on a worker with copies of the files and the user's own name, so it needs nothing
  // from the page.
  auto fetch = runOnWorker([files, own = services_.ownName] { return fetchContacts(files, own); });
  const std::optional<ContactsFetched> fetched = co_await std::move(fetch);
  if (alive.isCancelled()) co_return;
  // A read that yields no pairs counts as a failure just like a failed read.
  if (fetched && !fetched->pairs.isEmpty()) {
    applyImportedPairs(fetched->pairs);
    saveNameSet(fetched->meNames, meCardNamesFilePath(), "Failed to save me card names: %s");
  } else {
    contactsError_ = tr("Failed to read contacts.");
    isImportingContacts_ = false;
  }
  emit contactsChanged();
}

void LearningPageModel::applyImportedPairs(const ReplacementPairs& pairs) {
  const QSet<QString> existing = loadNameSet(contactNamesFilePath());
  QSet<QString> names = existing;
  const ReplacementPairs stored = storablePairs(pairs);
  for (const auto& p : stored) names.insert(p.target);
  // The dictionary gets only this import's pairs, replacing what it held, while the names file
  // accumulates across imports.
  services_.dictionary.setContactReplacements(stored);
  services_.dictionary.saveContactReplacements();
  saveNameSet(names, contactNamesFilePath(), "Failed to save contact names: %s");
  // Only names new to the file count: 10 stored names plus 5 targets, 2 already known, give 13
  // names and 3 imported.
  contactsImportCount_ = int(names.size() - existing.size());
  totalContactNames_ = int(names.size());
  showImportResult_ = true;
  isImportingContacts_ = false;
}

void LearningPageModel::removeImportedContacts() {
  const QSet<QString> names = loadNameSet(contactNamesFilePath());
  // With no recorded names there is nothing to undo, so the dictionary is left untouched and no
  // signal fires.
  if (names.isEmpty()) return;
  services_.dictionary.setContactReplacements({});
  services_.dictionary.saveContactReplacements();
  saveNameSet({}, contactNamesFilePath(), "Failed to save contact names: %s");
  totalContactNames_ = 0;
  showImportResult_ = false;
  qCInfo(lcLearningSettings).noquote() << QStringLiteral("[Contacts] Removed %1 imported contact names").arg(names.size());
  emit contactsChanged();
}

}  // namespace parlwise::ui
