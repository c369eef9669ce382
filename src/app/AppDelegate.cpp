/*
 * Builds the application's services in the constructor and, on launch, either hands the whole run
 * to the speech-synthesis measurement or sets up the menu, analytics and language and then goes
 * through onboarding or the start-up chain. The chain runs as coroutines: permissions, then
 * startServices, which builds the dictation stack, installs the hotkeys, applies migrations and
 * clean-up, recovers interrupted dictations and loads the selected models. Every coroutine keeps a
 * QPointer to the delegate and stops after an await if the delegate is gone. All hotkey managers
 * share one key source and are stopped and replaced on each rebuild. Toasts go through the
 * floating panel and are shown only once the dictation stack exists.
 */
#include "app/AppDelegate.h"
#include "tts/TTSBenchmarkCLI.h"

#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/selection/SelectionReadAloudCoordinator.h"
#include "readaloud/selection/SelectionSource.h"
#include "readaloud/service/TTSReadAloudService.h"

#include "app/DictationStack.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/VADService.h"
#include "foundation/SpeechAnalyzerSupport.h"

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include "app/dictionary/QuickDictionaryPanelController.h"
#include "app/hotkeys/HotkeyManager.h"
#include "app/hotkeys/KeyDisplayName.h"
#include "app/menu/MenuBarMenu.h"
#include "app/overlay/QuickFloatingPanelController.h"
#include "app/permissions/PermissionService.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/TranscriptionEngine.h"
#include "audio/AppleSpeechService.h"
#include "dictation/CrashRecoveryService.h"
#include "dictation/HintPromptService.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "models/ModelCacheScanner.h"
#include "models/ModelMigrationService.h"
#include "refinement/FoundationModelService.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "refinement/style/StyleLearningService.h"
#include "platform/keyevents/OpenKeyEventSource.h"

PARLWISE_DEFINE_LOG(lcAppDelegate, "AppDelegate")

namespace parlwise {
namespace {

// The load time is milliseconds from `started` to now, both in UTC, divided by 1000.0: a load
// begun 2500 ms ago reports 2.5. Speech-model loads pass 0 for memory; language-model loads pass
// their measured growth.
void logModelLoadCompleted(const QString& type, const QString& modelID, const QDateTime& started, int memoryMB) {
  AnalyticsService::shared().logEvent(
      QStringLiteral("model_load_completed"),
      {{QStringLiteral("model_type"), type},
       {QStringLiteral("model_id"), modelID},
       {QStringLiteral("load_time_sec"), started.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0},
       {QStringLiteral("memory_mb"), memoryMB}});
}

}  // namespace

// The comma expression in settingsManager_'s initializer runs the key-name install and the
// speech-analyzer flag before SettingsManager is constructed. Given engines replace the standard
// set, and a null key source is replaced by the platform's own.
AppDelegate::AppDelegate(std::unique_ptr<keyevents::KeyEventSource> keySource, QObject* parent,
                         std::optional<std::map<ASREngine, std::shared_ptr<TranscriptionEngine>>> speechEngines)
    : QObject(parent),
      appState_(std::make_unique<AppState>()),
      // The layout's key names come first: the settings convert old-format hotkeys when they
      // are created, and a name missing then would be stored for good as "Key(<code>)".
      settingsManager_((installLayoutKeyNames(), setSpeechAnalyzerAvailable(AppleSpeechAnalyzerService::isAvailableOnThisSystem()),
                        std::make_unique<SettingsManager>())),
      historyService_(std::make_unique<TranscriptionHistoryService>()),
      textInjectionService_(std::make_unique<TextInjectionService>()),
      hintPromptService_(std::make_unique<HintPromptService>(AnalyticsService::shared())),
      llmService_(std::make_unique<LLMService>()),
      styleLearningService_(
          std::make_unique<StyleLearningService>(StyleEmbeddingService::fromLanguageModel(*llmService_))),
      asrBenchmarkService_(std::make_unique<ASRBenchmarkService>(
          speechEngines ? std::move(*speechEngines) : ASRBenchmarkService::standardEngines())),
      appleSpeechService_(std::make_unique<AppleSpeechService>()),
      crashRecoveryService_(std::make_unique<CrashRecoveryService>()),
      keySource_(keySource ? std::move(keySource) : keyevents::openKeyEventSource()) {
  // The overlay and the toasts exist from the start so the hotkey actions can speak up
  // before a recording coordinator is made.
  floatingPanel_ = std::make_unique<QuickFloatingPanelController>(*settingsManager_, *appState_);
  // A dictation that is pasted but not kept must not go unnoticed.
  connect(historyService_.get(), &TranscriptionHistoryService::appendFailed, this, [this](const QString& reason) {
    // toast() drops the text while dictation_ is null, so a failed append before the dictation
    // stack exists is not shown.
    toast(tr("The dictation could not be saved to the history: %1").arg(reason));
  });
}

// All seven managers are stopped here, including the selection read-aloud one.
AppDelegate::~AppDelegate() {
  for (auto* m : {&hotkeyManager_, &handsFreeHotkeyManager_, &toggleLLMHotkeyManager_, &pasteLastHistoryHotkeyManager_,
                  &quickDictionaryHotkeyManager_, &cyclePresetHotkeyManager_, &selectionReadAloudHotkeyManager_})
    if (*m) (*m)->stop();
}

// A value is returned only for the measurement run, as its exit code; std::nullopt means the
// application keeps running.
std::optional<int> AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
  if (arguments.contains(QLatin1String(benchmarkSwitch))) {
    // The measurement replaces the whole start: no windows, hotkeys or models of the application.
    return TTSBenchmarkCLI::runToCompletion(arguments);
  }
  // No translocation on Linux: the package manager installs the application in place.
  // No process-activity hold either: the event loop keeps serving the key source in the background.
  QPointer<AppDelegate> self(this);
  // Makes one callback per settings section. The section pointer is stored in the callback, so it
  // must outlive it; both callers pass string literals.
  auto openSettingsAt = [self](const char* section) {
    return [self, section] {
      // presentSettings may be unset when no settings window is installed; the callback then does
      // nothing.
      if (self && self->presentSettings) self->presentSettings(QString::fromLatin1(section));
    };
  };
  menu_ = std::make_unique<MenuBarMenu>(*appState_, *settingsManager_, openSettingsAt("General"),
                                        openSettingsAt("Feedback"));
  // Analytics stay enabled when the stored flag has never been written.
  AnalyticsClient::shared().configure(AnalyticsClient::standardFilePath(),
                                      UserDefaultsStore::shared().boolForKey(QStringLiteral("analyticsEnabled"), true));
  // Set once here; the connection below keeps it in step with later changes.
  appState_->setSelectedLanguage(settingsManager_->selectedLanguage());
  // A language chosen in the wizard or the settings is the one the next dictation uses.
  connect(settingsManager_.get(), &SettingsManager::selectedLanguageChanged, appState_.get(), [self] {
    if (self) self->appState_->setSelectedLanguage(self->settingsManager_->selectedLanguage());
  });
  // Until onboarding is done, the start-up chain waits for completeOnboarding or the fallback in
  // showOnboarding.
  if (!settingsManager_->onboardingCompleted()) {
    showOnboarding();
    return std::nullopt;
  }
  // The returned task is neither kept nor awaited here; its own QPointer checks handle the
  // delegate going away.
  runStartupChain();
  return std::nullopt;
}

