#pragma once
// What the permission rows show, read on this system: the capture source, synthetic paste,
// global key reading and the XDG autostart entry. The checks run off the main thread.
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

namespace parlwise::ui {

struct PermissionState {
  bool micGranted = false;
  // No capture source at all: asking again changes nothing, the user has to act.
  bool micDenied = false;
  bool accessibilityGranted = false;
  bool inputMonitoringGranted = false;
  bool operator==(const PermissionState&) const = default;
};

using PermissionCheck = std::function<QCoro::Task<PermissionState>()>;
// The probes of this desktop, on a worker.
PermissionCheck systemPermissionCheck();
// The autostart entry exists and is enabled.
bool loginItemIsOn();

// What the user does on Linux to grant each permission, shown in place of a system prompt.
QString microphoneInstructions();
QString accessibilityInstructions();
QString inputMonitoringInstructions();

}  // namespace parlwise::ui
