#pragma once
// Watches the sound server for capture sources that come or go and for a change of the
// default source. The callback runs on the monitor's own thread.
#include <functional>
#include <memory>

namespace parlwise::pulse {

class PulseDeviceMonitor {
 public:
  explicit PulseDeviceMonitor(std::function<void()> onChange);
  ~PulseDeviceMonitor();
  PulseDeviceMonitor(const PulseDeviceMonitor&) = delete;
  PulseDeviceMonitor& operator=(const PulseDeviceMonitor&) = delete;
  // False when the server could not be reached.
  bool isWatching() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlwise::pulse
