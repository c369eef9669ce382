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
const QString kHasLaunchedBefore = QStringLiteral("hasLaunchedBefore");
const QString kLegacyEngine = QStringLiteral("whisper");

// The platform recogniser that replaces engines older versions offered.
QString platformEngineIdentifier() { return speechAnalyzerAvailable() ? QStringLiteral("apple_v2") : QString(); }
}  // namespace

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
  _launchAtLogin = loginitem::isEnabled();
  readAll();
  applyFirstLaunchDefaults();
  migrateLegacyASREngine();
  migrateLegacyTargetLanguage();
}

void SettingsManager::readAll() {
  _showFloatingBar = store_.boolForKey(QStringLiteral("showFloatingBar"), true);
  _floatingBarScreen = store_.stringForKey(QStringLiteral("floatingBarScreen")).value_or(QStringLiteral("auto"));
  _showDockIcon = store_.boolForKey(QStringLiteral("showDockIcon"), true);
  _showMenuBarIcon = store_.boolForKey(QStringLiteral("showMenuBarIcon"), true);
  _hotkeyConfig = readHotkeyWithLegacyKeys(QStringLiteral("hotkeyConfig"), QStringLiteral("hotkey"), defaultHotkeyConfig());
  _toggleLLMHotkeyConfig = store_.decoded<HotkeyConfig>(QStringLiteral("toggleLLMHotkeyConfig")).value_or(defaultToggleLLMHotkeyConfig());
  _toggleLLMHotkeyEnabled = store_.boolForKey(QStringLiteral("toggleLLMHotkeyEnabled"), false);
  _selectedLanguage = store_.stringForKey(QStringLiteral("selectedLanguage")).value_or(QStringLiteral("ja"));
  _pinnedEntries = store_.decoded<QList<HistoryEntry>>(QStringLiteral("pinnedEntries")).value_or(QList<HistoryEntry>());
  _historyRetentionDays = store_.integerForKey(QStringLiteral("historyRetentionDays"), 90);
  _selectedMode = store_.stringForKey(QStringLiteral("selectedMode")).value_or(QStringLiteral("balance"));
  _selectedASREngine = store_.stringForKey(QStringLiteral("selectedASREngine")).value_or(QString());
  _selectedASRModelName = store_.stringForKey(QStringLiteral("selectedASRModelName")).value_or(QString());
  _selectedASRModelRepo = store_.stringForKey(QStringLiteral("selectedASRModelRepo")).value_or(QString());
  _useOnDeviceRecognition = store_.boolForKey(QStringLiteral("useOnDeviceRecognition"), false);
  _enableReplacement = store_.boolForKey(QStringLiteral("enableReplacement"), true);
  _useLLMRefinement = store_.boolForKey(QStringLiteral("useLLMRefinement"), false);
  _llmTranslateToTarget = store_.boolForKey(QStringLiteral("llmTranslateToTarget"), false);
  _llmConvertToKeigo = store_.boolForKey(QStringLiteral("llmConvertToKeigo"), false);
  _llmRemoveFillers = store_.boolForKey(QStringLiteral("llmRemoveFillers"), true);
  _llmCompressText = store_.boolForKey(QStringLiteral("llmCompressText"), false);
  _llmTargetLanguage = store_.stringForKey(QStringLiteral("llmTargetLanguage")).value_or(QStringLiteral("en"));
  _llmUseCustomPrompt = store_.boolForKey(QStringLiteral("llmUseCustomPrompt"), false);
  _llmCustomPrompt = store_.stringForKey(QStringLiteral("llmCustomPrompt")).value_or(QString());
  _selectedLLMModelID = store_.stringForKey(QStringLiteral("selectedLLMModelID")).value_or(QString());
  _enableStyleLearning = store_.boolForKey(QStringLiteral("enableStyleLearning"), false);
  _enableAppContextStyle = store_.boolForKey(QStringLiteral("enableAppContextStyle"), false);
  _enableStreamingRefinement = store_.boolForKey(QStringLiteral("enableStreamingRefinement"), false);
  _showStreamingText = store_.boolForKey(QStringLiteral("showStreamingText"), true);
  _copyToClipboard = store_.boolForKey(QStringLiteral("copyToClipboard"), true);
  _playSoundFeedback = store_.boolForKey(QStringLiteral("playSoundFeedback"), true);
  _startSoundName = store_.stringForKey(QStringLiteral("startSoundName")).value_or(QStringLiteral("Purr"));
  _stopSoundName = store_.stringForKey(QStringLiteral("stopSoundName")).value_or(QStringLiteral("Tink"));
  _handsFreeMode = store_.stringForKey(QStringLiteral("handsFreeMode")).value_or(QStringLiteral("doubleTap"));
  _handsFreeConfig = readHotkeyWithLegacyKeys(QStringLiteral("handsFreeConfig"), QStringLiteral("handsFree"), defaultHandsFreeConfig());
  _pasteLastHistoryHotkeyConfig = store_.decoded<HotkeyConfig>(QStringLiteral("pasteLastHistoryHotkeyConfig")).value_or(defaultPasteLastHistoryHotkeyConfig());
  _pasteLastHistoryHotkeyEnabled = store_.boolForKey(QStringLiteral("pasteLastHistoryHotkeyEnabled"), false);
  _quickDictionaryHotkeyConfig = store_.decoded<HotkeyConfig>(QStringLiteral("quickDictionaryHotkeyConfig")).value_or(defaultQuickDictionaryHotkeyConfig());
  _quickDictionaryHotkeyEnabled = store_.boolForKey(QStringLiteral("quickDictionaryHotkeyEnabled"), false);
  _cyclePresetHotkeyConfig = store_.decoded<HotkeyConfig>(QStringLiteral("cyclePresetHotkeyConfig")).value_or(defaultCyclePresetHotkeyConfig());
  _cyclePresetHotkeyEnabled = store_.boolForKey(QStringLiteral("cyclePresetHotkeyEnabled"), false);
  _selectionReadAloudHotkeyConfig = store_.decoded<HotkeyConfig>(QStringLiteral("selectionReadAloudHotkeyConfig")).value_or(defaultSelectionReadAloudHotkeyConfig());
  _selectionReadAloudHotkeyEnabled = store_.boolForKey(QStringLiteral("selectionReadAloudHotkeyEnabled"), false);
  _modelPresets = migrateLegacyPresets(store_.decoded<QList<ModelPreset>>(QStringLiteral("modelPresets")).value_or(QList<ModelPreset>()));
  _activePresetID = store_.stringForKey(QStringLiteral("activePresetID")).value_or(QString());
  _analyticsEnabled = store_.boolForKey(QStringLiteral("analyticsEnabled"), true);
  _legacyCleanupPrompted = store_.boolForKey(QStringLiteral("legacyCleanupPrompted"), false);
  _lastMigrationCheckedVersion = store_.stringForKey(QStringLiteral("lastMigrationCheckedVersion")).value_or(QString());
  _onboardingCompleted = store_.boolForKey(QStringLiteral("onboardingCompleted"), false);
}

