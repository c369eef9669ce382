#pragma once
// Creates every long-lived service of the shell, owns it for the life of the process and runs
// the start-up in its fixed order. Main thread only.
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "foundation/HotkeyConfig.h"
#include "foundation/Modes.h"
#include "platform/keyevents/KeyEvent.h"

namespace parlwise {

class SelectionReadAloudCoordinator;
class AppState;
class SettingsManager;
class TextInjectionService;
class TranscriptionHistoryService;
class HintPromptService;
class LLMService;
class StyleLearningService;
class MLXEngineCoordinator;
class FoundationModelService;
class PresetSwitchService;
class ASRBenchmarkService;
class AppleSpeechService;
class CrashRecoveryService;
class PermissionService;
class HotkeyManager;
class QuickFloatingPanelController;
class QuickDictionaryPanelController;
class MenuBarMenu;
class DictationStack;
class TranscriptionEngine;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* benchmarkSwitch = "--tts-bench-qwen3";

  // `keySource`: where hotkeys read keys; null opens the desktop's own. `speechEngines`: the
  // speech service's engines; none gives it the engines of this build.
  explicit AppDelegate(std::unique_ptr<keyevents::KeyEventSource> keySource = nullptr, QObject* parent = nullptr,
                       std::optional<std::map<ASREngine, std::shared_ptr<TranscriptionEngine>>> speechEngines = {});
  ~AppDelegate() override;

  // The launch sequence. An exit code when the process should end at once.
  std::optional<int> applicationDidFinishLaunching(const QStringList& arguments);
  void applicationWillTerminate();
  // Another start of the application while this one runs.
  bool applicationShouldHandleReopen();
  // Opens the quick dictionary panel with a text the desktop handed over.
  void registerToDictionary(const QString& text);
  // The page the start-up task opens the settings window at, asked for on the command line of
  // this instance; a missing permission still opens About.
  void setStartupSettingsPage(const QString& section) { startupSettingsPage_ = section; }

  QCoro::Task<> runStartupChain();
  QCoro::Task<> checkPermissionsAndStart();
  QCoro::Task<> startServices();
  QCoro::Task<> loadSelectedASRModel();
  QCoro::Task<> loadSelectedModels();
  // The settings name another speech engine or model: it replaces the loaded one.
  QCoro::Task<> selectedASRModelChanged();
  // Loads one own engine's model by identifier; throws with a user-readable `what()`.
  // Own engines load through the speech service (its loadEngine()), chosen by the registry.
  using ASRLoader = std::function<QCoro::Task<>(const QString& modelID)>;
  QCoro::Task<> loadASRModel(const QString& name, const ASRLoader& loader);
  QCoro::Task<> loadSelectedLLM();
  // Refinement switched on loads the selected language model; off unloads it.
  QCoro::Task<> refinementSwitched(bool on);
  void showOnboarding();
  void setupHotkeys();
  void setupToggleLLMHotkey();
  void setupPasteLastHistoryHotkey();
  void setupQuickDictionaryHotkey();
  void setupCyclePresetHotkey();
  void setupSelectionReadAloudHotkey();
  void showQuickDictionaryPanel(const std::optional<QString>& initialSource);
  void scanLegacyModelCaches();
  // An interrupted dictation of an earlier run becomes a history entry.
  void recoverOrphanedSession();
  void reportDamagedSettings();

  AppState& appState() const { return *appState_; }
  SettingsManager& settings() const { return *settingsManager_; }
  TranscriptionHistoryService& historyService() const { return *historyService_; }
  TextInjectionService& textInjectionService() const { return *textInjectionService_; }
  HintPromptService& hintPromptService() const { return *hintPromptService_; }
  LLMService& llmService() const { return *llmService_; }
  // The samples and profile the Learning page edits and every refinement reads.
  StyleLearningService& styleLearningService() const { return *styleLearningService_; }
  ASRBenchmarkService& asrBenchmarkService() const { return *asrBenchmarkService_; }
  // Made on first use.
  MLXEngineCoordinator& mlxCoordinator();
  // The system language model's provider ("apple-intelligence"), whether or not one is installed.
  FoundationModelService& foundationModelService();
  PresetSwitchService& presetSwitchService();
  QuickFloatingPanelController& floatingPanel() const { return *floatingPanel_; }
  QuickDictionaryPanelController* quickDictionaryPanel() const { return quickDictionaryPanel_.get(); }
  MenuBarMenu* menu() const { return menu_.get(); }
  std::shared_ptr<HotkeyManager> hotkeyManager() const { return hotkeyManager_; }
  std::shared_ptr<HotkeyManager> handsFreeHotkeyManager() const { return handsFreeHotkeyManager_; }
  std::shared_ptr<HotkeyManager> toggleLLMHotkeyManager() const { return toggleLLMHotkeyManager_; }
  std::shared_ptr<HotkeyManager> pasteLastHistoryHotkeyManager() const { return pasteLastHistoryHotkeyManager_; }
  std::shared_ptr<HotkeyManager> quickDictionaryHotkeyManager() const { return quickDictionaryHotkeyManager_; }
  std::shared_ptr<HotkeyManager> cyclePresetHotkeyManager() const { return cyclePresetHotkeyManager_; }
  keyevents::KeyEventSource& keySource() const { return *keySource_; }

