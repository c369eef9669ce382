/*
 * Builds the Presets page from the settings' preset list: each refresh turns every preset into a
 * row with its active and editing flags and three summaries, and PresetRows applies them as
 * targeted role changes or a full reset. Actions read the list fresh, change a copy and write it
 * back, and the settings' change signal then triggers the refresh; applying a preset goes to the
 * switch service and finishes on its own.
 */
#include "ui/settings/PresetsModel.h"

#include <QCoreApplication>
#include <QLocale>
#include <cstdio>

#include "app/state/AppState.h"
#include "catalog/QwenASRModelInfo.h"
#include "foundation/SettingsManager.h"
#include "catalog/LLMModelInfo.h"
#include "coordination/PresetSwitchService.h"

namespace parlwise::ui {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("PresetSettingsView", text); }

// The active preset id is compared as text in this form: uppercase, without braces.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QString languageName(const QString& code) {
  const QLocale locale(code);
  // A code QLocale cannot place falls back to the C locale, and the raw code is shown instead.
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return code;
  return QLocale::languageToString(locale.language());
}

// The service outlives every page: the switch may end after the page is gone.
QCoro::Task<> applyDetached(PresetSwitchService& service, ModelPreset preset) {
  // The preset is taken by value so the coroutine owns it across the suspension; a returned
  // message means the switch failed.
  const std::optional<QString> message = co_await service.applyPreset(std::move(preset));
  if (message) {
    std::printf("[Parlwise] Preset apply failed: %s\n", qUtf8Printable(*message));
    std::fflush(stdout);
  }
}

}  // namespace

QString asrSummary(const ModelPreset& preset) {
  // An empty engine means the original one; a qwen preset shows its model's catalog label or, if
  // unlisted, the raw model name; any other engine shows its id.
  if (preset.asrEngine.isEmpty()) return tr("Original");
  if (preset.asrEngine == QLatin1String("apple_v2")) return tr("Original V2");
  if (preset.asrEngine == QLatin1String("qwen")) {
    for (const auto& model : qwenASRAvailableModels())
      if (model.id == preset.asrModelName) return model.label;
    return preset.asrModelName;
  }
  return preset.asrEngine;
}

QString llmSummary(const ModelPreset& preset) {
  if (!preset.useLLMRefinement) return tr("None");
  // Archived models are searched too, so a preset naming a retired model still shows its label; an
  // unknown id is shown raw.
  for (const auto* catalog : {&llmAvailableModels(), &llmArchivedModels()})
    for (const auto& model : *catalog)
      if (model.id == preset.llmModelID) return model.label;
  return preset.llmModelID;
}

QString optionsSummary(const ModelPreset& preset) {
  QStringList items;
  if (preset.llmConvertToKeigo) items << tr("Business Style");
  // For example Business Style plus translation to "de" gives "Business Style, Translate →
  // German".
  if (preset.llmTranslateToTarget) items << tr("Translate") + QStringLiteral(" \u2192 ") + languageName(preset.llmTargetLanguage);
  if (preset.llmUseCustomPrompt) items << tr("Custom Prompt");
  return items.join(QStringLiteral(", "));
}

QVariant PresetRows::data(const QModelIndex& index, int role) const {
  // Negative rows fail isValid; rows past the end return an empty value.
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const PresetRow& r = rows_[index.row()];
  switch (role) {
    case nameRole: return r.name;
    case activeRole: return r.active;
    case editingRole: return r.editing;
    case asrRole: return r.asr;
    case llmRole: return r.llm;
    case optionsRole: return r.options;
    default: return {};
  }
}

QHash<int, QByteArray> PresetRows::roleNames() const {
  return {{nameRole, "name"}, {activeRole, "active"}, {editingRole, "editing"},
          {asrRole, "asr"},   {llmRole, "llm"},       {optionsRole, "options"}};
}

void PresetRows::update(const QList<PresetRow>& rows) {
  // Same presets means the same ids in the same order; any add, delete or reorder resets the whole
  // model instead.
  const bool samePresets = rows.size() == rows_.size() &&
                           std::equal(rows.begin(), rows.end(), rows_.begin(),
                                      [](const PresetRow& a, const PresetRow& b) { return a.id == b.id; });
  if (!samePresets) {
    beginResetModel();
    rows_ = rows;
    endResetModel();
    return;
  }
  for (int i = 0; i < rows.size(); ++i) {
    const PresetRow& now = rows[i];
    const PresetRow& was = rows_[i];
    // Each row reports only the roles that differ, so a rename touches just nameRole and the
    // delegate being typed into stays.
    QList<int> changed;
    if (now.name != was.name) changed << nameRole;
    if (now.active != was.active) changed << activeRole;
    if (now.editing != was.editing) changed << editingRole;
    if (now.asr != was.asr) changed << asrRole;
    if (now.llm != was.llm) changed << llmRole;
    if (now.options != was.options) changed << optionsRole;
    rows_[i] = now;
    if (!changed.isEmpty()) emit dataChanged(index(i), index(i), changed);
  }
}