HotkeyConfig SettingsManager::readHotkeyWithLegacyKeys(const QString& key, const QString& legacyPrefix,
                                                       const HotkeyConfig& fallback) {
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
  store_.setEncoded(converted, key);
  return converted;
}

void SettingsManager::setShowFloatingBar(bool value) {
  assign(_showFloatingBar, value, &SettingsManager::showFloatingBarChanged);
  store_.set(QStringLiteral("showFloatingBar"), _showFloatingBar);
}

void SettingsManager::setFloatingBarScreen(const QString& value) {
  assign(_floatingBarScreen, value, &SettingsManager::floatingBarScreenChanged);
  store_.set(QStringLiteral("floatingBarScreen"), _floatingBarScreen);
}

void SettingsManager::setShowMenuBarIcon(bool value) {
  assign(_showMenuBarIcon, value, &SettingsManager::showMenuBarIconChanged);
  store_.set(QStringLiteral("showMenuBarIcon"), _showMenuBarIcon);
}

void SettingsManager::setHotkeyConfig(const HotkeyConfig& value) {
  assign(_hotkeyConfig, value, &SettingsManager::hotkeyConfigChanged);
  store_.setEncoded(_hotkeyConfig, QStringLiteral("hotkeyConfig"));
}

void SettingsManager::setToggleLLMHotkeyConfig(const HotkeyConfig& value) {
  assign(_toggleLLMHotkeyConfig, value, &SettingsManager::toggleLLMHotkeyConfigChanged);
  store_.setEncoded(_toggleLLMHotkeyConfig, QStringLiteral("toggleLLMHotkeyConfig"));
}

