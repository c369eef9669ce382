/*
 * A settings object whose constructor binds a defaults store and an analytics service by
 * reference. Its Q_PROPERTY table exposes each field through a getter, a setter and a change
 * signal with no argument, so widgets and QML can bind to it. The private assign template stores a
 * value unconditionally, emits the given signal only when the value differs, and reports which of
 * the two happened. Next to the properties sit preset and pinning helpers, the start-up steps, and
 * static hotkey defaults that the member initialisers call before any instance exists.
 * useLLMRefinement also reaches the one callback held here.
 */
#pragma once
// Every user setting, one observable property each, kept in the user-defaults domain under
// the property's name. An assignment stores and writes at once (also an unchanged value,
// except launchAtLogin, showDockIcon and useLLMRefinement); observers hear only of real
// changes. Main thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

#include "foundation/HistoryEntry.h"
#include "foundation/HotkeyConfig.h"
#include "foundation/ModelPreset.h"

namespace parlwise {

// These are only forward-declared because the class holds them as references; code that calls into
// what store() returns needs the full UserDefaultsStore declaration.
class AnalyticsService;
class UserDefaultsStore;

// As a QObject with reference members it can be neither copied nor assigned, and moc must process
// this header for the properties and signals to exist.
class SettingsManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
  Q_PROPERTY(bool showFloatingBar READ showFloatingBar WRITE setShowFloatingBar NOTIFY showFloatingBarChanged)
  Q_PROPERTY(QString floatingBarScreen READ floatingBarScreen WRITE setFloatingBarScreen NOTIFY floatingBarScreenChanged)
  Q_PROPERTY(bool showDockIcon READ showDockIcon WRITE setShowDockIcon NOTIFY showDockIconChanged)
  Q_PROPERTY(bool showMenuBarIcon READ showMenuBarIcon WRITE setShowMenuBarIcon NOTIFY showMenuBarIconChanged)
  Q_PROPERTY(HotkeyConfig hotkeyConfig READ hotkeyConfig WRITE setHotkeyConfig NOTIFY hotkeyConfigChanged)
  Q_PROPERTY(HotkeyConfig toggleLLMHotkeyConfig READ toggleLLMHotkeyConfig WRITE setToggleLLMHotkeyConfig NOTIFY toggleLLMHotkeyConfigChanged)
  Q_PROPERTY(bool toggleLLMHotkeyEnabled READ toggleLLMHotkeyEnabled WRITE setToggleLLMHotkeyEnabled NOTIFY toggleLLMHotkeyEnabledChanged)
  Q_PROPERTY(QString selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY selectedLanguageChanged)
  Q_PROPERTY(QList<HistoryEntry> pinnedEntries READ pinnedEntries WRITE setPinnedEntries NOTIFY pinnedEntriesChanged)
  Q_PROPERTY(qint64 historyRetentionDays READ historyRetentionDays WRITE setHistoryRetentionDays NOTIFY historyRetentionDaysChanged)
  Q_PROPERTY(QString selectedMode READ selectedMode WRITE setSelectedMode NOTIFY selectedModeChanged)
  Q_PROPERTY(QString selectedASREngine READ selectedASREngine WRITE setSelectedASREngine NOTIFY selectedASREngineChanged)
  Q_PROPERTY(QString selectedASRModelName READ selectedASRModelName WRITE setSelectedASRModelName NOTIFY selectedASRModelNameChanged)
  Q_PROPERTY(QString selectedASRModelRepo READ selectedASRModelRepo WRITE setSelectedASRModelRepo NOTIFY selectedASRModelRepoChanged)
  Q_PROPERTY(bool useOnDeviceRecognition READ useOnDeviceRecognition WRITE setUseOnDeviceRecognition NOTIFY useOnDeviceRecognitionChanged)
  Q_PROPERTY(bool enableReplacement READ enableReplacement WRITE setEnableReplacement NOTIFY enableReplacementChanged)
  Q_PROPERTY(bool useLLMRefinement READ useLLMRefinement WRITE setUseLLMRefinement NOTIFY useLLMRefinementChanged)
  Q_PROPERTY(bool llmTranslateToTarget READ llmTranslateToTarget WRITE setLlmTranslateToTarget NOTIFY llmTranslateToTargetChanged)
  Q_PROPERTY(bool llmConvertToKeigo READ llmConvertToKeigo WRITE setLlmConvertToKeigo NOTIFY llmConvertToKeigoChanged)
  Q_PROPERTY(bool llmRemoveFillers READ llmRemoveFillers WRITE setLlmRemoveFillers NOTIFY llmRemoveFillersChanged)
  Q_PROPERTY(bool llmCompressText READ llmCompressText WRITE setLlmCompressText NOTIFY llmCompressTextChanged)
  Q_PROPERTY(QString llmTargetLanguage READ llmTargetLanguage WRITE setLlmTargetLanguage NOTIFY llmTargetLanguageChanged)
  Q_PROPERTY(bool llmUseCustomPrompt READ llmUseCustomPrompt WRITE setLlmUseCustomPrompt NOTIFY llmUseCustomPromptChanged)
  Q_PROPERTY(QString llmCustomPrompt READ llmCustomPrompt WRITE setLlmCustomPrompt NOTIFY llmCustomPromptChanged)
  Q_PROPERTY(QString selectedLLMModelID READ selectedLLMModelID WRITE setSelectedLLMModelID NOTIFY selectedLLMModelIDChanged)
  Q_PROPERTY(bool enableStyleLearning READ enableStyleLearning WRITE setEnableStyleLearning NOTIFY enableStyleLearningChanged)
  Q_PROPERTY(bool enableAppContextStyle READ enableAppContextStyle WRITE setEnableAppContextStyle NOTIFY enableAppContextStyleChanged)
  Q_PROPERTY(bool enableStreamingRefinement READ enableStreamingRefinement WRITE setEnableStreamingRefinement NOTIFY enableStreamingRefinementChanged)
  Q_PROPERTY(bool showStreamingText READ showStreamingText WRITE setShowStreamingText NOTIFY showStreamingTextChanged)
  Q_PROPERTY(bool copyToClipboard READ copyToClipboard WRITE setCopyToClipboard NOTIFY copyToClipboardChanged)
  Q_PROPERTY(bool playSoundFeedback READ playSoundFeedback WRITE setPlaySoundFeedback NOTIFY playSoundFeedbackChanged)
  Q_PROPERTY(QString startSoundName READ startSoundName WRITE setStartSoundName NOTIFY startSoundNameChanged)
  Q_PROPERTY(QString stopSoundName READ stopSoundName WRITE setStopSoundName NOTIFY stopSoundNameChanged)
  Q_PROPERTY(QString handsFreeMode READ handsFreeMode WRITE setHandsFreeMode NOTIFY handsFreeModeChanged)
  Q_PROPERTY(HotkeyConfig handsFreeConfig READ handsFreeConfig WRITE setHandsFreeConfig NOTIFY handsFreeConfigChanged)
  Q_PROPERTY(HotkeyConfig pasteLastHistoryHotkeyConfig READ pasteLastHistoryHotkeyConfig WRITE setPasteLastHistoryHotkeyConfig NOTIFY pasteLastHistoryHotkeyConfigChanged)
  Q_PROPERTY(bool pasteLastHistoryHotkeyEnabled READ pasteLastHistoryHotkeyEnabled WRITE setPasteLastHistoryHotkeyEnabled NOTIFY pasteLastHistoryHotkeyEnabledChanged)
  Q_PROPERTY(HotkeyConfig quickDictionaryHotkeyConfig READ quickDictionaryHotkeyConfig WRITE setQuickDictionaryHotkeyConfig NOTIFY quickDictionaryHotkeyConfigChanged)
  Q_PROPERTY(bool quickDictionaryHotkeyEnabled READ quickDictionaryHotkeyEnabled WRITE setQuickDictionaryHotkeyEnabled NOTIFY quickDictionaryHotkeyEnabledChanged)
  Q_PROPERTY(HotkeyConfig cyclePresetHotkeyConfig READ cyclePresetHotkeyConfig WRITE setCyclePresetHotkeyConfig NOTIFY cyclePresetHotkeyConfigChanged)
  Q_PROPERTY(bool cyclePresetHotkeyEnabled READ cyclePresetHotkeyEnabled WRITE setCyclePresetHotkeyEnabled NOTIFY cyclePresetHotkeyEnabledChanged)
  Q_PROPERTY(HotkeyConfig selectionReadAloudHotkeyConfig READ selectionReadAloudHotkeyConfig WRITE setSelectionReadAloudHotkeyConfig NOTIFY selectionReadAloudHotkeyConfigChanged)
  Q_PROPERTY(bool selectionReadAloudHotkeyEnabled READ selectionReadAloudHotkeyEnabled WRITE setSelectionReadAloudHotkeyEnabled NOTIFY selectionReadAloudHotkeyEnabledChanged)
  Q_PROPERTY(QList<ModelPreset> modelPresets READ modelPresets WRITE setModelPresets NOTIFY modelPresetsChanged)
  Q_PROPERTY(QString activePresetID READ activePresetID WRITE setActivePresetID NOTIFY activePresetIDChanged)
  Q_PROPERTY(bool analyticsEnabled READ analyticsEnabled WRITE setAnalyticsEnabled NOTIFY analyticsEnabledChanged)
  Q_PROPERTY(bool onboardingCompleted READ onboardingCompleted WRITE setOnboardingCompleted NOTIFY onboardingCompletedChanged)
  Q_PROPERTY(bool legacyCleanupPrompted READ legacyCleanupPrompted WRITE setLegacyCleanupPrompted NOTIFY legacyCleanupPromptedChanged)
  Q_PROPERTY(QString lastMigrationCheckedVersion READ lastMigrationCheckedVersion WRITE setLastMigrationCheckedVersion NOTIFY lastMigrationCheckedVersionChanged)

