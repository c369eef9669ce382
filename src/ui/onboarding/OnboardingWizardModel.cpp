/*
 * Drives the three onboarding steps and the speech-model load behind the AI mode. goTo() deletes
 * the current step model and builds the next one, so each step object lives only while it is
 * shown. next(), back(), done() and continueWithoutFormatting() move between steps; leaving a step
 * forward reports its time to analytics. Leaving the permissions step starts prepareModels(),
 * whose coroutine loads balance mode's speech model and, unless cancelled, writes balance mode's
 * settings. Choosing plain text instead cancels that load and writes the plain settings.
 */
#include "ui/onboarding/OnboardingWizardModel.h"

#include <QMetaMethod>

#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "asr/TranscriptionEngine.h"
#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "foundation/Modes.h"
#include "ui/models/ModelsSettingsModel.h"
#include "ui/onboarding/BasicSettingsStepModel.h"
#include "ui/onboarding/PermissionsStepModel.h"
#include "ui/onboarding/TestRecordingModel.h"

PARLWISE_DEFINE_LOG(lcOnboarding, "Onboarding")

namespace parlwise::ui {

// These are the names analytics receives; basicSettings is sent as "settings".
QString analyticsStepName(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::permissions: return QStringLiteral("permissions");
    case OnboardingStep::basicSettings: return QStringLiteral("settings");
    case OnboardingStep::testRecording: return QStringLiteral("test_recording");
  }
  return {};
}

OnboardingWizardModel::OnboardingWizardModel(OnboardingServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), stepStartTime_(services_.clock.now()) {
  // A change of active engine alters both asrReady and canProceed, so both signals are emitted.
  connect(&services_.asr, &ASRBenchmarkService::activeEngineChanged, this, [this] {
    emit asrStatusChanged();
    emit canProceedChanged();
  });
  connect(&services_.appState, &AppState::llmLoadErrorChanged, this, &OnboardingWizardModel::asrStatusChanged);
  // The engine's progress reaches the step while it downloads and loads.
  if (auto* engine = dynamic_cast<QObject*>(services_.asr.engine(ASREngine::qwen)))
    for (const char* signal : {"progressChanged()", "progressMessageChanged()"})
      if (const int index = engine->metaObject()->indexOfSignal(signal); index >= 0)
        connect(engine, engine->metaObject()->method(index), this,
                metaObject()->method(metaObject()->indexOfSignal("asrStatusChanged()")));
  // The first step is built here, so step() has an object from construction on.
  goTo(OnboardingStep::permissions, true);
}

OnboardingWizardModel::~OnboardingWizardModel() {
  // Cancelling first keeps a load that finishes later from writing settings. The step is deleted
  // by hand because it is created without a parent.
  cancelLoad();
  delete step_.data();
}

QString OnboardingWizardModel::speechModelID() { return modeSpeechModelID(AppMode::balance); }

double OnboardingWizardModel::asrProgress() const {
  const TranscriptionEngine* engine = services_.asr.engine(ASREngine::qwen);
  // Reports 0 while the qwen engine does not exist.
  return engine ? engine->progress() : 0.0;
}

QString OnboardingWizardModel::asrProgressMessage() const {
  const TranscriptionEngine* engine = services_.asr.engine(ASREngine::qwen);
  return engine ? engine->progressMessage() : QString();
}

QString OnboardingWizardModel::formattingError() const {
  // Empty unless the AI mode is on and refinement is enabled in settings; then it is AppState's
  // load error, or empty when there is none.
  if (!useAIMode_ || !services_.settings.useLLMRefinement()) return {};
  return services_.appState.llmLoadError().value_or(QString());
}

bool OnboardingWizardModel::asrReady() const { return services_.asr.activeEngine().has_value(); }