void SettingsManager::setToggleLLMHotkeyEnabled(bool value) {
  assign(_toggleLLMHotkeyEnabled, value, &SettingsManager::toggleLLMHotkeyEnabledChanged);
  store_.set(QStringLiteral("toggleLLMHotkeyEnabled"), _toggleLLMHotkeyEnabled);
}

void SettingsManager::setPinnedEntries(const QList<HistoryEntry>& value) {
  assign(_pinnedEntries, value, &SettingsManager::pinnedEntriesChanged);
  store_.setEncoded(_pinnedEntries, QStringLiteral("pinnedEntries"));
}

void SettingsManager::setHistoryRetentionDays(qint64 value) {
  assign(_historyRetentionDays, value, &SettingsManager::historyRetentionDaysChanged);
  store_.set(QStringLiteral("historyRetentionDays"), _historyRetentionDays);
}

void SettingsManager::setSelectedASRModelName(const QString& value) {
  assign(_selectedASRModelName, value, &SettingsManager::selectedASRModelNameChanged);
  store_.set(QStringLiteral("selectedASRModelName"), _selectedASRModelName);
}

void SettingsManager::setSelectedASRModelRepo(const QString& value) {
  assign(_selectedASRModelRepo, value, &SettingsManager::selectedASRModelRepoChanged);
  store_.set(QStringLiteral("selectedASRModelRepo"), _selectedASRModelRepo);
}

void SettingsManager::setUseOnDeviceRecognition(bool value) {
  assign(_useOnDeviceRecognition, value, &SettingsManager::useOnDeviceRecognitionChanged);
  store_.set(QStringLiteral("useOnDeviceRecognition"), _useOnDeviceRecognition);
}

void SettingsManager::setEnableReplacement(bool value) {
  assign(_enableReplacement, value, &SettingsManager::enableReplacementChanged);
  store_.set(QStringLiteral("enableReplacement"), _enableReplacement);
}

void SettingsManager::setLlmTranslateToTarget(bool value) {
  assign(_llmTranslateToTarget, value, &SettingsManager::llmTranslateToTargetChanged);
  store_.set(QStringLiteral("llmTranslateToTarget"), _llmTranslateToTarget);
}

void SettingsManager::setLlmConvertToKeigo(bool value) {
  assign(_llmConvertToKeigo, value, &SettingsManager::llmConvertToKeigoChanged);
  store_.set(QStringLiteral("llmConvertToKeigo"), _llmConvertToKeigo);
}

void SettingsManager::setLlmRemoveFillers(bool value) {
  assign(_llmRemoveFillers, value, &SettingsManager::llmRemoveFillersChanged);
  store_.set(QStringLiteral("llmRemoveFillers"), _llmRemoveFillers);
}

void SettingsManager::setLlmCompressText(bool value) {
  assign(_llmCompressText, value, &SettingsManager::llmCompressTextChanged);
  store_.set(QStringLiteral("llmCompressText"), _llmCompressText);
}

void SettingsManager::setLlmTargetLanguage(const QString& value) {
  assign(_llmTargetLanguage, value, &SettingsManager::llmTargetLanguageChanged);
  store_.set(QStringLiteral("llmTargetLanguage"), _llmTargetLanguage);
}

void SettingsManager::setLlmUseCustomPrompt(bool value) {
  assign(_llmUseCustomPrompt, value, &SettingsManager::llmUseCustomPromptChanged);
  store_.set(QStringLiteral("llmUseCustomPrompt"), _llmUseCustomPrompt);
}

void SettingsManager::setLlmCustomPrompt(const QString& value) {
  assign(_llmCustomPrompt, value, &SettingsManager::llmCustomPromptChanged);
  store_.set(QStringLiteral("llmCustomPrompt"), _llmCustomPrompt);
}