// With a wizard installed, the wizard decides when the chain runs, through completeOnboarding.
void AppDelegate::showOnboarding() {
  if (presentOnboarding) {
    presentOnboarding();
    return;
  }
  // Without the wizard (an embedding that installs no windows) the least hand-off is to
  // install the hotkeys at once and then complete, which runs the start-up chain.
  qCInfo(lcAppDelegate) << "Onboarding window not available; continuing with the current settings";
  // The hotkeys are installed before the dictation stack, so until ensureDictationStack sets
  // startRecording a key press does nothing.
  setupHotkeys();
  QPointer<AppDelegate> self(this);
  // The chain starts on the next event-loop turn, after this call returns; the QPointer covers a
  // delegate destroyed in between.
  QTimer::singleShot(0, this, [self] {
    if (self) self->runStartupChain();
  });
}

// Stops and drops six managers; the selection read-aloud manager is not in the list and stays as
// it was.
void AppDelegate::restartOnboarding() {
  settingsManager_->setOnboardingCompleted(false);
  for (std::shared_ptr<HotkeyManager>* manager :
       {&hotkeyManager_, &handsFreeHotkeyManager_, &toggleLLMHotkeyManager_, &pasteLastHistoryHotkeyManager_,
        &quickDictionaryHotkeyManager_, &cyclePresetHotkeyManager_}) {
    if (*manager) (*manager)->stop();
    manager->reset();
  }
  if (closeSettings) closeSettings();
  showOnboarding();
}

// The start-up chain is the permission check, which goes on into startServices.
QCoro::Task<> AppDelegate::runStartupChain() { co_await checkPermissionsAndStart(); }

// The task is not awaited; completion returns while the permission check runs.
void AppDelegate::completeOnboarding() { runStartupChain(); }

// Builds the stack and hotkeys so the wizard can try a dictation before the start-up chain runs.
QCoro::Task<> AppDelegate::setupDictationForOnboarding() {
  QPointer<AppDelegate> self(this);
  co_await ensureDictationStack();
  // ensureDictationStack can suspend while the voice-activity model loads.
  if (!self) co_return;
  setupHotkeys();
  co_await loadSelectedModels();
}

