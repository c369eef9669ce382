/*
 * Implements the settings model on top of a key-value store. The constructor reads every stored
 * value, writes first-launch defaults once, and then rewrites values that older versions stored:
 * the legacy engine and the bare "zh" target language. The order matters, because the migrations
 * act on what readAll loaded, and first-launch defaults replace the language read before them. The
 * rest of the file supplies hotkey defaults, reading of hotkeys stored under older separate keys,
 * preset conversion, login-item registration and pin toggling.
 */
#include "foundation/SettingsManager.h"

#include <QCoreApplication>
#include <QLocale>
#include <cstdio>

#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/JsonCoding.h"
#include "foundation/LoginItem.h"
#include "foundation/SpeechAnalyzerSupport.h"
#include "foundation/UserDefaultsStore.h"

namespace parlwise {
namespace {
// Only the key's presence is checked, never its value.
const QString kHasLaunchedBefore = QStringLiteral("hasLaunchedBefore");
const QString kLegacyEngine = QStringLiteral("whisper");

// The platform recogniser that replaces engines older versions offered.
QString platformEngineIdentifier() { return speechAnalyzerAvailable() ? QStringLiteral("apple_v2") : QString(); }
}  // namespace

// By default the push-to-talk hotkey and the hands-free hotkey are both F5.
HotkeyConfig SettingsManager::defaultHotkeyConfig() { return {{keycode::f5}, QStringLiteral("F5")}; }
HotkeyConfig SettingsManager::defaultHandsFreeConfig() { return {{keycode::f5}, QStringLiteral("F5")}; }
HotkeyConfig SettingsManager::defaultToggleLLMHotkeyConfig() {
  return {{keycode::rightOption, keycode::f4}, QStringLiteral("Right Option + F4")};
}
HotkeyConfig SettingsManager::defaultPasteLastHistoryHotkeyConfig() {
  return {{keycode::rightOption, keycode::digit1}, QStringLiteral("Right Option + 1")};
}
HotkeyConfig SettingsManager::defaultQuickDictionaryHotkeyConfig() {
  return {{keycode::rightOption, keycode::digit2}, QStringLiteral("Right Option + 2")};
}
HotkeyConfig SettingsManager::defaultCyclePresetHotkeyConfig() {
  return {{keycode::rightOption, keycode::digit3}, QStringLiteral("Right Option + 3")};
}
HotkeyConfig SettingsManager::defaultSelectionReadAloudHotkeyConfig() {
  return {{keycode::rightOption, keycode::digit4}, QStringLiteral("Right Option + 4")};
}

SettingsManager::SettingsManager(QObject* parent)
    : SettingsManager(UserDefaultsStore::shared(), AnalyticsService::shared(), parent) {}

SettingsManager::SettingsManager(UserDefaultsStore& store, AnalyticsService& analytics, QObject* parent)
    : QObject(parent), store_(store), analytics_(analytics) {
  readAll();
  applyFirstLaunchDefaults();
  migrateLegacyASREngine();
  migrateLegacyTargetLanguage();
}

HotkeyConfig SettingsManager::readHotkeyWithLegacyKeys(const QString& key, const QString& legacyPrefix,
                                                       const HotkeyConfig& fallback) {
  // The new encoded key wins. Otherwise the value is read from the legacy triple <prefix>KeyCode,
  // <prefix>Modifiers and <prefix>KeyName; a missing modifiers key reads as 0 and a missing name
  // as empty.
  if (auto stored = store_.decoded<HotkeyConfig>(key)) return *stored;
  const QString codeKey = legacyPrefix + QStringLiteral("KeyCode");
  if (!store_.contains(codeKey)) return fallback;
  const qint64 code = store_.integerForKey(codeKey, 0);
  const qint64 modifiers = store_.integerForKey(legacyPrefix + QStringLiteral("Modifiers"), 0);
  // Values older versions could never have written are not converted.
  if (code < 0 || code > 65535 || modifiers < 0 || modifiers > 0xFFFFFFFFLL) return fallback;
  const QString name = store_.stringForKey(legacyPrefix + QStringLiteral("KeyName")).value_or(QString());
  const HotkeyConfig converted =
      HotkeyConfig::fromLegacy(static_cast<uint16_t>(code), static_cast<uint32_t>(modifiers), name);
  // The converted value is written under the new key, so later reads take the first branch and the
  // legacy keys are no longer consulted.
  store_.setEncoded(converted, key);
  return converted;
}

void SettingsManager::keepLanguageSupportedByEngine() {
  // Only the apple_v2 engine is checked. An unsupported language falls back to "en".
  if (_selectedASREngine == QStringLiteral("apple_v2") &&
      !speechAnalyzerSupportedLanguages().contains(_selectedLanguage))
    setSelectedLanguage(QStringLiteral("en"));
}

void SettingsManager::setOnUseLLMRefinementChanged(RefinementCallback callback) {
  _onUseLLMRefinementChanged = std::move(callback);
  // The signal is emitted after storing, so observers see the new callback.
  emit onUseLLMRefinementChangedChanged();
}

// Registration uses the running binary's own path. Errors are printed and swallowed, and the
// caller's setting is not reverted.
void SettingsManager::applyLaunchAtLogin(bool enabled) {
  try {
    if (enabled)
      loginitem::registerItem(QCoreApplication::applicationFilePath());
    else
      loginitem::unregisterItem();
  } catch (const std::exception& error) {
    std::printf("[Parlwise] Failed to %s login item: %s\n", enabled ? "register" : "unregister", error.what());
    std::fflush(stdout);
  }
}

const QStringList& SettingsManager::firstLaunchLanguages() {
  static const QStringList languages{"ar", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et", "fa",
                                     "fi", "fr", "he", "hi", "hr", "hu", "id", "it", "ja", "ko", "lt", "lv",
                                     "mk", "ms", "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sr", "sv",
                                     "sw", "ta", "th", "tl", "tr", "uk", "ur", "vi", "zh"};
  return languages;
}

QString SettingsManager::systemDefaultLanguage() {
  // The messages locale as POSIX resolves it: LC_ALL, then LC_MESSAGES, then LANG.
  QString locale;
  // An empty variable counts as unset and falls through to the next one.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = qEnvironmentVariable(variable);
    if (!locale.isEmpty()) break;
  }
  qsizetype end = 0;
  while (end < locale.size() && locale.at(end).isLetter()) ++end;
  const QString code = locale.left(end);
  // "C" and "POSIX" name no language.
  if (code.isEmpty() || code == QStringLiteral("C") || code == QStringLiteral("POSIX")) return QStringLiteral("en");
  // Any language not in the first-launch list, such as "eo", falls back to "en".
  return firstLaunchLanguages().contains(code) ? code : QStringLiteral("en");
}

