/*
 * Keeps a list of entries mirroring the dictionary service's replacement pairs, each tagged with a
 * UUID made at load time so QML can name the row being edited. Every change (add, save an edit,
 * remove, sort, delete all, import) goes to the service first and then calls loadEntries.
 * loadEntries rebuilds the whole list, ends any edit in progress and emits entriesChanged. Add and
 * edit use two pairs of draft fields bound from QML. Service calls that can throw go through
 * change(), which publishes the outcome of the latest one as errorText.
 */
#include "ui/settings/ReplacementEditorModel.h"

#include <QCollator>
#include <QFile>
#include <QFileDialog>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>

#include "dictation/HintPromptService.h"
#include "dictation/UnicodeText.h"
#include "foundation/SettingsManager.h"

namespace parlwise::ui {
namespace {

// Heading text handed to HintPromptService::serialize on every export.
const QString kHeader = QStringLiteral("# Replacements");

// The dialog has no parent and WA_DeleteOnClose, so nobody deletes it by hand. ExistingFile makes
// import accept only a file that exists, while AnyFile lets export take a new name. The default
// suffix adds .md to a name typed without one.
QFileDialog* markdownDialog(QFileDialog::AcceptMode mode) {
  auto* dialog = new QFileDialog(nullptr, mode == QFileDialog::AcceptOpen ? QObject::tr("Import") : QObject::tr("Export"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(mode);
  dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  dialog->setNameFilter(QObject::tr("Markdown (*.md)"));
  dialog->setDefaultSuffix(QStringLiteral("md"));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setObjectName(mode == QFileDialog::AcceptOpen ? QStringLiteral("importDialog") : QStringLiteral("exportDialog"));
  return dialog;
}

}  // namespace

ReplacementEditorModel::ReplacementEditorModel(SettingsManager& settings, HintPromptService& dictionary, QObject* parent)
    : QObject(parent), settings_(settings), dictionary_(dictionary) {
  // Forwards the setting's signal so QML bindings on enableReplacement follow changes made
  // elsewhere too.
  connect(&settings_, &SettingsManager::enableReplacementChanged, this, &ReplacementEditorModel::enableReplacementChanged);
  // Loaded in the constructor so entries are ready before QML first reads them.
  loadEntries();
}

QVariantList ReplacementEditorModel::entries() const {
  QVariantList out;
  for (const Entry& e : entries_)
    out.append(QVariantMap{{QStringLiteral("id"), e.id.toString()},
                           {QStringLiteral("source"), e.pair.source},
                           {QStringLiteral("target"), e.pair.target}});
  return out;
}

bool ReplacementEditorModel::enableReplacement() const { return settings_.enableReplacement(); }
void ReplacementEditorModel::setEnableReplacement(bool on) { settings_.setEnableReplacement(on); }

// Each call replaces errorText with this change's outcome: empty on success, or the description of
// a ReplacementDictionaryError. The signal fires only when the text differs, so two successes in a
// row emit nothing. Other exceptions propagate.
template <typename F>
void ReplacementEditorModel::change(F&& f) {
  QString error;
  try {
    f();
  } catch (const ReplacementDictionaryError& e) {
    error = e.description();
  }
  if (error != errorText_) {
    errorText_ = error;
    emit errorTextChanged();
  }
}

void ReplacementEditorModel::loadEntries() {
  entries_.clear();
  // Fresh UUIDs on every load mean ids from before a reload never match again, which is why an
  // open edit is ended just below.
  for (const ReplacementPair& pair : dictionary_.replacements()) entries_.append({QUuid::createUuid(), pair});
  if (editingID_) {
    editingID_.reset();
    emit editingChanged();
  }
  emit entriesChanged();
}

void ReplacementEditorModel::startAdding() {
  if (!isAddingEntry_) {
    isAddingEntry_ = true;
    emit addingChanged();
  }
  // The focus signal is queued 100 ms later on the event loop, and is sent even when adding was
  // already on.
  QTimer::singleShot(100, this, &ReplacementEditorModel::focusNewSource);
}

void ReplacementEditorModel::addEntry() {
  // The drafts are cleared and adding ends whether or not the service threw; a rejected pair
  // survives only as errorText.
  change([&] { dictionary_.addReplacement(newSource_, newTarget_); });
  newSource_.clear();
  newTarget_.clear();
  isAddingEntry_ = false;
  emit addingChanged();
  loadEntries();
}

void ReplacementEditorModel::cancelAdding() {
  isAddingEntry_ = false;
  newSource_.clear();
  newTarget_.clear();
  emit addingChanged();
}

void ReplacementEditorModel::startEditing(int row) {
  // Rows outside the list are ignored; the edit is remembered by the entry's id rather than its
  // row.
  if (row < 0 || row >= entries_.size()) return;
  editingID_ = entries_[row].id;
  editSource_ = entries_[row].pair.source;
  editTarget_ = entries_[row].pair.target;
  emit editingChanged();
}

void ReplacementEditorModel::saveEdit() {
  // When no entry carries the edit id, for instance because no edit is open, nothing is saved.
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == editingID_; });
  if (it == entries_.end()) return;
  // The service is told which pair to change by its current value.
  const ReplacementPair old = it->pair;
  change([&] { dictionary_.updateReplacement(old, editSource_, editTarget_); });
  // Reloading ends the edit even when the service rejected it.
  loadEntries();
}

void ReplacementEditorModel::cancelEditing() {
  editingID_.reset();
  emit editingChanged();
}

void ReplacementEditorModel::removeEntry(int row) {
  if (row < 0 || row >= entries_.size()) return;
  // Removal does not go through change(), so errorText keeps its last value.
  dictionary_.removeReplacement(entries_[row].pair);
  loadEntries();
}

void ReplacementEditorModel::sortEntries(bool ascending) {
  ReplacementPairs pairs = dictionary_.replacements();
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // stable_sort keeps pairs whose sources compare equal in their current order; "apple" and
  // "Apple" compare equal here, so they stay as they were. Descending flips the test rather than
  // reversing the list, so ties keep their order in both directions.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const ReplacementPair& a, const ReplacementPair& b) {
    const int order = collator.compare(a.source, b.source);
    return ascending ? order < 0 : order > 0;
  });
  // The sorted order is written back and saved, so it persists beyond this page.
  dictionary_.setReplacements(pairs);
  dictionary_.saveReplacements();
  loadEntries();
}