void SettingsManager::setSelectedLLMModelID(const QString& value) {
  assign(_selectedLLMModelID, value, &SettingsManager::selectedLLMModelIDChanged);
  store_.set(QStringLiteral("selectedLLMModelID"), _selectedLLMModelID);
}

void SettingsManager::setEnableStyleLearning(bool value) {
  assign(_enableStyleLearning, value, &SettingsManager::enableStyleLearningChanged);
  store_.set(QStringLiteral("enableStyleLearning"), _enableStyleLearning);
}

void SettingsManager::setEnableAppContextStyle(bool value) {
  assign(_enableAppContextStyle, value, &SettingsManager::enableAppContextStyleChanged);
  store_.set(QStringLiteral("enableAppContextStyle"), _enableAppContextStyle);
}

void SettingsManager::setEnableStreamingRefinement(bool value) {
  assign(_enableStreamingRefinement, value, &SettingsManager::enableStreamingRefinementChanged);
  store_.set(QStringLiteral("enableStreamingRefinement"), _enableStreamingRefinement);
}

void SettingsManager::setShowStreamingText(bool value) {
  assign(_showStreamingText, value, &SettingsManager::showStreamingTextChanged);
  store_.set(QStringLiteral("showStreamingText"), _showStreamingText);
}

void SettingsManager::setCopyToClipboard(bool value) {
  assign(_copyToClipboard, value, &SettingsManager::copyToClipboardChanged);
  store_.set(QStringLiteral("copyToClipboard"), _copyToClipboard);
}

void SettingsManager::setPlaySoundFeedback(bool value) {
  assign(_playSoundFeedback, value, &SettingsManager::playSoundFeedbackChanged);
  store_.set(QStringLiteral("playSoundFeedback"), _playSoundFeedback);
}

void SettingsManager::setStartSoundName(const QString& value) {
  assign(_startSoundName, value, &SettingsManager::startSoundNameChanged);
  store_.set(QStringLiteral("startSoundName"), _startSoundName);
}

void SettingsManager::setStopSoundName(const QString& value) {
  assign(_stopSoundName, value, &SettingsManager::stopSoundNameChanged);
  store_.set(QStringLiteral("stopSoundName"), _stopSoundName);
}

void SettingsManager::setHandsFreeConfig(const HotkeyConfig& value) {
  assign(_handsFreeConfig, value, &SettingsManager::handsFreeConfigChanged);
  store_.setEncoded(_handsFreeConfig, QStringLiteral("handsFreeConfig"));
}

void SettingsManager::setPasteLastHistoryHotkeyConfig(const HotkeyConfig& value) {
  assign(_pasteLastHistoryHotkeyConfig, value, &SettingsManager::pasteLastHistoryHotkeyConfigChanged);
  store_.setEncoded(_pasteLastHistoryHotkeyConfig, QStringLiteral("pasteLastHistoryHotkeyConfig"));
}

void SettingsManager::setPasteLastHistoryHotkeyEnabled(bool value) {
  assign(_pasteLastHistoryHotkeyEnabled, value, &SettingsManager::pasteLastHistoryHotkeyEnabledChanged);
  store_.set(QStringLiteral("pasteLastHistoryHotkeyEnabled"), _pasteLastHistoryHotkeyEnabled);
}

void SettingsManager::setQuickDictionaryHotkeyConfig(const HotkeyConfig& value) {
  assign(_quickDictionaryHotkeyConfig, value, &SettingsManager::quickDictionaryHotkeyConfigChanged);
  store_.setEncoded(_quickDictionaryHotkeyConfig, QStringLiteral("quickDictionaryHotkeyConfig"));
}

void SettingsManager::setQuickDictionaryHotkeyEnabled(bool value) {
  assign(_quickDictionaryHotkeyEnabled, value, &SettingsManager::quickDictionaryHotkeyEnabledChanged);
  store_.set(QStringLiteral("quickDictionaryHotkeyEnabled"), _quickDictionaryHotkeyEnabled);
}