 public:
  // Reads every setting, then runs the first-launch defaults and the migrations.
  explicit SettingsManager(QObject* parent = nullptr);
  // Binds store and analytics by reference without taking ownership, so both must outlive this
  // object; C++ references cannot be reseated afterwards.
  SettingsManager(UserDefaultsStore& store, AnalyticsService& analytics, QObject* parent = nullptr);

  // A read-only view of the bound store: callers can query it, but the const return keeps writes
  // on the setters' path.
  const UserDefaultsStore& store() const { return store_; }

  // Getters hand back the cached field, not a fresh read of the store. The const references point
  // at the members themselves, so a held reference reflects later assignments and becomes invalid
  // when this object is destroyed.
  bool launchAtLogin() const { return _launchAtLogin; }
  bool showFloatingBar() const { return _showFloatingBar; }
  const QString& floatingBarScreen() const { return _floatingBarScreen; }
  bool showDockIcon() const { return _showDockIcon; }
  bool showMenuBarIcon() const { return _showMenuBarIcon; }
  const HotkeyConfig& hotkeyConfig() const { return _hotkeyConfig; }
  const HotkeyConfig& toggleLLMHotkeyConfig() const { return _toggleLLMHotkeyConfig; }
  bool toggleLLMHotkeyEnabled() const { return _toggleLLMHotkeyEnabled; }
  const QString& selectedLanguage() const { return _selectedLanguage; }
  const QList<HistoryEntry>& pinnedEntries() const { return _pinnedEntries; }
  qint64 historyRetentionDays() const { return _historyRetentionDays; }
  const QString& selectedMode() const { return _selectedMode; }
  const QString& selectedASREngine() const { return _selectedASREngine; }
  const QString& selectedASRModelName() const { return _selectedASRModelName; }
  const QString& selectedASRModelRepo() const { return _selectedASRModelRepo; }
  bool useOnDeviceRecognition() const { return _useOnDeviceRecognition; }
  bool enableReplacement() const { return _enableReplacement; }
  bool useLLMRefinement() const { return _useLLMRefinement; }
  bool llmTranslateToTarget() const { return _llmTranslateToTarget; }
  bool llmConvertToKeigo() const { return _llmConvertToKeigo; }
  bool llmRemoveFillers() const { return _llmRemoveFillers; }
  bool llmCompressText() const { return _llmCompressText; }
  const QString& llmTargetLanguage() const { return _llmTargetLanguage; }
  bool llmUseCustomPrompt() const { return _llmUseCustomPrompt; }
  const QString& llmCustomPrompt() const { return _llmCustomPrompt; }
  const QString& selectedLLMModelID() const { return _selectedLLMModelID; }
  bool enableStyleLearning() const { return _enableStyleLearning; }
  bool enableAppContextStyle() const { return _enableAppContextStyle; }
  bool enableStreamingRefinement() const { return _enableStreamingRefinement; }
  bool showStreamingText() const { return _showStreamingText; }
  bool copyToClipboard() const { return _copyToClipboard; }
  bool playSoundFeedback() const { return _playSoundFeedback; }
  const QString& startSoundName() const { return _startSoundName; }
  const QString& stopSoundName() const { return _stopSoundName; }
  const QString& handsFreeMode() const { return _handsFreeMode; }
  const HotkeyConfig& handsFreeConfig() const { return _handsFreeConfig; }
  const HotkeyConfig& pasteLastHistoryHotkeyConfig() const { return _pasteLastHistoryHotkeyConfig; }
  bool pasteLastHistoryHotkeyEnabled() const { return _pasteLastHistoryHotkeyEnabled; }
  const HotkeyConfig& quickDictionaryHotkeyConfig() const { return _quickDictionaryHotkeyConfig; }
  bool quickDictionaryHotkeyEnabled() const { return _quickDictionaryHotkeyEnabled; }
  const HotkeyConfig& cyclePresetHotkeyConfig() const { return _cyclePresetHotkeyConfig; }
  bool cyclePresetHotkeyEnabled() const { return _cyclePresetHotkeyEnabled; }
  const HotkeyConfig& selectionReadAloudHotkeyConfig() const { return _selectionReadAloudHotkeyConfig; }
  bool selectionReadAloudHotkeyEnabled() const { return _selectionReadAloudHotkeyEnabled; }
  const QList<ModelPreset>& modelPresets() const { return _modelPresets; }
  const QString& activePresetID() const { return _activePresetID; }
  bool analyticsEnabled() const { return _analyticsEnabled; }
  bool onboardingCompleted() const { return _onboardingCompleted; }
  bool legacyCleanupPrompted() const { return _legacyCleanupPrompted; }
  const QString& lastMigrationCheckedVersion() const { return _lastMigrationCheckedVersion; }