void SettingsManager::applyFirstLaunchDefaults() {
  // Runs only on a store without the marker, so user choices are never reset on later launches.
  if (store_.contains(kHasLaunchedBefore)) return;
  setOnboardingCompleted(false);
  store_.set(kHasLaunchedBefore, true);
  setSelectedLanguage(systemDefaultLanguage());
  store_.set(QStringLiteral("selectedLanguage"), _selectedLanguage);
  // The hotkey values held at this point are written out so the store holds every hotkey key from
  // the first launch on.
  store_.setEncoded(_hotkeyConfig, QStringLiteral("hotkeyConfig"));
  store_.setEncoded(_toggleLLMHotkeyConfig, QStringLiteral("toggleLLMHotkeyConfig"));
  store_.setEncoded(_handsFreeConfig, QStringLiteral("handsFreeConfig"));
  store_.setEncoded(_pasteLastHistoryHotkeyConfig, QStringLiteral("pasteLastHistoryHotkeyConfig"));
  store_.setEncoded(_quickDictionaryHotkeyConfig, QStringLiteral("quickDictionaryHotkeyConfig"));
  store_.setEncoded(_cyclePresetHotkeyConfig, QStringLiteral("cyclePresetHotkeyConfig"));
  store_.setEncoded(_selectionReadAloudHotkeyConfig, QStringLiteral("selectionReadAloudHotkeyConfig"));
}