bool OnboardingWizardModel::canProceed() const {
  switch (currentStep_) {
    case OnboardingStep::permissions: return mic_ && accessibility_ && inputMonitoring_;
    case OnboardingStep::basicSettings:
      // In plain-text mode the step can be left at once. In AI mode it can be left only once the
      // engine is ready or the load has failed, so that next() can show the failure alert. While
      // the load runs without an error, the step cannot be left.
      return !useAIMode_ || asrReady() || !asrError_.isEmpty();
    case OnboardingStep::testRecording: return true;
  }
  return false;
}

void OnboardingWizardModel::setPermissions(bool mic, bool accessibility, bool inputMonitoring) {
  // Unchanged flags emit nothing, so repeated identical status reads cause no signal traffic.
  if (mic == mic_ && accessibility == accessibility_ && inputMonitoring == inputMonitoring_) return;
  mic_ = mic;
  accessibility_ = accessibility;
  inputMonitoring_ = inputMonitoring;
  emit canProceedChanged();
}

void OnboardingWizardModel::setUseAIMode(bool on) {
  if (on == useAIMode_) return;
  useAIMode_ = on;
  emit canProceedChanged();
  emit asrStatusChanged();
}

void OnboardingWizardModel::goTo(OnboardingStep target, bool forward) {
  isForward_ = forward;
  currentStep_ = target;
  // Each step is built anew when it is entered; what the old one held ends with it.
  delete step_.data();
  switch (target) {
    case OnboardingStep::permissions:
      step_ = new PermissionsStepModel(*this, services_.settings, services_.permissions, services_.clock);
      break;
    case OnboardingStep::basicSettings:
      step_ = new BasicSettingsStepModel(*this, services_.settings, services_.recorderFactory);
      break;
    case OnboardingStep::testRecording:
      // The test step receives useAIMode_ as it is at this moment. Going back and switching mode
      // rebuilds the step with the new value when it is entered again.
      step_ = new TestRecordingModel(services_.settings, services_.appState.dictation(), useAIMode_);
      break;
  }
  emit stepChanged();
  emit canProceedChanged();
}

void OnboardingWizardModel::reportStep() {
  // Whole seconds since the step was entered, with the fraction dropped.
  const auto seconds = qint64(services_.clock.secondsSince(stepStartTime_));
  services_.analytics.logOnboardingStepCompleted(analyticsStepName(currentStep_), seconds);
}

void OnboardingWizardModel::next() {
  // The last step is left through done(), not next().
  if (currentStep_ == OnboardingStep::testRecording) return;
  if (!canProceed()) return;
  if (currentStep_ == OnboardingStep::permissions) {
    // The load starts when the permissions step is left, so it runs while the user is on the
    // settings step.
    prepareModels();
    if (onRequestToggleLLMSetup) onRequestToggleLLMSetup();
  } else {
    // In AI mode a failed load stops here and raises the alert. The user then chooses
    // continueWithoutFormatting or dismisses the alert.
    if (useAIMode_ && !asrError_.isEmpty()) {
      showASRFailureAlert_ = true;
      emit alertChanged();
      return;
    }
    if (!useAIMode_) {
      // A load still running is cancelled before the plain settings are written, so its finish
      // cannot overwrite them.
      cancelLoad();
      writePlainTextSettings();
    }
    if (onRequestHotkeySetup) onRequestHotkeySetup();
  }
  reportStep();
  // Steps are numbered 0, 1, 2, so +1 is the next step. reportStep runs before goTo, so it still
  // logs the step being left.
  goTo(OnboardingStep(int(currentStep_) + 1), true);
  stepStartTime_ = services_.clock.now();
}

void OnboardingWizardModel::back() {
  if (currentStep_ == OnboardingStep::permissions) return;
  goTo(OnboardingStep(int(currentStep_) - 1), false);
}

void OnboardingWizardModel::done() {
  if (currentStep_ != OnboardingStep::testRecording) return;
  reportStep();
  services_.analytics.logOnboardingCompleted(useAIMode_, services_.settings.selectedLanguage());
  // The completed flag is stored before onComplete, whose handler closes the window.
  services_.settings.setOnboardingCompleted(true);
  if (onComplete) onComplete();
}