  // Each setter is the WRITE accessor of its Q_PROPERTY, so a write through the Qt property system
  // or QML lands here just as a direct call does.
  void setLaunchAtLogin(bool value);
  void setShowFloatingBar(bool value);
  void setFloatingBarScreen(const QString& value);
  void setShowDockIcon(bool value);
  void setShowMenuBarIcon(bool value);
  void setHotkeyConfig(const HotkeyConfig& value);
  void setToggleLLMHotkeyConfig(const HotkeyConfig& value);
  void setToggleLLMHotkeyEnabled(bool value);
  void setSelectedLanguage(const QString& value);
  void setPinnedEntries(const QList<HistoryEntry>& value);
  void setHistoryRetentionDays(qint64 value);
  void setSelectedMode(const QString& value);
  void setSelectedASREngine(const QString& value);
  void setSelectedASRModelName(const QString& value);
  void setSelectedASRModelRepo(const QString& value);
  void setUseOnDeviceRecognition(bool value);
  void setEnableReplacement(bool value);
  void setUseLLMRefinement(bool value);
  void setLlmTranslateToTarget(bool value);
  void setLlmConvertToKeigo(bool value);
  void setLlmRemoveFillers(bool value);
  void setLlmCompressText(bool value);
  void setLlmTargetLanguage(const QString& value);
  void setLlmUseCustomPrompt(bool value);
  void setLlmCustomPrompt(const QString& value);
  void setSelectedLLMModelID(const QString& value);
  void setEnableStyleLearning(bool value);
  void setEnableAppContextStyle(bool value);
  void setEnableStreamingRefinement(bool value);
  void setShowStreamingText(bool value);
  void setCopyToClipboard(bool value);
  void setPlaySoundFeedback(bool value);
  void setStartSoundName(const QString& value);
  void setStopSoundName(const QString& value);
  void setHandsFreeMode(const QString& value);
  void setHandsFreeConfig(const HotkeyConfig& value);
  void setPasteLastHistoryHotkeyConfig(const HotkeyConfig& value);
  void setPasteLastHistoryHotkeyEnabled(bool value);
  void setQuickDictionaryHotkeyConfig(const HotkeyConfig& value);
  void setQuickDictionaryHotkeyEnabled(bool value);
  void setCyclePresetHotkeyConfig(const HotkeyConfig& value);
  void setCyclePresetHotkeyEnabled(bool value);
  void setSelectionReadAloudHotkeyConfig(const HotkeyConfig& value);
  void setSelectionReadAloudHotkeyEnabled(bool value);
  void setModelPresets(const QList<ModelPreset>& value);
  void setActivePresetID(const QString& value);
  void setAnalyticsEnabled(bool value);
  void setOnboardingCompleted(bool value);
  void setLegacyCleanupPrompted(bool value);
  void setLastMigrationCheckedVersion(const QString& value);