void SettingsManager::migrateLegacyASREngine() {
  // Only the exact "whisper" value is migrated.
  if (_selectedASREngine != kLegacyEngine) return;
  // When the speech analyser is unavailable the replacement is an empty string. The model name and
  // repo are cleared because they belonged to the old engine.
  setSelectedASREngine(platformEngineIdentifier());
  setSelectedASRModelName(QString());
  setSelectedASRModelRepo(QString());
}

void SettingsManager::migrateLegacyTargetLanguage() {
  if (_llmTargetLanguage == QStringLiteral("zh")) setLlmTargetLanguage(QStringLiteral("zh-Hans"));
}

// Returns a converted copy and leaves the input untouched. It applies the same two rules as
// migrateLegacyASREngine and migrateLegacyTargetLanguage, so all three must change together.
QList<ModelPreset> SettingsManager::migrateLegacyPresets(const QList<ModelPreset>& presets) {
  QList<ModelPreset> converted = presets;
  for (ModelPreset& preset : converted) {
    if (preset.asrEngine == kLegacyEngine) {
      preset.asrEngine = platformEngineIdentifier();
      preset.asrModelName.clear();
      preset.asrModelRepo.clear();
    }
    if (preset.llmTargetLanguage == QStringLiteral("zh")) preset.llmTargetLanguage = QStringLiteral("zh-Hans");
  }
  return converted;
}

// The preset's name is not applied. Applying any preset switches the mode to "develop" and records
// the preset as the active one.
void SettingsManager::applyPreset(const ModelPreset& preset) {
  setSelectedASREngine(preset.asrEngine);
  setSelectedASRModelName(preset.asrModelName);
  setSelectedASRModelRepo(preset.asrModelRepo);
  setSelectedLLMModelID(preset.llmModelID);
  setUseLLMRefinement(preset.useLLMRefinement);
  setLlmConvertToKeigo(preset.llmConvertToKeigo);
  setLlmTranslateToTarget(preset.llmTranslateToTarget);
  setLlmTargetLanguage(preset.llmTargetLanguage);
  setLlmRemoveFillers(preset.llmRemoveFillers);
  setLlmUseCustomPrompt(preset.llmUseCustomPrompt);
  setLlmCustomPrompt(preset.llmCustomPrompt);
  setSelectedMode(QStringLiteral("develop"));
  setActivePresetID(json::uuidText(preset.id));
}

ModelPreset SettingsManager::makePresetFromCurrentSettings(const QString& name) const {
  // Each call draws a new UUID, so two presets made from the same settings compare unequal.
  return ModelPreset{QUuid::createUuid(), name,
                     _selectedASREngine, _selectedASRModelName,
                     _selectedASRModelRepo, _useLLMRefinement,
                     _selectedLLMModelID, _llmConvertToKeigo,
                     _llmTranslateToTarget, _llmTargetLanguage,
                     _llmRemoveFillers, _llmUseCustomPrompt,
                     _llmCustomPrompt};
}

void SettingsManager::togglePinned(const HistoryEntry& entry) {
  const QString key = entry.pinKey();
  QList<HistoryEntry> pinned = _pinnedEntries;
  // Entries are matched by pinKey, not full equality; only the first match is removed.
  const auto found = std::find_if(pinned.begin(), pinned.end(), [&](const HistoryEntry& e) { return e.pinKey() == key; });
  if (found != pinned.end())
    pinned.erase(found);
  else
    pinned.append(entry);
  // The list is edited as a copy and set once, so the change is published in a single assignment.
  setPinnedEntries(pinned);
}

}  // namespace parlwise
