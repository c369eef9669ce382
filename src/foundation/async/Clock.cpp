/*
 * Builds one-shot cancellable timers on top of each clock's raw scheduling. The wrapper checks a
 * shared state before it runs, so cancelling only marks the handle, and the raw timer later fires
 * as a no-op.
 */
#include "foundation/async/Clock.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

namespace parlwise {

void TimerHandle::cancel() {
  if (state_) state_->cancelled = true;
}

bool TimerHandle::isActive() const { return state_ && !state_->cancelled && !state_->fired; }

TimerHandle Clock::schedule(Duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  scheduleRaw(delay, [state, fn = std::move(fn)] {
    if (state->cancelled || state->fired) return;
    state->fired = true;
    fn();
  });
  return TimerHandle(state);
}

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

void SystemClock::scheduleRaw(Duration delay, std::function<void()> fn) {
  // Negative delays become zero and the rest round up to whole milliseconds, so 1.2 ms waits 2 ms,
  // never less.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration{0}));
  QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), std::move(fn));
}

void ManualClock::scheduleRaw(Duration delay, std::function<void()> fn) {
  timers_.push_back({elapsed_ + std::max(delay, Duration{0}), nextOrder_++, std::move(fn)});
}

void ManualClock::advance(Duration by) {
  const Duration target = elapsed_ + by;
  for (;;) {
    // Earliest due time first; ties go in scheduling order.
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Pending& a, const Pending& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (it == timers_.end() || it->due > target) break;
    elapsed_ = std::max(elapsed_, it->due);
    // The entry is removed before the call because fn may push onto timers_. A timer it schedules
    // that falls due within the target also fires in this same advance.
    auto fn = std::move(it->fn);
    timers_.erase(it);
    fn();  // may schedule more timers
  }
  elapsed_ = target;
}

}  // namespace parlwise