// The language model loads beside the speech model; the task ends when both are done.
QCoro::Task<> AppDelegate::loadSelectedModels() {
  // The language-model task is made before the speech model is awaited and is awaited only
  // afterwards; it is held in an optional because refinement may be off.
  std::optional<QCoro::Task<>> languageModel;
  if (settingsManager_->useLLMRefinement()) languageModel.emplace(loadSelectedLLM());
  co_await loadSelectedASRModel();
  // loadSelectedLLM catches its own load failures, so awaiting it here rethrows nothing from the
  // load itself.
  if (languageModel) {
    QCoro::Task<> pending = std::move(*languageModel);
    co_await std::move(pending);
  }
}

// Only the main dictation hotkey stops; the others keep listening, and setupHotkeys makes a new
// main manager.
void AppDelegate::pauseDictationHotkey() {
  if (hotkeyManager_) hotkeyManager_->stop();
}

// Idempotent: a built stack is kept, so both the onboarding path and startServices may call this.
QCoro::Task<> AppDelegate::ensureDictationStack() {
  if (dictation_) co_return;
  QPointer<AppDelegate> self(this);
  std::shared_ptr<VADService> vad;
  try {
    // A load failure leaves vad null, and the stack is still built without voice activity
    // detection.
    vad = co_await VADService::load(0.75f);
  } catch (const std::exception& e) {
    qCWarning(lcAppDelegate) << "Voice-activity model unavailable, dictating without it:" << log::redact(QString::fromUtf8(e.what()));
  }
  // A second caller may have built it while the model loaded.
  if (!self || dictation_) co_return;
  // The services are passed by reference, so the delegate's own members must outlive the stack;
  // foundationModelService() is created here on first use.
  dictation_ = std::make_unique<DictationStack>(
      DictationStack::Services{*appState_, *settingsManager_, *floatingPanel_, *textInjectionService_,
                               *crashRecoveryService_, *historyService_, *hintPromptService_, *llmService_, *asrBenchmarkService_,
                               *appleSpeechService_, styleLearningService_.get(), &foundationModelService()},
      std::move(vad));
  // The hotkey drives the coordinator unless the embedder has put its own entries in place.
  if (!startRecording) startRecording = [this] { dictation_->coordinator().startRecording(); };
  // These entries capture the raw pointer; they run only through hotkey callbacks that check the
  // QPointer first, and dictation_ is set by then.
  if (!stopRecording) stopRecording = [this] { dictation_->coordinator().stopRecording(); };
  // Prewarms the coordinator as soon as it exists, before any hotkey press.
  dictation_->coordinator().prewarm();
}

// The permission service is made once and reused if the chain runs again after a restarted
// onboarding.
QCoro::Task<> AppDelegate::checkPermissionsAndStart() {
  appState_->setStatusMessage(tr("Checking permissions..."));
  // The service is made once and kept, so checkAll runs again on the same instance each time the
  // chain starts.
  if (!permissionService_) permissionService_ = std::make_unique<PermissionService>(*appState_);
  QPointer<AppDelegate> self(this);
  // checkAll suspends; the delegate may be destroyed while it runs, hence the check below.
  co_await permissionService_->checkAll();
  if (!self) co_return;
  // The About page shows the permission states.
  if (presentSettings)
    presentSettings(permissionService_->anyPermissionMissing() ? QStringLiteral("About") : startupSettingsPage_);
  // Services start whatever the permission results are; missing ones are shown on the About page
  // instead.
  co_await startServices();
}