  // Called with the new value whenever useLLMRefinement really changes; installed by the shell.
  using RefinementCallback = std::function<void(bool)>;
  // This may be an empty std::function until one is installed; calling an empty one throws
  // std::bad_function_call, so test it before invoking it.
  const RefinementCallback& onUseLLMRefinementChanged() const { return _onUseLLMRefinementChanged; }
  // Taken by value, so a caller can move a lambda in.
  void setOnUseLLMRefinementChanged(RefinementCallback callback);

  // Presets and pinning.
  void applyPreset(const ModelPreset& preset);
  // Const, so it builds the preset from the current fields without changing any of them or
  // emitting a signal; the caller supplies the name.
  ModelPreset makePresetFromCurrentSettings(const QString& name) const;
  void togglePinned(const HistoryEntry& entry);

  // Registers (true) or unregisters the autostart entry; a failure is printed on stdout only.
  static void applyLaunchAtLogin(bool enabled);
  // The bare language code of the current locale when the first launch offers it, else "en".
  static QString systemDefaultLanguage();
  static const QStringList& firstLaunchLanguages();
  // Static, so it cannot see the fields: the caller passes the presets in and must store the
  // returned list itself.
  static QList<ModelPreset> migrateLegacyPresets(const QList<ModelPreset>& presets);