void SettingsManager::setCyclePresetHotkeyConfig(const HotkeyConfig& value) {
  assign(_cyclePresetHotkeyConfig, value, &SettingsManager::cyclePresetHotkeyConfigChanged);
  store_.setEncoded(_cyclePresetHotkeyConfig, QStringLiteral("cyclePresetHotkeyConfig"));
}

void SettingsManager::setCyclePresetHotkeyEnabled(bool value) {
  assign(_cyclePresetHotkeyEnabled, value, &SettingsManager::cyclePresetHotkeyEnabledChanged);
  store_.set(QStringLiteral("cyclePresetHotkeyEnabled"), _cyclePresetHotkeyEnabled);
}

void SettingsManager::setSelectionReadAloudHotkeyConfig(const HotkeyConfig& value) {
  assign(_selectionReadAloudHotkeyConfig, value, &SettingsManager::selectionReadAloudHotkeyConfigChanged);
  store_.setEncoded(_selectionReadAloudHotkeyConfig, QStringLiteral("selectionReadAloudHotkeyConfig"));
}

void SettingsManager::setSelectionReadAloudHotkeyEnabled(bool value) {
  assign(_selectionReadAloudHotkeyEnabled, value, &SettingsManager::selectionReadAloudHotkeyEnabledChanged);
  store_.set(QStringLiteral("selectionReadAloudHotkeyEnabled"), _selectionReadAloudHotkeyEnabled);
}

void SettingsManager::setModelPresets(const QList<ModelPreset>& value) {
  assign(_modelPresets, value, &SettingsManager::modelPresetsChanged);
  store_.setEncoded(_modelPresets, QStringLiteral("modelPresets"));
}

void SettingsManager::setActivePresetID(const QString& value) {
  assign(_activePresetID, value, &SettingsManager::activePresetIDChanged);
  store_.set(QStringLiteral("activePresetID"), _activePresetID);
}

void SettingsManager::setOnboardingCompleted(bool value) {
  assign(_onboardingCompleted, value, &SettingsManager::onboardingCompletedChanged);
  store_.set(QStringLiteral("onboardingCompleted"), _onboardingCompleted);
}

void SettingsManager::setLegacyCleanupPrompted(bool value) {
  assign(_legacyCleanupPrompted, value, &SettingsManager::legacyCleanupPromptedChanged);
  store_.set(QStringLiteral("legacyCleanupPrompted"), _legacyCleanupPrompted);
}

void SettingsManager::setLastMigrationCheckedVersion(const QString& value) {
  assign(_lastMigrationCheckedVersion, value, &SettingsManager::lastMigrationCheckedVersionChanged);
  store_.set(QStringLiteral("lastMigrationCheckedVersion"), _lastMigrationCheckedVersion);
}

void SettingsManager::setLaunchAtLogin(bool value) {
  if (!assign(_launchAtLogin, value, &SettingsManager::launchAtLoginChanged)) return;
  store_.set(QStringLiteral("launchAtLogin"), _launchAtLogin);
  applyLaunchAtLogin(_launchAtLogin);
}

void SettingsManager::setShowDockIcon(bool value) {
  // Stored only: a Linux desktop has no per-application dock icon to switch.
  if (!assign(_showDockIcon, value, &SettingsManager::showDockIconChanged)) return;
  store_.set(QStringLiteral("showDockIcon"), _showDockIcon);
}

void SettingsManager::setUseLLMRefinement(bool value) {
  if (!assign(_useLLMRefinement, value, &SettingsManager::useLLMRefinementChanged)) return;
  store_.set(QStringLiteral("useLLMRefinement"), _useLLMRefinement);
  analytics_.logSettingsChanged(QStringLiteral("llm_refinement"),
                                _useLLMRefinement ? QStringLiteral("true") : QStringLiteral("false"));
  if (_onUseLLMRefinementChanged) _onUseLLMRefinementChanged(_useLLMRefinement);
}

void SettingsManager::setSelectedLanguage(const QString& value) {
  assign(_selectedLanguage, value, &SettingsManager::selectedLanguageChanged);
  store_.set(QStringLiteral("selectedLanguage"), _selectedLanguage);
  analytics_.logSettingsChanged(QStringLiteral("language"), _selectedLanguage);
}

