#pragma once
// Binds the waits of an object's coroutines to the object. Such an object holds a Lifetime and
// makes its waits from it; when the object is destroyed, every wait still pending ends from the
// event loop with CancellationError, so the coroutine unwinds without touching the object. Its
// callers check `token()` after each co_await of their own for the same reason.
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace parlwise {

namespace detail {
struct WakeState;
}

class Lifetime {
 public:
  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime();

  // Cancelled when the owner is destroyed: copy it before the first co_await.
  CancellationToken token() const { return token_; }

 private:
  friend class Wake;
  void track(const std::shared_ptr<detail::WakeState>& state);

  CancellationToken token_;
  std::vector<std::weak_ptr<detail::WakeState>> pending_;
};

// One suspension, resumed once by the first of its wake-ups. Await a named Wake: g++ 12 may
// destroy a temporary awaiter of a co_await expression twice.
class Wake {
 public:
  explicit Wake(Lifetime& lifetime);

  // Resumes the waiter inside the caller's call: for clock callbacks.
  std::function<void()> now() const;
  // Resumes the waiter from the event loop: for signals and cancellers, never inside their call.
  std::function<void()> later() const;

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> handle);
  // Throws CancellationError when the owner was destroyed first.
  void await_resume() const;

 private:
  std::shared_ptr<detail::WakeState> state_;
};

// A sleep on the clock bound to its owner; a cancelled `early` token ends it early, without
// error. Await it by name (see Wake).
class BoundSleep {
 public:
  BoundSleep(Clock& clock, Clock::Duration delay, Lifetime& lifetime, CancellationToken early = {});

  bool await_ready() const noexcept { return delay_.count() <= 0 || early_.isCancelled(); }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume();

 private:
  Clock& clock_;
  Clock::Duration delay_;
  CancellationToken early_;
  Wake wake_;
  TimerHandle timer_;
};

template <typename Rep, typename Period>
BoundSleep sleepFor(Clock& clock, std::chrono::duration<Rep, Period> delay, Lifetime& lifetime,
                    CancellationToken early = {}) {
  return BoundSleep(clock, std::chrono::duration_cast<Clock::Duration>(delay), lifetime, std::move(early));
}

}  // namespace parlwise