  // Start-up steps, run once by the constructor in this order.
  void applyFirstLaunchDefaults();
  void migrateLegacyASREngine();
  void migrateLegacyTargetLanguage();

  // Static, so the member initialisers below can call them while the object is still being built;
  // each returns a HotkeyConfig by value, so later changes to a field never alter the default.
  static HotkeyConfig defaultHotkeyConfig();
  static HotkeyConfig defaultHandsFreeConfig();
  static HotkeyConfig defaultToggleLLMHotkeyConfig();
  static HotkeyConfig defaultPasteLastHistoryHotkeyConfig();
  static HotkeyConfig defaultQuickDictionaryHotkeyConfig();
  static HotkeyConfig defaultCyclePresetHotkeyConfig();
  static HotkeyConfig defaultSelectionReadAloudHotkeyConfig();

 signals:
  // Signals carry no argument; a listener reads the matching getter, which already holds the new
  // value because assign stores before it emits.
  void launchAtLoginChanged();
  void showFloatingBarChanged();
  void floatingBarScreenChanged();
  void showDockIconChanged();
  void showMenuBarIconChanged();
  void hotkeyConfigChanged();
  void toggleLLMHotkeyConfigChanged();
  void toggleLLMHotkeyEnabledChanged();
  void selectedLanguageChanged();
  void pinnedEntriesChanged();
  void historyRetentionDaysChanged();
  void selectedModeChanged();
  void selectedASREngineChanged();
  void selectedASRModelNameChanged();
  void selectedASRModelRepoChanged();
  void useOnDeviceRecognitionChanged();
  void enableReplacementChanged();
  void useLLMRefinementChanged();
  void llmTranslateToTargetChanged();
  void llmConvertToKeigoChanged();
  void llmRemoveFillersChanged();
  void llmCompressTextChanged();
  void llmTargetLanguageChanged();
  void llmUseCustomPromptChanged();
  void llmCustomPromptChanged();
  void selectedLLMModelIDChanged();
  void enableStyleLearningChanged();
  void enableAppContextStyleChanged();
  void enableStreamingRefinementChanged();
  void showStreamingTextChanged();
  void copyToClipboardChanged();
  void playSoundFeedbackChanged();
  void startSoundNameChanged();
  void stopSoundNameChanged();
  void handsFreeModeChanged();
  void handsFreeConfigChanged();
  void pasteLastHistoryHotkeyConfigChanged();
  void pasteLastHistoryHotkeyEnabledChanged();
  void quickDictionaryHotkeyConfigChanged();
  void quickDictionaryHotkeyEnabledChanged();
  void cyclePresetHotkeyConfigChanged();
  void cyclePresetHotkeyEnabledChanged();
  void selectionReadAloudHotkeyConfigChanged();
  void selectionReadAloudHotkeyEnabledChanged();
  void modelPresetsChanged();
  void activePresetIDChanged();
  void analyticsEnabledChanged();
  void onboardingCompletedChanged();
  void legacyCleanupPromptedChanged();
  void lastMigrationCheckedVersionChanged();
  void onUseLLMRefinementChangedChanged();

