/*
 * Counts bytes under a mutex and decides on each call whether a report is due. Fraction and speed
 * are computed outside the lock, from the count taken inside it.
 */
#include "models/ProgressTracker.h"

#include <algorithm>

namespace parlwise {

using namespace std::chrono_literals;

ProgressTracker::ProgressTracker(int64_t totalBytes, const Clock& clock)
    : totalBytes_(totalBytes), clock_(clock), startTime_(clock.now()) {}

ProgressTracker::Report ProgressTracker::addBytes(int64_t n) {
  const auto now = clock_.now();
  Report report;
  int64_t completed;
  {
    std::lock_guard lock(mutex_);
    completedBytes_ += n;
    completed = completedBytes_;
    // A report is due when the total is reached, so the final report is never throttled away. It
    // is also due on the first call, and once 100 ms have passed since the last due report.
    report.due = (totalBytes_ > 0 && completed >= totalBytes_) || !lastReportedAt_ || now - *lastReportedAt_ >= 100ms;
    if (report.due) lastReportedAt_ = now;
  }
  // A total below 1 always reports a fraction of 0.
  report.fraction = totalBytes_ < 1 ? 0.0 : std::min(1.0, double(completed) / double(totalBytes_));
  const double elapsed = std::chrono::duration<double>(now - startTime_).count();
  if (elapsed > 0.5) report.speed = double(completed) / elapsed;
  return report;
}

int64_t ProgressTracker::completedBytes() const {
  std::lock_guard lock(mutex_);
  return completedBytes_;
}

}  // namespace parlwise
