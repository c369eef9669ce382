/*
 * Probes the microphone, synthetic input and global key reading, on X11 or on bare devices, then
 * stores the three results in AppState and logs them. The probes are plain functions in
 * PermissionProbes, so other probes can be passed in; the microphone probe runs on the calling
 * thread and the other two on a worker. Once startObservingActivation is called, each activation
 * of the application rechecks all three. If keys are readable, it then reinstalls hotkeys when
 * there is no running detector.
 */
#include "app/permissions/PermissionService.h"

#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QAudioDevice>
#include <QMediaDevices>

#include "app/hotkeys/HotkeyManager.h"
#include "foundation/AnalyticsService.h"
#include "foundation/async/Worker.h"
#include "platform/keyevents/EvdevKeyEventSource.h"
#include "platform/keyevents/X11KeyEventSource.h"

// After Qt: Xlib defines macros that clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parlwise {

// These names are what the analytics event records; an out-of-range value reads as "unknown".
QString permissionStatusName(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::unknown: return QStringLiteral("unknown");
    case PermissionStatus::granted: return QStringLiteral("granted");
    case PermissionStatus::denied: return QStringLiteral("denied");
  }
  return QStringLiteral("unknown");
}

namespace {

bool displayHasXTest() {
  // Opens its own connection to the display named by DISPLAY and closes it after the query; when
  // no display can be opened, the result is false.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(dpy, &event, &error, &major, &minor);
  XCloseDisplay(dpy);
  return ok;
}

bool anyInputDeviceReadable() {
  // QDir::System is needed because device nodes are not regular files. The first readable event
  // device is enough.
  for (const QString& name : QDir(QStringLiteral("/dev/input")).entryList({QStringLiteral("event*")}, QDir::System))
    if (::access(QStringLiteral("/dev/input/%1").arg(name).toLocal8Bit().constData(), R_OK) == 0) return true;
  return false;
}

}  // namespace

PermissionProbes PermissionProbes::system() {
  PermissionProbes p;
  p.microphone = [] {
    // Granted as soon as any capture device is listed; nothing asks the user.
    return QMediaDevices::audioInputs().isEmpty() ? PermissionStatus::denied : PermissionStatus::granted;
  };
  p.accessibility = [] {
    // Any session with DISPLAY set takes the X11 path and needs XTest there; /dev/uinput is
    // checked only when DISPLAY is unset.
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) return displayHasXTest();
    return ::access("/dev/uinput", W_OK) == 0;
  };
  p.inputMonitoring = [] {
    // Constructs a temporary key source and asks whether it is running; without DISPLAY, one
    // readable /dev/input event device is enough.
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) return keyevents::X11KeyEventSource().isRunning();
    return anyInputDeviceReadable();
  };
  return p;
}

PermissionService::PermissionService(AppState& appState, PermissionProbes probes, AnalyticsService* analytics,
                                     QObject* parent)
    : QObject(parent), appState_(appState), probes_(std::move(probes)), analytics_(analytics) {}

// Drops the activation connection, so no activation reaches a service being destroyed.
PermissionService::~PermissionService() { disconnect(activationObserver_); }

QCoro::Task<std::array<PermissionStatus, 3>> PermissionService::currentStatuses() {
  // A missing microphone probe gives unknown, while a missing accessibility or input probe below
  // counts as denied.
  const PermissionStatus mic = probes_.microphone ? probes_.microphone() : PermissionStatus::unknown;
  // Copies of the functions go to the worker, so it never touches this object's members.
  auto accessibility = probes_.accessibility;
  auto input = probes_.inputMonitoring;
  // The display and device probes may block; neither prompts the user.
  const auto [ax, im] = co_await runOnWorker([accessibility, input] {
    return std::pair{accessibility && accessibility(), input && input()};
  });
  co_return std::array{mic, ax ? PermissionStatus::granted : PermissionStatus::denied,
                       im ? PermissionStatus::granted : PermissionStatus::denied};
}

QCoro::Task<> PermissionService::checkAll() {
  QPointer<PermissionService> self(this);
  const auto statuses = co_await currentStatuses();
  // The service can be destroyed while the probes run; the QPointer catches that before AppState
  // is touched.
  if (!self) co_return;
  appState_.setMicPermission(statuses[0]);
  appState_.setAccessibilityPermission(statuses[1]);
  appState_.setInputMonitoringPermission(statuses[2]);
  // A null analytics pointer falls back to the shared instance.
  AnalyticsService& analytics = analytics_ ? *analytics_ : AnalyticsService::shared();
  analytics.logPermissionStatus(permissionStatusName(statuses[0]), permissionStatusName(statuses[1]),
                                permissionStatusName(statuses[2]));
}

bool PermissionService::anyPermissionMissing() const {
  // unknown counts as missing, so this stays true until checkAll() has stored granted for all
  // three.
  return appState_.micPermission() != PermissionStatus::granted ||
         appState_.accessibilityPermission() != PermissionStatus::granted ||
         appState_.inputMonitoringPermission() != PermissionStatus::granted;
}

void PermissionService::startObservingActivation(std::function<void()> onReinstallHotkeys,
                                                 std::function<std::shared_ptr<HotkeyManager>()> currentHotkeyManager) {
  onReinstallHotkeys_ = std::move(onReinstallHotkeys);
  currentHotkeyManager_ = std::move(currentHotkeyManager);
  // Repeated calls replace the connection instead of adding a second one.
  disconnect(activationObserver_);
  activationObserver_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    // The returned task is not awaited; each activation starts its own check.
    if (s == Qt::ApplicationActive) handleActivation();
  });
}

QCoro::Task<> PermissionService::handleActivation() {
  QPointer<PermissionService> self(this);
  co_await checkAll();
  // There is nothing to reinstall while keys still can't be read; the next activation tries again.
  if (!self || appState_.inputMonitoringPermission() != PermissionStatus::granted) co_return;
  const auto manager = currentHotkeyManager_ ? currentHotkeyManager_() : nullptr;
  // Reinstalls when there is no manager, when it has no detector, or when its detector isn't
  // running; a running detector is left alone.
  if (!manager || !manager->detector() || !manager->detector()->isRunning()) {
    if (onReinstallHotkeys_) onReinstallHotkeys_();
  }
}

QString PermissionService::howToGrant(Permission permission) {
  switch (permission) {
    case Permission::microphone:
      return tr("Connect a microphone and make sure the sound server (PipeWire or PulseAudio) offers it as an input.");
    case Permission::accessibility:
      return tr("On X11 the X server needs the XTest extension; on Wayland, /dev/uinput must be writable "
                "(add your user to the group \"input\" and log in again).");
    case Permission::inputMonitoring:
      return tr("On Wayland, add your user to the group \"input\" (sudo usermod -aG input $USER) and log in again.");
  }
  return {};
}

}  // namespace parlwise