void OnboardingWizardModel::writePlainTextSettings() {
  SettingsManager& s = services_.settings;
  s.setSelectedMode(QStringLiteral("plainText"));
  s.setSelectedASREngine(QString());
  s.setSelectedASRModelName(QString());
  s.setUseLLMRefinement(false);
}

// The same exit as next() from the settings step in plain mode, but reached from the failure
// alert, where canProceed is not checked.
void OnboardingWizardModel::continueWithoutFormatting() {
  showASRFailureAlert_ = false;
  emit alertChanged();
  setUseAIMode(false);
  cancelLoad();
  writePlainTextSettings();
  if (onRequestHotkeySetup) onRequestHotkeySetup();
  reportStep();
  goTo(OnboardingStep::testRecording, true);
  stepStartTime_ = services_.clock.now();
}

void OnboardingWizardModel::dismissAlert() {
  showASRFailureAlert_ = false;
  emit alertChanged();
}

void OnboardingWizardModel::cancelLoad() {
  // The flag is shared with the running coroutine; setting it tells that load not to write
  // settings. Dropping this copy keeps a later cancelLoad from reaching the same load again.
  if (loadCancelled_) *loadCancelled_ = true;
  loadCancelled_.reset();
}

void OnboardingWizardModel::prepareModels() {
  // The own Qwen3-ASR engine on every machine: the platform analyser here knows English only,
  // and the Models page's balance mode means this engine too.
  const QString modelID = speechModelID();
  // A load already running, or a model already loaded with this ID, is reused. Going back and then
  // forward again therefore does not load it a second time.
  if (asrLoading_ || loadedModelID_ == modelID) return;
  cancelLoad();
  loadCancelled_ = std::make_shared<bool>(false);
  loadSpeechModel(modelID, loadCancelled_);
}

QCoro::Task<> OnboardingWizardModel::loadSpeechModel(QString modelID, std::shared_ptr<bool> cancelled) {
  QPointer<OnboardingWizardModel> self(this);
  // Any loaded engines are unloaded before the new load begins.
  services_.asr.unloadAll();
  asrLoading_ = true;
  asrError_.clear();
  emit asrStatusChanged();
  emit canProceedChanged();
  std::optional<QString> failure;
  try {
    if (!services_.loadSpeechModel) throw std::runtime_error("The speech-recognition engines are not part of this build.");
    co_await services_.loadSpeechModel(modelID);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // If the wizard was destroyed during the await, no member may be touched, so the coroutine ends
  // here.
  if (!self) co_return;
  asrLoading_ = false;
  // A failure sets asrError_ whether or not the load was cancelled; only the success branch checks
  // the flag.
  if (failure) {
    qCCritical(lcOnboarding, "Failed to load Qwen3-ASR model %s: %s", qUtf8Printable(modelID), qUtf8Printable(*failure));
    asrError_ = *failure;
  } else if (!*cancelled) {
    // Writes balance mode's settings with the loaded model ID and the refiner model, so dictation
    // after onboarding uses balance mode.
    loadedModelID_ = modelID;
    SettingsManager& s = services_.settings;
    const ModeDefaults balance = modeDefaults(AppMode::balance);
    s.setSelectedMode(rawValue(AppMode::balance));
    s.setSelectedASREngine(balance.asrEngine);
    s.setSelectedASRModelName(modelID);
    s.setSelectedLLMModelID(refinerModelID);
    s.setUseLLMRefinement(balance.useLLMRefinement);
    services_.appState.setIsModelLoaded(true);
    qCInfo(lcOnboarding, "Qwen3-ASR model loaded in onboarding: %s", qUtf8Printable(modelID));
    qCInfo(lcOnboarding, "LLM refinement enabled with default model: %s", qUtf8Printable(refinerModelID));
  }
  emit asrStatusChanged();
  emit canProceedChanged();
}

}  // namespace parlwise::ui