void SettingsManager::setSelectedMode(const QString& value) {
  assign(_selectedMode, value, &SettingsManager::selectedModeChanged);
  store_.set(QStringLiteral("selectedMode"), _selectedMode);
  analytics_.logSettingsChanged(QStringLiteral("mode"), _selectedMode);
}

void SettingsManager::setSelectedASREngine(const QString& value) {
  assign(_selectedASREngine, value, &SettingsManager::selectedASREngineChanged);
  store_.set(QStringLiteral("selectedASREngine"), _selectedASREngine);
  analytics_.logSettingsChanged(QStringLiteral("asr_engine"), _selectedASREngine);
  if (_selectedASREngine == QStringLiteral("apple_v2") &&
      !speechAnalyzerSupportedLanguages().contains(_selectedLanguage))
    setSelectedLanguage(QStringLiteral("en"));
}

void SettingsManager::setHandsFreeMode(const QString& value) {
  assign(_handsFreeMode, value, &SettingsManager::handsFreeModeChanged);
  store_.set(QStringLiteral("handsFreeMode"), _handsFreeMode);
  analytics_.logSettingsChanged(QStringLiteral("hands_free_mode"), _handsFreeMode);
}

void SettingsManager::setAnalyticsEnabled(bool value) {
  assign(_analyticsEnabled, value, &SettingsManager::analyticsEnabledChanged);
  store_.set(QStringLiteral("analyticsEnabled"), _analyticsEnabled);
  analytics_.client().setCollectionEnabled(_analyticsEnabled);
}

void SettingsManager::setOnUseLLMRefinementChanged(RefinementCallback callback) {
  _onUseLLMRefinementChanged = std::move(callback);
  emit onUseLLMRefinementChangedChanged();
}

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
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = qEnvironmentVariable(variable);
    if (!locale.isEmpty()) break;
  }
  qsizetype end = 0;
  while (end < locale.size() && locale.at(end).isLetter()) ++end;
  const QString code = locale.left(end);
  // "C" and "POSIX" name no language.
  if (code.isEmpty() || code == QStringLiteral("C") || code == QStringLiteral("POSIX")) return QStringLiteral("en");
  return firstLaunchLanguages().contains(code) ? code : QStringLiteral("en");
}

void SettingsManager::applyFirstLaunchDefaults() {
  if (store_.contains(kHasLaunchedBefore)) return;
  setOnboardingCompleted(false);
  store_.set(kHasLaunchedBefore, true);
  setSelectedLanguage(systemDefaultLanguage());
  store_.set(QStringLiteral("selectedLanguage"), _selectedLanguage);
  store_.setEncoded(_hotkeyConfig, QStringLiteral("hotkeyConfig"));
  store_.setEncoded(_toggleLLMHotkeyConfig, QStringLiteral("toggleLLMHotkeyConfig"));
  store_.setEncoded(_handsFreeConfig, QStringLiteral("handsFreeConfig"));
  store_.setEncoded(_pasteLastHistoryHotkeyConfig, QStringLiteral("pasteLastHistoryHotkeyConfig"));
  store_.setEncoded(_quickDictionaryHotkeyConfig, QStringLiteral("quickDictionaryHotkeyConfig"));
  store_.setEncoded(_cyclePresetHotkeyConfig, QStringLiteral("cyclePresetHotkeyConfig"));
  store_.setEncoded(_selectionReadAloudHotkeyConfig, QStringLiteral("selectionReadAloudHotkeyConfig"));
}

void SettingsManager::migrateLegacyASREngine() {
  if (_selectedASREngine != kLegacyEngine) return;
  setSelectedASREngine(platformEngineIdentifier());
  setSelectedASRModelName(QString());
  setSelectedASRModelRepo(QString());
}

void SettingsManager::migrateLegacyTargetLanguage() {
  if (_llmTargetLanguage == QStringLiteral("zh")) setLlmTargetLanguage(QStringLiteral("zh-Hans"));
}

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
  const auto found = std::find_if(pinned.begin(), pinned.end(), [&](const HistoryEntry& e) { return e.pinKey() == key; });
  if (found != pinned.end())
    pinned.erase(found);
  else
    pinned.append(entry);
  setPinnedEntries(pinned);
}

}  // namespace parlwise