PresetsModel::PresetsModel(SettingsManager& settings, AppState& appState, SwitchServiceAccess presetSwitch,
                           QObject* parent)
    : QObject(parent), settings_(settings), appState_(appState), presetSwitch_(std::move(presetSwitch)) {
  connect(&settings_, &SettingsManager::modelPresetsChanged, this, &PresetsModel::refresh);
  connect(&settings_, &SettingsManager::activePresetIDChanged, this, &PresetsModel::refresh);
  // A switch starting or ending changes no row, only isPresetSwitching, which notifies through
  // rowsChanged.
  connect(&appState_, &AppState::isPresetSwitchingChanged, this, &PresetsModel::rowsChanged);
  refresh();
}

void PresetsModel::refresh() {
  QList<PresetRow> rows;
  for (const ModelPreset& p : settings_.modelPresets())
    rows.append({p.id, p.name, settings_.activePresetID() == idText(p.id), editingPresetID_ == p.id, asrSummary(p),
                 llmSummary(p), optionsSummary(p)});
  rows_.update(rows);
  emit rowsChanged();
}

bool PresetsModel::isPresetSwitching() const { return appState_.isPresetSwitching(); }

QString PresetsModel::deleteMessage() const {
  const auto presets = settings_.modelPresets();
  if (!pendingDeleteIndex_ || *pendingDeleteIndex_ >= presets.size()) return {};
  return tr("Delete preset \"%1\"?").arg(presets[*pendingDeleteIndex_].name);
}

void PresetsModel::apply(int index) {
  const auto presets = settings_.modelPresets();
  if (index < 0 || index >= presets.size()) return;
  const ModelPreset& preset = presets[index];
  // Tapping the preset being renamed or the one already active does nothing.
  if (editingPresetID_ == preset.id || settings_.activePresetID() == idText(preset.id)) return;
  // Also refused while a switch runs or when no switch service is available.
  if (appState_.isPresetSwitching() || !presetSwitch_) return;
  applyDetached(presetSwitch_(), preset);
}

void PresetsModel::toggleEditing(int index) {
  const auto presets = settings_.modelPresets();
  if (index < 0 || index >= presets.size()) return;
  // The pencil of the preset being edited ends editing; another preset's pencil moves editing
  // there.
  if (editingPresetID_ == presets[index].id)
    editingPresetID_.reset();
  else
    editingPresetID_ = presets[index].id;
  refresh();
}

void PresetsModel::endEditing() {
  editingPresetID_.reset();
  refresh();
}

void PresetsModel::rename(int index, const QString& name) {
  auto presets = settings_.modelPresets();
  // An unchanged name is not written back, so the settings emit no change.
  if (index < 0 || index >= presets.size() || presets[index].name == name) return;
  presets[index].name = name;
  settings_.setModelPresets(presets);
}

void PresetsModel::move(int from, int destination) {
  const auto presets = settings_.modelPresets();
  if (from < 0 || from >= presets.size()) return;
  // For example, moving the first of [a, b, c] to 3 yields [b, c, a].
  settings_.setModelPresets(movedItems(presets, {from}, destination));
}

void PresetsModel::requestDelete(int index) {
  // The index is kept until confirm or cancel and feeds the alert's message.
  pendingDeleteIndex_ = index;
  showDeleteAlert_ = true;
  emit deleteAlertChanged();
}

void PresetsModel::confirmDelete() {
  auto presets = settings_.modelPresets();
  // The deletion uses the index requestDelete recorded; the settings change then refreshes the
  // rows.
  if (pendingDeleteIndex_ && *pendingDeleteIndex_ >= 0 && *pendingDeleteIndex_ < presets.size()) {
    presets.removeAt(*pendingDeleteIndex_);
    settings_.setModelPresets(presets);
    pendingDeleteIndex_.reset();
  }
  showDeleteAlert_ = false;
  emit deleteAlertChanged();
}

void PresetsModel::cancelDelete() {
  pendingDeleteIndex_.reset();
  showDeleteAlert_ = false;
  emit deleteAlertChanged();
}

}  // namespace parlwise::ui
