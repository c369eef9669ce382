#include "ui/common/PermissionChecks.h"

#include "app/permissions/PermissionService.h"
#include "foundation/LoginItem.h"
#include "foundation/async/Worker.h"

namespace parlwise::ui {

PermissionCheck systemPermissionCheck() {
  return []() -> QCoro::Task<PermissionState> {
    // The device list of the sound server is read on the main thread; the X and device
    // probes open connections and files, so they go to a worker.
    const PermissionProbes probes = PermissionProbes::system();
    const PermissionStatus mic = probes.microphone();
    // A named job: GCC 12 destroys a lambda temporary twice inside a co_await expression.
    auto job = [probes] { return std::pair<bool, bool>(probes.accessibility(), probes.inputMonitoring()); };
    const std::pair<bool, bool> granted = co_await runOnWorker(std::move(job));
    co_return PermissionState{mic == PermissionStatus::granted, mic == PermissionStatus::denied, granted.first,
                              granted.second};
  };
}

bool loginItemIsOn() { return loginitem::isEnabled(); }

QString microphoneInstructions() { return PermissionService::howToGrant(PermissionService::Permission::microphone); }
QString accessibilityInstructions() {
  return PermissionService::howToGrant(PermissionService::Permission::accessibility);
}
QString inputMonitoringInstructions() {
  return PermissionService::howToGrant(PermissionService::Permission::inputMonitoring);
}

}  // namespace parlwise::ui