  // The windows of the layer above, installed by the program's entry; without them the first
  // start goes straight on and the settings window is not offered.
  std::function<void()> presentOnboarding;
  std::function<void(const QString& section)> presentSettings;
  // The wizard's hand-offs: the dictation machinery and hotkeys for its test recording, the
  // formatting toggle, and the start-up chain once it is done.
  QCoro::Task<> setupDictationForOnboarding();
  void completeOnboarding();
  // The Debug page's re-run: onboarding not completed, the six hotkey managers stopped and
  // released, the settings window closed (the hook), then the wizard.
  void restartOnboarding();
  std::function<void()> closeSettings;
  // Builds the recording coordinator once; later calls keep the one there is.
  QCoro::Task<> ensureDictationStack();
  // True while the dictation hotkey listeners are paused for a key recording.
  void pauseDictationHotkey();

  // What the dictation hotkey drives: the recording coordinator's two entries.
  std::function<void()> startRecording;
  std::function<void()> stopRecording;

 private:
  // Stops and drops the action hotkey in `manager`, then builds it anew when it is enabled.
  void rebuildActionHotkey(std::shared_ptr<HotkeyManager>& manager, bool enabled, const HotkeyConfig& config,
                           void (AppDelegate::*action)());
  // Toasts go to the recording coordinator's overlay; before there is one they are skipped.
  void toast(const QString& text, bool showSpinner = false);
  void toggleTextFormatting();
  void pasteLastHistory();
  void quickReplacementRegistration();
  void cyclePreset();
  void readSelectionAloud();
  // The one selection read-aloud, made when its hotkey is set up or first pressed.
  void ensureSelectionReadAloud();
  QString readyStatus() const;

  std::unique_ptr<AppState> appState_;
  std::unique_ptr<SettingsManager> settingsManager_;
  std::unique_ptr<TranscriptionHistoryService> historyService_;
  std::unique_ptr<TextInjectionService> textInjectionService_;
  std::unique_ptr<HintPromptService> hintPromptService_;
  std::unique_ptr<LLMService> llmService_;
  std::unique_ptr<StyleLearningService> styleLearningService_;
  std::unique_ptr<ASRBenchmarkService> asrBenchmarkService_;
  std::unique_ptr<AppleSpeechService> appleSpeechService_;
  std::unique_ptr<CrashRecoveryService> crashRecoveryService_;
  std::unique_ptr<MLXEngineCoordinator> mlxCoordinator_;
  std::unique_ptr<FoundationModelService> foundationModelService_;
  std::unique_ptr<PresetSwitchService> presetSwitchService_;
  std::unique_ptr<PermissionService> permissionService_;
  std::unique_ptr<keyevents::KeyEventSource> keySource_;
  std::unique_ptr<QuickFloatingPanelController> floatingPanel_;
  std::unique_ptr<QuickDictionaryPanelController> quickDictionaryPanel_;
  std::unique_ptr<MenuBarMenu> menu_;
  std::unique_ptr<DictationStack> dictation_;
  std::shared_ptr<HotkeyManager> hotkeyManager_, handsFreeHotkeyManager_, toggleLLMHotkeyManager_,
      pasteLastHistoryHotkeyManager_, quickDictionaryHotkeyManager_, cyclePresetHotkeyManager_,
      selectionReadAloudHotkeyManager_;
  std::unique_ptr<SelectionReadAloudCoordinator> selectionReadAloud_;
  std::optional<QDateTime> sessionStartTime_;
  QString hotkeyFailure_;
  QString startupSettingsPage_ = QStringLiteral("General");
};

}  // namespace parlwise