 private:
  void readAll();
  // Takes the fallback by const reference and returns a new HotkeyConfig, so the caller decides
  // which field receives the result.
  HotkeyConfig readHotkeyWithLegacyKeys(const QString& key, const QString& legacyPrefix,
                                        const HotkeyConfig& fallback);
  // Works for any T with operator== and copy assignment; != is never needed because the test is
  // written as the negation of ==.
  template <typename T>
  bool assign(T& field, const T& value, void (SettingsManager::*changed)()) {
    // Computed before the assignment, because afterwards the two would always compare equal. For
    // example, a bool field holding false given false yields differs == false: the field is
    // rewritten and no signal fires.
    const bool differs = !(field == value);
    // Assigned even when equal; only the signal depends on the comparison.
    field = value;
    // Emitted through a pointer to a member signal, so one template serves every property.
    // Emitting after the store means a slot that reads the getter sees the new value.
    if (differs) emit(this->*changed)();
    // Returned so a caller can act only on a real change, for instance by invoking a callback
    // after the signal.
    return differs;
  }

  // A reference, not an owner: the store is never deleted here and must stay alive as long as this
  // object.
  UserDefaultsStore& store_;
  AnalyticsService& analytics_;
  // Empty until setOnUseLLMRefinementChanged installs a function.
  RefinementCallback _onUseLLMRefinementChanged;
  // Member initialisers run in declaration order before the constructor body, so these are the
  // values in place until the constructor replaces them.
  bool _launchAtLogin = false;
  bool _showFloatingBar = true;
  QString _floatingBarScreen = QStringLiteral("auto");
  bool _showDockIcon = true;
  bool _showMenuBarIcon = true;
  // Default hotkeys come from the static factories, called once per field during construction.
  HotkeyConfig _hotkeyConfig = defaultHotkeyConfig();
  HotkeyConfig _toggleLLMHotkeyConfig = defaultToggleLLMHotkeyConfig();
  // Each of the five …HotkeyEnabled flags starts false while its configuration is already filled
  // from a default, so a key combination exists before the flag is turned on.
  bool _toggleLLMHotkeyEnabled = false;
  // Starts as "ja" whatever the locale; only later code can change it.
  QString _selectedLanguage = QStringLiteral("ja");
  // Pinned entries are kept whole as HistoryEntry values, not as identifiers.
  QList<HistoryEntry> _pinnedEntries = QList<HistoryEntry>();
  // A signed 64-bit count of days, starting at 90.
  qint64 _historyRetentionDays = 90;
  QString _selectedMode = QStringLiteral("balance");
  // The three ASR strings start empty rather than with a named default.
  QString _selectedASREngine = QString();
  QString _selectedASRModelName = QString();
  QString _selectedASRModelRepo = QString();
  bool _useOnDeviceRecognition = false;
  bool _enableReplacement = true;
  bool _useLLMRefinement = false;
  bool _llmTranslateToTarget = false;
  bool _llmConvertToKeigo = false;
  bool _llmRemoveFillers = true;
  bool _llmCompressText = false;
  QString _llmTargetLanguage = QStringLiteral("en");
  bool _llmUseCustomPrompt = false;
  QString _llmCustomPrompt = QString();
  QString _selectedLLMModelID = QString();
  bool _enableStyleLearning = false;
  bool _enableAppContextStyle = false;
  bool _enableStreamingRefinement = false;
  bool _showStreamingText = true;
  bool _copyToClipboard = true;
  bool _playSoundFeedback = true;
  QString _startSoundName = QStringLiteral("Purr");
  QString _stopSoundName = QStringLiteral("Tink");
  // Held as free text, starting as "doubleTap"; the QString type itself does not restrict it to
  // particular modes.
  QString _handsFreeMode = QStringLiteral("doubleTap");
  HotkeyConfig _handsFreeConfig = defaultHandsFreeConfig();
  HotkeyConfig _pasteLastHistoryHotkeyConfig = defaultPasteLastHistoryHotkeyConfig();
  bool _pasteLastHistoryHotkeyEnabled = false;
  HotkeyConfig _quickDictionaryHotkeyConfig = defaultQuickDictionaryHotkeyConfig();
  bool _quickDictionaryHotkeyEnabled = false;
  HotkeyConfig _cyclePresetHotkeyConfig = defaultCyclePresetHotkeyConfig();
  bool _cyclePresetHotkeyEnabled = false;
  HotkeyConfig _selectionReadAloudHotkeyConfig = defaultSelectionReadAloudHotkeyConfig();
  bool _selectionReadAloudHotkeyEnabled = false;
  QList<ModelPreset> _modelPresets = QList<ModelPreset>();
  QString _activePresetID = QString();
  // Analytics starts on; the analytics_ reference is held whatever this flag says.
  bool _analyticsEnabled = true;
  bool _onboardingCompleted = false;
  bool _legacyCleanupPrompted = false;
  QString _lastMigrationCheckedVersion = QString();
};

}  // namespace parlwise
