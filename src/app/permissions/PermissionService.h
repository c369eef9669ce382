#pragma once
// The three capabilities the application needs, probed on this system: the microphone
// (a capture source exists), "Accessibility" (synthetic paste can be posted) and
// "Input Monitoring" (global keys can be read). Checked at start-up and whenever the
// application becomes active; hotkeys are reinstalled once keys can be read again.
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <array>
#include <functional>
#include <memory>

#include "app/state/AppState.h"

namespace parlwise {

class AnalyticsService;
class HotkeyManager;

struct PermissionProbes {
  std::function<PermissionStatus()> microphone;
  std::function<bool()> accessibility;
  std::function<bool()> inputMonitoring;
  // The probes of this desktop: X11 (XTest, the display) or devices (uinput, /dev/input).
  static PermissionProbes system();
};

class PermissionService : public QObject {
  Q_OBJECT
 public:
  enum class Permission { microphone, accessibility, inputMonitoring };

  explicit PermissionService(AppState& appState, PermissionProbes probes = PermissionProbes::system(),
                             AnalyticsService* analytics = nullptr, QObject* parent = nullptr);
  ~PermissionService() override;

  // Microphone, Accessibility, Input Monitoring.
  QCoro::Task<std::array<PermissionStatus, 3>> currentStatuses();
  QCoro::Task<> checkAll();
  bool anyPermissionMissing() const;
  void startObservingActivation(std::function<void()> onReinstallHotkeys,
                                std::function<std::shared_ptr<HotkeyManager>()> currentHotkeyManager);
  // What the user can do to grant a permission here, for the settings to show.
  static QString howToGrant(Permission permission);

  // One activation of the application, as the platform reports it.
  QCoro::Task<> handleActivation();

 private:
  AppState& appState_;
  PermissionProbes probes_;
  AnalyticsService* analytics_;
  QMetaObject::Connection activationObserver_;
  std::function<void()> onReinstallHotkeys_;
  std::function<std::shared_ptr<HotkeyManager>()> currentHotkeyManager_;
};

QString permissionStatusName(PermissionStatus status);

}  // namespace parlwise