// Order matters: the stack before the hotkeys so key presses reach the coordinator, settings
// checks before history clean-up, and the model-change connections only after the first load.
QCoro::Task<> AppDelegate::startServices() {
  QPointer<AppDelegate> self(this);
  // The returned task of refinementSwitched is not awaited; the guarded callback starts it and
  // returns.
  settingsManager_->setOnUseLLMRefinementChanged([self](bool on) {
    if (self) self->refinementSwitched(on);
  });
  co_await ensureDictationStack();
  if (!self) co_return;
  setupHotkeys();
  MigrationCapabilities capabilities;
  capabilities.systemLanguageModelAvailable = foundationModelService().isAvailable();
  // The notice is kept in the application state for the interface to show; a nullopt means nothing
  // was migrated.
  if (auto notice = ModelMigrationService::runIfNeeded(*settingsManager_, capabilities)) {
    appState_->setPendingMigrationNotice(notice);
    qCInfo(lcAppDelegate) << "Model migration applied:" << notice->description();
  }
  // Runs before the settings-load check, so legacy caches are reported even when the settings are
  // damaged.
  scanLegacyModelCaches();
  if (settingsManager_->store().loadFailed()) {
    // The retention in force is the default, not the user's: cleaning up could delete history they keep.
    qCCritical(lcAppDelegate) << "Settings did not load; history clean-up skipped";
    // dictation_ exists at this point, so the damaged-settings toast is shown.
    reportDamagedSettings();
  } else {
    // The current retention days and the pinned entries go to the clean-up together.
    historyService_->cleanUp(settingsManager_->historyRetentionDays(), settingsManager_->pinnedEntries());
  }
  // Runs after the stack exists so the recovery toasts are shown.
  recoverOrphanedSession();
  auto& analytics = AnalyticsService::shared();
  analytics.logAppSessionStart(analytics.settleInstallDate());
  // applicationWillTerminate measures the session from here; a run that never reaches this line
  // reports 0 seconds.
  sessionStartTime_ = QDateTime::currentDateTimeUtc();
  analytics.setUserProperties(settingsManager_->selectedASREngine(), settingsManager_->useLLMRefinement(),
                              settingsManager_->selectedMode(), int(hintPromptService_->replacements().size()),
                              settingsManager_->selectedLanguage());
  // Each reactivation reinstalls the hotkeys; the getter hands back nullptr once the delegate is
  // gone.
  permissionService_->startObservingActivation([self] { if (self) self->setupHotkeys(); },
                                               [self] { return self ? self->hotkeyManager_ : nullptr; });
  // Marked initialized before the models load, so the interface does not wait on a slow model.
  appState_->setIsInitialized(true);
  // Changes made while this first load runs are not seen by the connections below, which are made
  // only after it.
  co_await loadSelectedModels();
  if (!self) co_return;
  // A speech model chosen in the settings from now on is the one the next dictation uses.
  for (auto signal : {&SettingsManager::selectedASREngineChanged, &SettingsManager::selectedASRModelNameChanged})
    connect(settingsManager_.get(), signal, this, [self] {
      // Queued, so the reload starts on a later event-loop turn rather than inside the settings
      // setter.
      if (self) self->selectedASRModelChanged();
    }, Qt::QueuedConnection);
}

