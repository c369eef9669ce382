#pragma once
// The first-run wizard: three steps (permissions, basic settings, a test dictation), when the
// user may go on, the speech model prepared for the chosen mode, step timing, and Done.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <qqmlintegration.h>

#include "foundation/Modes.h"
#include "foundation/async/Clock.h"
#include "ui/common/PermissionChecks.h"
#include "ui/common/RecorderSession.h"

namespace parlwise {
class SettingsManager;
class AppState;
class ASRBenchmarkService;
class AnalyticsService;
}  // namespace parlwise

namespace parlwise::ui {

enum class OnboardingStep { permissions = 0, basicSettings = 1, testRecording = 2 };
QString analyticsStepName(OnboardingStep step);

struct OnboardingServices {
  SettingsManager& settings;
  AppState& appState;
  ASRBenchmarkService& asr;
  AnalyticsService& analytics;
  // Loads the own speech engine's model; throws with a readable what() on failure.
  std::function<QCoro::Task<>(const QString& modelID)> loadSpeechModel;
  RecorderSession::Factory recorderFactory;
  PermissionCheck permissions;
  Clock& clock;
};

class OnboardingWizardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the onboarding window")
  Q_PROPERTY(int currentStep READ currentStep NOTIFY stepChanged)
  Q_PROPERTY(bool isForward READ isForward NOTIFY stepChanged)
  Q_PROPERTY(QObject* step READ step NOTIFY stepChanged)
  Q_PROPERTY(bool canProceed READ canProceed NOTIFY canProceedChanged)
  Q_PROPERTY(bool micPermissionGranted READ micPermissionGranted NOTIFY canProceedChanged)
  Q_PROPERTY(bool accessibilityPermissionGranted READ accessibilityPermissionGranted NOTIFY canProceedChanged)
  Q_PROPERTY(bool inputMonitoringPermissionGranted READ inputMonitoringPermissionGranted NOTIFY canProceedChanged)
  Q_PROPERTY(bool useAIMode READ useAIMode WRITE setUseAIMode NOTIFY canProceedChanged)
  Q_PROPERTY(bool showASRFailureAlert READ showASRFailureAlert NOTIFY alertChanged)
  Q_PROPERTY(bool asrLoading READ asrLoading NOTIFY asrStatusChanged)
  Q_PROPERTY(bool asrReady READ asrReady NOTIFY asrStatusChanged)
  Q_PROPERTY(QString asrError READ asrError NOTIFY asrStatusChanged)
  Q_PROPERTY(double asrProgress READ asrProgress NOTIFY asrStatusChanged)
  Q_PROPERTY(QString formattingError READ formattingError NOTIFY asrStatusChanged)
  Q_PROPERTY(QString asrProgressMessage READ asrProgressMessage NOTIFY asrStatusChanged)
 public:
  static inline const QString refinerModelID = modeLanguageModelID(AppMode::balance);

  explicit OnboardingWizardModel(OnboardingServices services, QObject* parent = nullptr);
  ~OnboardingWizardModel() override;

  std::function<void()> onComplete;
  std::function<void()> onRequestHotkeySetup;
  std::function<void()> onRequestToggleLLMSetup;

  int currentStep() const { return int(currentStep_); }
  bool isForward() const { return isForward_; }
  QObject* step() const { return step_; }
  bool canProceed() const;
  bool micPermissionGranted() const { return mic_; }
  bool accessibilityPermissionGranted() const { return accessibility_; }
  bool inputMonitoringPermissionGranted() const { return inputMonitoring_; }
  void setPermissions(bool mic, bool accessibility, bool inputMonitoring);
  bool useAIMode() const { return useAIMode_; }
  void setUseAIMode(bool on);
  bool showASRFailureAlert() const { return showASRFailureAlert_; }
  bool asrLoading() const { return asrLoading_; }
  bool asrReady() const;
  QString asrError() const { return asrError_; }
  // How far the speech engine's download and load have got (0…1), and what it is doing.
  double asrProgress() const;
  QString asrProgressMessage() const;
  // Why the text-formatting model the AI mode asked for could not be loaded; empty otherwise.
  QString formattingError() const;

  Q_INVOKABLE void next();
  Q_INVOKABLE void back();
  Q_INVOKABLE void done();
  Q_INVOKABLE void continueWithoutFormatting();
  Q_INVOKABLE void dismissAlert();
  Q_INVOKABLE void prepareModels();

  // A load still running ends without writing any setting.
  void cancelLoad();

  // The model the AI mode loads: balance mode's speech model.
  static QString speechModelID();

 signals:
  void stepChanged();
  void canProceedChanged();
  void alertChanged();
  void asrStatusChanged();

 private:
  void goTo(OnboardingStep target, bool forward);
  void reportStep();
  void writePlainTextSettings();
  QCoro::Task<> loadSpeechModel(QString modelID, std::shared_ptr<bool> cancelled);

  OnboardingServices services_;
  OnboardingStep currentStep_ = OnboardingStep::permissions;
  bool isForward_ = true;
  QPointer<QObject> step_;
  bool mic_ = false, accessibility_ = false, inputMonitoring_ = false;
  bool useAIMode_ = true;
  bool showASRFailureAlert_ = false;
  bool asrLoading_ = false;
  QString asrError_;
  QString loadedModelID_;
  std::shared_ptr<bool> loadCancelled_;
  Clock::TimePoint stepStartTime_;
};

}  // namespace parlwise::ui
