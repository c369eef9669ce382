#pragma once
// The wizard's first step: microphone, launch at login, Accessibility and Input Monitoring,
// walked through one after the other, then kept in step with the system every 1.5 seconds.
// On Linux nothing can be granted from inside the application, so a request shows what the
// user has to do and the step waits until the check says it is done.
#include <QCoro/QCoroTask>
#include <QObject>
#include <qqmlintegration.h>

#include "foundation/async/Clock.h"
#include "ui/common/PermissionChecks.h"

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

class OnboardingWizardModel;

class PermissionsStepModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the wizard")
  Q_PROPERTY(bool micGranted READ micGranted NOTIFY changed)
  Q_PROPERTY(bool micDenied READ micDenied NOTIFY changed)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY changed)
  Q_PROPERTY(bool inputMonitoringGranted READ inputMonitoringGranted NOTIFY changed)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
  Q_PROPERTY(bool showLoginAlert READ showLoginAlert NOTIFY changed)
  Q_PROPERTY(bool sequentialFlowCompleted READ sequentialFlowCompleted NOTIFY changed)
  Q_PROPERTY(QString instruction READ instruction NOTIFY changed)
 public:
  PermissionsStepModel(OnboardingWizardModel& wizard, SettingsManager& settings, PermissionCheck check, Clock& clock,
                       QObject* parent = nullptr);
  ~PermissionsStepModel() override;

  bool micGranted() const;
  bool micDenied() const { return micDenied_; }
  bool accessibilityGranted() const;
  bool inputMonitoringGranted() const;
  bool launchAtLogin() const;
  bool showLoginAlert() const { return showLoginAlert_; }
  bool sequentialFlowCompleted() const { return sequentialFlowCompleted_; }
  QString instruction() const { return instruction_; }

  // The rows' buttons and the launch-at-login question.
  Q_INVOKABLE void requestMicrophone();
  Q_INVOKABLE void enableLaunchAtLogin();
  Q_INVOKABLE void skipLaunchAtLogin();
  Q_INVOKABLE void requestAccessibility();
  Q_INVOKABLE void requestInputMonitoring();

 signals:
  void changed();

 private:
  QCoro::Task<> runSequentialFlow();
  QCoro::Task<> pollStatuses();
  // One check of the three permissions; false when the step went away meanwhile.
  QCoro::Task<bool> readStatuses();
  void syncLoginItem();
  void setInstruction(const QString& text);

  OnboardingWizardModel& wizard_;
  SettingsManager& settings_;
  PermissionCheck check_;
  Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool micDenied_ = false;
  bool loginConfirmed_ = false;
  bool showLoginAlert_ = false;
  bool sequentialFlowCompleted_ = false;
  QString instruction_;
};

}  // namespace parlwise::ui