// Stored IDs are migrated first and the new ID written back, so later starts read it already
// migrated.
QCoro::Task<> AppDelegate::loadSelectedLLM() {
  const QString stored = settingsManager_->selectedLLMModelID();
  const QString modelID = LLMService::migrateModelID(stored);
  if (modelID != stored) settingsManager_->setSelectedLLMModelID(modelID);
  // Nothing loads when the system model is available, the ID is empty, or that same model is
  // already loaded; the earlier error is cleared in each case.
  const bool systemModel = modelID == QLatin1String(kSystemLanguageModelID);
  // The system language model needs no loading here.
  if ((systemModel && foundationModelService().isAvailable()) || modelID.isEmpty() ||
      llmService_->loadedModelID() == modelID) {
    appState_->setLlmLoadError(std::nullopt);
    co_return;
  }
  QPointer<AppDelegate> self(this);
  const QDateTime started = QDateTime::currentDateTimeUtc();
  std::optional<QString> failure;
  // An unavailable system model is reported with its reason and never handed to the loader.
  if (systemModel) {
    // Absent, it says why rather than trying a load that cannot succeed.
    failure = foundationModelService().unavailableReason();
  } else {
    try {
      // An exception from the load becomes the failure text instead of leaving the coroutine.
      co_await llmService_->loadModel(modelID, true);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
  }
  // Checked after both branches, since the load may have outlived the delegate.
  if (!self) co_return;
  if (failure) {
    // Written to stdout and flushed as well as stored, so the failure appears even without the
    // interface.
    std::printf("[Parlwise] Failed to auto-load LLM model %s: %s\n", qUtf8Printable(modelID), qUtf8Printable(*failure));
    std::fflush(stdout);
    appState_->setLlmLoadError(failure);
    co_return;
  }
  appState_->setLlmLoadError(std::nullopt);
  // Growth is after minus before; a drop is reported as 0 and fractions are cut off, so 812.7
  // becomes 812.
  const float growth = llmService_->memoryAfterLoad() - llmService_->memoryBeforeLoad();
  logModelLoadCompleted(QStringLiteral("llm"), modelID, started, std::max(0, int(growth)));
}

// Turning refinement on reloads through the same path as start-up, with its early returns; turning
// it off unloads at once.
QCoro::Task<> AppDelegate::refinementSwitched(bool on) {
  if (on) {
    co_await loadSelectedLLM();
  } else {
    llmService_->unloadModel(true);
  }
}

// Created on first use and kept for the delegate's life.
MLXEngineCoordinator& AppDelegate::mlxCoordinator() {
  if (!mlxCoordinator_) mlxCoordinator_ = std::make_unique<MLXEngineCoordinator>(*llmService_, *asrBenchmarkService_);
  return *mlxCoordinator_;
}

// Created on first use; several start-up steps call this, so the first of them creates it.
FoundationModelService& AppDelegate::foundationModelService() {
  if (!foundationModelService_) foundationModelService_ = std::make_unique<FoundationModelService>();
  return *foundationModelService_;
}

// Creating this also creates the engine coordinator it needs.
PresetSwitchService& AppDelegate::presetSwitchService() {
  if (!presetSwitchService_)
    presetSwitchService_ = std::make_unique<PresetSwitchService>(*settingsManager_, *asrBenchmarkService_, *llmService_,
                                                                 *appState_, mlxCoordinator());
  return *presetSwitchService_;
}

// An empty path means no copy was put aside; otherwise only the file name is shown, not the full
// path.
void AppDelegate::reportDamagedSettings() {
  const QString aside = settingsManager_->store().damagedFilePath();
  toast(aside.isEmpty() ? tr("Your settings could not be read; the defaults are in use")
                        : tr("Your settings could not be read and were reset; the old file was kept as %1")
                              .arg(QFileInfo(aside).fileName()));
}

// Each pending journal ends one of three ways: empty text deletes it, a failed append keeps it, a
// successful append deletes it and toasts.
void AppDelegate::recoverOrphanedSession() {
  // A dictation still being finished when the next one began has a journal of its own.
  for (const auto& journal : crashRecoveryService_->loadPendingJournals()) {
    const RecoverySession& session = journal.session;
    if (session.rawText.isEmpty()) {
      // A journal without text has nothing to recover and would otherwise be read again on every
      // start.
      QFile::remove(journal.filePath);
      continue;
    }
    // Kept for the next start when the history cannot take it now.
    if (!historyService_->append(session.rawText, session.language, session.startedAt, true, std::nullopt)) continue;
    QFile::remove(journal.filePath);
    toast(tr("An interrupted dictation was recovered into the history"));
    // Any stage other than transcribing is logged as recording.
    qCInfo(lcAppDelegate, "Recovered orphaned session from %s, stage: %s",
           qPrintable(QLocale().toString(session.startedAt.toLocalTime(), QLocale::ShortFormat)),
           session.stage == RecoveryStage::transcribing ? "transcribing" : "recording");
  }
}

// An engine ID not in the registry is taken as the system speech service: nothing is loaded and
// only authorization is requested.
QCoro::Task<> AppDelegate::loadSelectedASRModel() {
  const QString engine = settingsManager_->selectedASREngine();
  QString name = settingsManager_->selectedASRModelName();
  // The Core ML engine is an own engine like the others: loaded here, not left for the
  // models page, so a dictation right after start-up has a model.
  const EngineRow* row = EngineRegistry::rowForEngineID(engine);
  if (!row) {
    // The system service counts as loaded before authorization is known; the status message
    // carries the answer.
    appState_->setIsModelLoaded(true);
    QPointer<AppDelegate> self(this);
    const auto status = co_await AppleSpeechService::requestAuthorization();
    if (!self) co_return;
    appState_->setStatusMessage(status == SpeechRecognizerAuthorizationStatus::authorized
                                    ? readyStatus()
                                    : tr("Speech recognition permission denied"));
    co_return;
  }
  // An empty stored name falls back to the engine's default model; loadASRModel saves the name on
  // success.
  if (name.isEmpty()) name = row->defaultModelID;
  const ASREngine which = row->engine;
  ASRBenchmarkService& service = *asrBenchmarkService_;
  // The loader is a temporary that lives to the end of this full expression, which spans the whole
  // awaited loadASRModel; it holds the service by reference and the engine by value.
  co_await loadASRModel(name, [&service, which](const QString& id) { return service.loadEngine(which, id); });
}

// A change that leaves the active engine with the wanted model loaded is ignored, with an empty
// name meaning the default model.
QCoro::Task<> AppDelegate::selectedASRModelChanged() {
  const EngineRow* row = EngineRegistry::rowForEngineID(settingsManager_->selectedASREngine());
  const std::optional<ASREngine> active = asrBenchmarkService_->activeEngine();
  if (row && active == row->engine) {
    const TranscriptionEngine* engine = asrBenchmarkService_->engine(row->engine);
    const QString wanted = settingsManager_->selectedASRModelName();
    if (engine && engine->loadedModelID() == (wanted.isEmpty() ? row->defaultModelID : wanted)) co_return;
  }
  // Choosing the system service unloads the three engines named here before the reload.
  if (!row) {
    asrBenchmarkService_->unloadQwen();
    asrBenchmarkService_->unloadCohere();
    asrBenchmarkService_->unloadQwenCoreML();
  }
  // loadASRModel loads only while isModelLoaded is false, so it is cleared first or the new choice
  // would be skipped.
  appState_->setIsModelLoaded(false);
  co_await loadSelectedASRModel();
}

QCoro::Task<> AppDelegate::loadASRModel(const QString& name, const ASRLoader& loader) {
  // A model already marked loaded with a non-empty name is left as it is, with no status change.
  if (!appState_->isModelLoaded() && !name.isEmpty()) {
    appState_->setStatusMessage(tr("Loading AI model..."));
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QPointer<AppDelegate> self(this);
    std::optional<QString> failure;
    bool superseded = false;
    try {
      co_await loader(name);
    } catch (const ASRBenchmarkError& e) {
      // A superseded load is also recorded as a failure, but the check below returns before it is
      // shown.
      superseded = e.code() == ASRBenchmarkError::Code::loadSuperseded;
      failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    // A newer choice took over: whoever made it reports its outcome.
    if (!self || superseded) co_return;
    // The failure is kept in the application state with the model name, besides the status
    // message.
    if (failure) {
      appState_->setStatusMessage(tr("Model load failed: %1").arg(*failure));
      appState_->setSpeechModelLoadFailure(SpeechModelLoadFailure{name, *failure});
      co_return;
    }
    appState_->setSpeechModelLoadFailure(std::nullopt);
    // Saving the name turns a default chosen by loadSelectedASRModel into the stored choice.
    settingsManager_->setSelectedASRModelName(name);
    appState_->setIsModelLoaded(true);
    appState_->setStatusMessage(readyStatus());
    logModelLoadCompleted(QStringLiteral("asr"), name, started, 0);
  } else if (name.isEmpty()) {
    appState_->setStatusMessage(tr("No ASR model selected"));
  }
}

// Shown on every successful model load, so a hotkey failure is not overwritten by the ready
// status.
QString AppDelegate::readyStatus() const {
  // Without hotkeys the application is not ready to dictate: the reason stays in view.
  return hotkeyFailure_.isEmpty() ? tr("Ready") : hotkeyFailure_;
}

void AppDelegate::scanLegacyModelCaches() {
  // Once the user has been asked, caches are never scanned again.
  if (settingsManager_->legacyCleanupPrompted()) return;
  QList<ModelCacheScanner::GGUFModelFile> ggufModels;
  // Every catalog model's repository and file name is passed so its cache is known to the scan.
  for (const LlamaCppModelInfo& m : LlamaCppCatalog::catalog()) ggufModels.append({m.hfRepoID, m.ggufFilename});
  QList<ModelCacheScanner::OrphanEntry> all = ModelCacheScanner::scanOrphanedLLMCaches(ggufModels);
  all += ModelCacheScanner::scanOrphanedQwenASRCaches();
  all += ModelCacheScanner::scanOrphanedCohereASRCaches();
  // With no orphans, the application state is left untouched and nothing is offered.
  if (all.isEmpty()) return;
  QVector<LegacyCacheModel> models;
  for (const auto& e : all) models.append({e.id, e.size});
  appState_->setLegacyCacheModels(models);
  appState_->setLegacyCacheEntries(all);
  appState_->setLegacyCacheFound(true);
}

// Rebuilds every hotkey manager; safe to call again, since each manager is stopped before it is
// replaced.
void AppDelegate::setupHotkeys() {
  if (hotkeyManager_) hotkeyManager_->stop();
  if (handsFreeHotkeyManager_) handsFreeHotkeyManager_->stop();
  handsFreeHotkeyManager_.reset();
  // "doubleTap" makes the main key handle hands-free by double tap; "separateKey" adds a second
  // manager on its own key; any other mode adds neither.
  const QString mode = settingsManager_->handsFreeMode();
  QPointer<AppDelegate> self(this);
  auto wire = [self](HotkeyManager& m) {
    // Until ensureDictationStack sets startRecording, a press is ignored.
    m.onHotkeyDown = [self] { if (self && self->startRecording) self->startRecording(); };
    m.onHotkeyUp = [self] {
      if (!self) return;
      // Hands-free is cleared before stopping, so the state is off by the time the recording
      // stops.
      if (self->appState_->isHandsFree()) self->appState_->setIsHandsFree(false);
      if (self->stopRecording) self->stopRecording();
    };
    m.onHandsFreeChanged = [self](bool on) { if (self) self->appState_->setIsHandsFree(on); };
  };
  // Assigning releases this object's hold on the previous manager, which was stopped above.
  hotkeyManager_ = std::make_shared<HotkeyManager>(settingsManager_->hotkeyConfig(), mode == QLatin1String("doubleTap"),
                                                   false, keySource_.get());
  wire(*hotkeyManager_);
  // Cleared before start, so a later success brings back the ready status instead of an old error.
  hotkeyFailure_.clear();
  // On failure the key source's own reason, if any, is added after the message, and input
  // monitoring is marked denied.
  if (!hotkeyManager_->start()) {
    hotkeyFailure_ = tr("Failed to start hotkey listener. Check Input Monitoring permission.");
    if (!keySource_->unavailableReason().isEmpty()) hotkeyFailure_ += QLatin1Char(' ') + keySource_->unavailableReason();
    appState_->setStatusMessage(hotkeyFailure_);
    appState_->setInputMonitoringPermission(PermissionStatus::denied);
  }
  if (mode == QLatin1String("separateKey")) {
    handsFreeHotkeyManager_ =
        std::make_shared<HotkeyManager>(settingsManager_->handsFreeConfig(), false, true, keySource_.get());
    wire(*handsFreeHotkeyManager_);
    // The hands-free manager's start result is not checked; only the main key sets hotkeyFailure_.
    handsFreeHotkeyManager_->start();
  }
  // The action hotkeys are rebuilt on every call as well, each from its own settings.
  setupToggleLLMHotkey();
  setupPasteLastHistoryHotkey();
  setupQuickDictionaryHotkey();
  setupCyclePresetHotkey();
  setupSelectionReadAloudHotkey();
}

// A disabled action leaves the manager null; an enabled one gets a fresh manager whose key-down
// calls the given member function.
void AppDelegate::rebuildActionHotkey(std::shared_ptr<HotkeyManager>& manager, bool enabled, const HotkeyConfig& config,
                                      void (AppDelegate::*action)()) {
  if (manager) manager->stop();
  manager.reset();
  if (!enabled) return;
  manager = std::make_shared<HotkeyManager>(config, false, false, keySource_.get());
  QPointer<AppDelegate> self(this);
  manager->onHotkeyDown = [self, action] {
    if (self) (self->*action)();
  };
  // Action hotkeys act on press only, so release does nothing.
  manager->onHotkeyUp = [] {};
  // The start result is not checked for action hotkeys.
  manager->start();
}

void AppDelegate::setupToggleLLMHotkey() {
  rebuildActionHotkey(toggleLLMHotkeyManager_, settingsManager_->toggleLLMHotkeyEnabled(),
                      settingsManager_->toggleLLMHotkeyConfig(), &AppDelegate::toggleTextFormatting);
}

void AppDelegate::setupPasteLastHistoryHotkey() {
  rebuildActionHotkey(pasteLastHistoryHotkeyManager_, settingsManager_->pasteLastHistoryHotkeyEnabled(),
                      settingsManager_->pasteLastHistoryHotkeyConfig(), &AppDelegate::pasteLastHistory);
}

void AppDelegate::setupQuickDictionaryHotkey() {
  rebuildActionHotkey(quickDictionaryHotkeyManager_, settingsManager_->quickDictionaryHotkeyEnabled(),
                      settingsManager_->quickDictionaryHotkeyConfig(), &AppDelegate::quickReplacementRegistration);
}

void AppDelegate::setupCyclePresetHotkey() {
  // Presets must exist as well as the setting, so an empty preset list leaves the key unbound.
  rebuildActionHotkey(cyclePresetHotkeyManager_,
                      settingsManager_->cyclePresetHotkeyEnabled() && !settingsManager_->modelPresets().isEmpty(),
                      settingsManager_->cyclePresetHotkeyConfig(), &AppDelegate::cyclePreset);
}

void AppDelegate::setupSelectionReadAloudHotkey() {
  rebuildActionHotkey(selectionReadAloudHotkeyManager_, settingsManager_->selectionReadAloudHotkeyEnabled(),
                      settingsManager_->selectionReadAloudHotkeyConfig(), &AppDelegate::readSelectionAloud);
  // The coordinator is made as soon as the key is enabled, not on the first press.
  if (settingsManager_->selectionReadAloudHotkeyEnabled()) ensureSelectionReadAloud();
}

void AppDelegate::ensureSelectionReadAloud() {
  // Created once and kept; later calls reuse it.
  if (!selectionReadAloud_) {
    selectionReadAloud_ = std::make_unique<SelectionReadAloudCoordinator>(
        appState_->dictation(), TTSReadAloudService::shared(), TTSPlayback::shared(), SelectionSource::system());
    selectionReadAloud_->onToastRequest = [this](const QString& text, bool spinner) { toast(text, spinner); };
    selectionReadAloud_->onToastDismiss = [this] {
      // Matches toast(): without the dictation stack nothing was shown, so nothing is dismissed.
      if (dictation_) floatingPanel_->dismissToast();
    };
  }
}

void AppDelegate::readSelectionAloud() {
  ensureSelectionReadAloud();
  selectionReadAloud_->readSelectionAloud();
}

void AppDelegate::toast(const QString& text, bool showSpinner) {
  // Before the dictation stack exists the text is dropped, not queued.
  if (dictation_) floatingPanel_->showToast(text, showSpinner);
}

void AppDelegate::toggleTextFormatting() {
  settingsManager_->setUseLLMRefinement(!settingsManager_->useLLMRefinement());
  // Reads the setting back after writing it, so the message shows the stored state.
  toast(settingsManager_->useLLMRefinement() ? tr("Text Formatting: ON") : tr("Text Formatting: OFF"));
}

namespace {

// The text is taken by value so the coroutine owns it across its suspension; a failure is only
// logged, not toasted.
QCoro::Task<> pasteDetached(TextInjectionService& injection, QString text) {
  try {
    co_await injection.inject(std::move(text), false);
  } catch (const std::exception& e) {
    qCWarning(lcAppDelegate) << "Pasting the last history entry failed:" << log::redact(QString::fromUtf8(e.what()));
  }
}

}  // namespace

void AppDelegate::pasteLastHistory() {
  // Only the newest entry is fetched.
  const auto entries = historyService_->recentEntries(1);
  if (entries.isEmpty()) {
    toast(tr("No history"));
    return;
  }
  // The key callback must not wait: the paste runs in a task of its own on the next turn.
  QPointer<AppDelegate> self(this);
  // The text is copied into the callback, so a history change before the next turn does not alter
  // it; the task of pasteDetached is not kept.
  QTimer::singleShot(0, this, [self, text = entries.first().text] {
    if (self) pasteDetached(*self->textInjectionService_, text);
  });
}

void AppDelegate::cyclePreset() {
  auto& presets = presetSwitchService();
  // A nullopt means there was nothing to switch to, and no toast is shown.
  const auto preset = presets.cycleToNextPreset();
  if (!preset) return;
  const QString text = tr("Preset: %1").arg(preset->name);
  toast(text);
  // Rapid presses each write the settings; only the last one's models get loaded.
  ModelPreset target = *preset;
  // The migrated ID goes into the copy that is applied; the preset as stored is not changed here.
  target.llmModelID = LLMService::migrateModelID(target.llmModelID);
  QPointer<AppDelegate> self(this);
  // Applies 500 ms after the last press: three presses 200 ms apart apply only the third preset,
  // 500 ms after it.
  presets.scheduleDebouncedApply(
      target, std::chrono::milliseconds(500),
      [self, text] {
        // Shown with a spinner while the preset's models load.
        if (self) self->toast(text, true);
      },
      [self, text](std::optional<QString> message) {
        // The completion message, when given, replaces the preset name.
        if (self) self->toast(message.value_or(text));
      });
}

void AppDelegate::quickReplacementRegistration() {
  // The selection of X11 is there without a synthetic copy; without one, the clipboard's text.
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Without a selection buffer this is empty, so the clipboard below is used.
  QString text = clipboard->supportsSelection() ? clipboard->text(QClipboard::Selection) : QString();
  if (text.isEmpty()) text = clipboard->text(QClipboard::Clipboard);
  // Empty text opens the panel with no source filled in.
  showQuickDictionaryPanel(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
}

void AppDelegate::showQuickDictionaryPanel(const std::optional<QString>& initialSource) {
  // The panel is made once and reused for every later opening.
  if (!quickDictionaryPanel_) quickDictionaryPanel_ = std::make_unique<QuickDictionaryPanelController>();
  QPointer<AppDelegate> self(this);
  quickDictionaryPanel_->show(initialSource.value_or(QString()), [self](const QString& source, const QString& target) {
    // The panel may outlive the delegate, so the callback checks it first.
    if (!self) return;
    try {
      self->hintPromptService_->addReplacement(source, target);
    } catch (const ReplacementDictionaryError& e) {
      // The dictionary file could not hold this pair: say so rather than confirm it.
      self->toast(e.description());
      // Only ReplacementDictionaryError is caught here; no confirmation is shown for that pair.
      return;
    }
    self->toast(tr("Registered: %1 → %2").arg(source, target));
  });
}

// Empty text opens nothing, unlike the hotkey path, which opens an empty panel.
void AppDelegate::registerToDictionary(const QString& text) {
  if (!text.isEmpty()) showQuickDictionaryPanel(text);
}

bool AppDelegate::applicationShouldHandleReopen() {
  // Always reports the reopen as handled, even with no settings window installed.
  if (presentSettings) presentSettings(QStringLiteral("General"));
  return true;
}

void AppDelegate::applicationWillTerminate() {
  // Zero when startServices never ran, as when the application quits during onboarding.
  const double seconds = sessionStartTime_ ? sessionStartTime_->msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0 : 0;
  AnalyticsService::shared().logSessionEnd(seconds, 0, false);
}

}  // namespace parlwise
