#pragma once
// Injectable time. Every timer and sleep goes through a Clock so tests can use ManualClock
// and never wait real seconds. Callbacks always run on the thread that owns the clock
// (the main thread in the application).
#include <QDateTime>
#include <QObject>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace parlwise {

class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel();
  bool isActive() const;

 private:
  friend class Clock;
  struct State {
    bool cancelled = false;
    bool fired = false;
  };
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual QDateTime wallNow() const = 0;
  // Runs `fn` once after `delay` unless the handle is cancelled first.
  TimerHandle schedule(Duration delay, std::function<void()> fn);

  static Clock& system();

  // Seconds since an earlier reading, as the Parts express durations.
  double secondsSince(TimePoint start) const { return std::chrono::duration<double>(now() - start).count(); }

 protected:
  virtual void scheduleRaw(Duration delay, std::function<void()> fn) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  QDateTime wallNow() const override { return QDateTime::currentDateTimeUtc(); }

 protected:
  void scheduleRaw(Duration delay, std::function<void()> fn) override;
};

// A clock that moves only when told. Due timers fire in time order inside advance().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(QDateTime wallStart = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC))
      : wallStart_(std::move(wallStart)) {}
  TimePoint now() const override { return TimePoint{} + elapsed_; }
  QDateTime wallNow() const override {
    return wallStart_.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
  }
  void advance(Duration by);
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> by) {
    advance(std::chrono::duration_cast<Duration>(by));
  }
  void advanceSeconds(double s) { advance(std::chrono::duration<double>(s)); }
  size_t pendingTimers() const { return timers_.size(); }

 protected:
  void scheduleRaw(Duration delay, std::function<void()> fn) override;

 private:
  struct Pending {
    Duration due;
    uint64_t order;
    std::function<void()> fn;
  };
  Duration elapsed_{0};
  uint64_t nextOrder_ = 0;
  std::vector<Pending> timers_;
  QDateTime wallStart_;
};

// co_await sleepFor(clock, 0.4s): resumes on the clock's thread after the delay.
struct SleepAwaiter {
  Clock& clock;
  Clock::Duration delay;
  bool await_ready() const noexcept { return delay.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) { clock.schedule(delay, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

template <typename Rep, typename Period>
SleepAwaiter sleepFor(Clock& clock, std::chrono::duration<Rep, Period> d) {
  return SleepAwaiter{clock, std::chrono::duration_cast<Clock::Duration>(d)};
}

}  // namespace parlwise
