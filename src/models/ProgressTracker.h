#pragma once
// Combined progress of one repository download: bytes counted across every file (skipped files
// count by their listed size), reports throttled to one per 0.1 s plus the final one, and the
// average speed once 0.5 s have passed.
#include <cstdint>
#include <mutex>
#include <optional>

#include "foundation/async/Clock.h"

namespace parlwise {

class ProgressTracker {
 public:
  struct Report {
    std::optional<double> speed;  // bytes per second
    bool due = false;
    double fraction = 0;
  };

  ProgressTracker(int64_t totalBytes, const Clock& clock);

  Report addBytes(int64_t n);
  int64_t totalBytes() const { return totalBytes_; }
  int64_t completedBytes() const;

 private:
  const int64_t totalBytes_;
  const Clock& clock_;
  const Clock::TimePoint startTime_;
  mutable std::mutex mutex_;
  int64_t completedBytes_ = 0;
  std::optional<Clock::TimePoint> lastReportedAt_;
};

}  // namespace parlwise
