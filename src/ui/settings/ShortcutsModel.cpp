/*
 * Exposes the shortcut settings as QML rows built from a fixed table of SettingsManager member
 * pointers, so one loop handles every shortcut's key, switch and change signals. Recording a key
 * goes through a RecorderSession: startHotkeyRecording opens it with a callback, and
 * finishHotkeyRecording stores the result. recordingTarget_ names the row being recorded, or -1
 * when none is. The onRecordingHotkey callback hears true when a recording starts. It hears false
 * when a recording ends, when a switch changes outside a recording of its row, and at destruction
 * if close() returns true.
 */
#include "ui/settings/ShortcutsModel.h"

#include <QCoreApplication>

#include "foundation/SettingsManager.h"

namespace parlwise::ui {
namespace {

using Target = ShortcutsModel::Target;

// One line per shortcut: where it sits, its label, the setting holding its key and, for the
// action hotkeys, the switch that turns it on.
struct ShortcutRow {
  Target target;
  const char* section;
  const char* label;
  // Getter and setter of the row's key, called through the settings object.
  const HotkeyConfig& (SettingsManager::*key)() const;
  void (SettingsManager::*setKey)(const HotkeyConfig&);
  // Null in both push-to-talk rows, which have no switch; rows() then reports them as enabled.
  bool (SettingsManager::*enabled)() const;
  void (SettingsManager::*setEnabled)(bool);
  // The signals rows() depends on. Every row has a key signal; only rows with a switch have an
  // enabled signal.
  void (SettingsManager::*keyChanged)();
  void (SettingsManager::*enabledChanged)();
};

// Table order is display order; rows are found by scanning for their Target, so the order need not
// follow the enum.
const ShortcutRow kRows[] = {
    {Target::pushToTalk, "Push-to-Talk", "Push-to-Talk Key", &SettingsManager::hotkeyConfig,
     &SettingsManager::setHotkeyConfig, nullptr, nullptr, &SettingsManager::hotkeyConfigChanged, nullptr},
    {Target::handsFree, "Push-to-Talk", "Hands-Free Key", &SettingsManager::handsFreeConfig,
     &SettingsManager::setHandsFreeConfig, nullptr, nullptr, &SettingsManager::handsFreeConfigChanged, nullptr},
    {Target::toggleLLM, "Shortcuts", "Toggle Text Formatting Model", &SettingsManager::toggleLLMHotkeyConfig,
     &SettingsManager::setToggleLLMHotkeyConfig, &SettingsManager::toggleLLMHotkeyEnabled,
     &SettingsManager::setToggleLLMHotkeyEnabled, &SettingsManager::toggleLLMHotkeyConfigChanged,
     &SettingsManager::toggleLLMHotkeyEnabledChanged},
    {Target::pasteHistory, "Shortcuts", "Paste Last History", &SettingsManager::pasteLastHistoryHotkeyConfig,
     &SettingsManager::setPasteLastHistoryHotkeyConfig, &SettingsManager::pasteLastHistoryHotkeyEnabled,
     &SettingsManager::setPasteLastHistoryHotkeyEnabled, &SettingsManager::pasteLastHistoryHotkeyConfigChanged,
     &SettingsManager::pasteLastHistoryHotkeyEnabledChanged},
    {Target::quickDictionary, "Shortcuts", "Quick Replacement Registration",
     &SettingsManager::quickDictionaryHotkeyConfig, &SettingsManager::setQuickDictionaryHotkeyConfig,
     &SettingsManager::quickDictionaryHotkeyEnabled, &SettingsManager::setQuickDictionaryHotkeyEnabled,
     &SettingsManager::quickDictionaryHotkeyConfigChanged, &SettingsManager::quickDictionaryHotkeyEnabledChanged},
    {Target::cyclePreset, "Shortcuts", "Cycle Preset", &SettingsManager::cyclePresetHotkeyConfig,
     &SettingsManager::setCyclePresetHotkeyConfig, &SettingsManager::cyclePresetHotkeyEnabled,
     &SettingsManager::setCyclePresetHotkeyEnabled, &SettingsManager::cyclePresetHotkeyConfigChanged,
     &SettingsManager::cyclePresetHotkeyEnabledChanged},
    {Target::selectionReadAloud, "Shortcuts", "Read Aloud (selected text)",
     &SettingsManager::selectionReadAloudHotkeyConfig, &SettingsManager::setSelectionReadAloudHotkeyConfig,
     &SettingsManager::selectionReadAloudHotkeyEnabled, &SettingsManager::setSelectionReadAloudHotkeyEnabled,
     &SettingsManager::selectionReadAloudHotkeyConfigChanged, &SettingsManager::selectionReadAloudHotkeyEnabledChanged},
};

// A linear search over the table; it returns null for a value no row has, which the public methods
// treat as a no-op.
const ShortcutRow* rowFor(int target) {
  for (const auto& row : kRows)
    if (int(row.target) == target) return &row;
  return nullptr;
}

// Section and label strings serve as translation keys in the ShortcutSettingsView context.
QString tr(const char* text) { return QCoreApplication::translate("ShortcutSettingsView", text); }

}  // namespace

ShortcutsModel::ShortcutsModel(SettingsManager& settings, std::function<void(bool)> onRecordingHotkey,
                               RecorderSession::Factory recorderFactory, QObject* parent)
    : QObject(parent),
      settings_(settings),
      onRecordingHotkey_(std::move(onRecordingHotkey)),
      recorder_(new RecorderSession(std::move(recorderFactory), this)) {
  // Any key or switch change re-emits rowsChanged; the hands-free mode is watched too because it
  // shows or hides a row.
  for (const auto& row : kRows) {
    connect(&settings_, row.keyChanged, this, &ShortcutsModel::rowsChanged);
    if (row.enabledChanged) connect(&settings_, row.enabledChanged, this, &ShortcutsModel::rowsChanged);
  }
  connect(&settings_, &SettingsManager::handsFreeModeChanged, this, &ShortcutsModel::rowsChanged);
}

ShortcutsModel::~ShortcutsModel() {
  // When close() returns true, the callback hears false so the recording state it was given does
  // not outlive the page.
  if (recorder_->close() && onRecordingHotkey_) onRecordingHotkey_(false);
}

QVariantList ShortcutsModel::rows() const {
  QVariantList out;
  for (const auto& row : kRows) {
    // The hands-free row is listed only when the mode is exactly "separateKey".
    const bool shown = row.target != Target::handsFree || settings_.handsFreeMode() == QLatin1String("separateKey");
    if (!shown) continue;
    QVariantMap m;
    m[QStringLiteral("target")] = int(row.target);
    m[QStringLiteral("section")] = tr(row.section);
    m[QStringLiteral("label")] = tr(row.label);
    m[QStringLiteral("keyName")] = (settings_.*row.key)().displayName;
    m[QStringLiteral("hasSwitch")] = row.enabled != nullptr;
    m[QStringLiteral("enabled")] = row.enabled ? (settings_.*row.enabled)() : true;
    out.append(m);
  }
  return out;
}

QString ShortcutsModel::handsFreeMode() const { return settings_.handsFreeMode(); }

void ShortcutsModel::setHandsFreeMode(const QString& mode) { settings_.setHandsFreeMode(mode); }

void ShortcutsModel::startHotkeyRecording(int target) {
  const ShortcutRow* row = rowFor(target);
  if (!row) return;
  recordingTarget_ = target;
  const Target t = row->target;
  // The row's Target is captured rather than read later from recordingTarget_, so the result lands
  // on the row that opened the recorder.
  recorder_->open([this, t](std::optional<HotkeyConfig> config) { finishHotkeyRecording(std::move(config), t); });
  emit recordingTargetChanged();
  if (onRecordingHotkey_) onRecordingHotkey_(true);
}

void ShortcutsModel::setEnabled(int target, bool on) {
  const ShortcutRow* row = rowFor(target);
  // Returns early for unknown targets, for rows without a switch and when the value is unchanged,
  // so the callback runs only on a real change.
  if (!row || !row->setEnabled || (settings_.*row->enabled)() == on) return;
  (settings_.*row->setEnabled)(on);
  // Inside an open recorder the switch only stores: the recording's end rebuilds the listeners.
  if (recordingTarget_ != target && onRecordingHotkey_) onRecordingHotkey_(false);
}

void ShortcutsModel::finishHotkeyRecording(std::optional<HotkeyConfig> config, Target target) {
  // A null config leaves the key as it was. rowFor cannot return null here because the target came
  // from a row found in startHotkeyRecording.
  if (config) (settings_.*rowFor(int(target))->setKey)(*config);
  // The row is cleared and the signal sent before the callback hears false.
  recordingTarget_ = -1;
  emit recordingTargetChanged();
  if (onRecordingHotkey_) onRecordingHotkey_(false);
}

}  // namespace parlwise::ui