void ReplacementEditorModel::deleteAllEntries() {
  // Empties and saves at once, without change(), so errorText is left as it was.
  dictionary_.setReplacements({});
  dictionary_.saveReplacements();
  loadEntries();
}

void ReplacementEditorModel::importMarkdown() {
  QFileDialog* dialog = markdownDialog(QFileDialog::AcceptOpen);
  // The dialog passes the chosen path straight to importFrom; it deletes itself when closed.
  connect(dialog, &QFileDialog::fileSelected, this, &ReplacementEditorModel::importFrom);
  dialog->open();
}

void ReplacementEditorModel::exportMarkdown() {
  QFileDialog* dialog = markdownDialog(QFileDialog::AcceptSave);
  dialog->selectFile(QStringLiteral("replacements.md"));
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { exportTo(path); });
  dialog->open();
}

bool ReplacementEditorModel::canSave(const QString& source, const QString& target) {
  return !text::trimWhitespace(source).isEmpty() && !text::trimWhitespace(target).isEmpty();
}

void ReplacementEditorModel::importFrom(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString decoded = decoder.decode(bytes);
  // A file that cannot be opened or is not valid UTF-8 adds nothing. The decoded text serves only
  // this check, and the parser gets the raw bytes. Each parsed pair has its own change() call, so
  // one rejected pair does not stop the rest, and errorText ends up with the last pair's outcome.
  if (decoder.hasError() || decoded.isNull()) return;
  // One reader for the format: the dictionary file's own parser.
  for (const ReplacementPair& pair : HintPromptService::parse(bytes, QFileInfo(path).fileName()))
    change([&] { dictionary_.addReplacement(pair.source, pair.target); });
  // One reload after all pairs, not one per pair.
  loadEntries();
}

bool ReplacementEditorModel::exportTo(const QString& path) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(HintPromptService::serialize(kHeader, dictionary_.replacements()));
  // QSaveFile writes to a temporary file, and only commit() replaces the target, so its result is
  // the export's result.
  return file.commit();
}

}  // namespace parlwise::ui
