#pragma once
// What a service that frees an idle model needs: a timer that frees it a while after the last
// use unless the user is active, and the one background reload that brings it back when the
// user becomes active, with the generation that marks a reload stale. Main thread only. The
// log lines carry the service's tag ("[LLM-IDLE]").
#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"

namespace parlwise {

class IdleUnloadTimer {
 public:
  using Category = const QLoggingCategory& (*)();
  IdleUnloadTimer(Clock& clock, std::chrono::seconds delay, Category category, QString tag);
  ~IdleUnloadTimer();

  // (Re)arms the timer; skipped while the user is active. `onIdle` runs on the main thread.
  void schedule(std::function<void()> onIdle);
  void cancel(const QString& reason);
  bool isPending() const { return pending_.has_value(); }
  // The timer fired: it is no longer pending.
  void fired() { pending_.reset(); }

  bool userActive() const { return userActive_; }
  void setUserActive(bool active) { userActive_ = active; }

 private:
  Clock& clock_;
  std::chrono::seconds delay_;
  Category category_;
  QString tag_;
  std::optional<TimerHandle> pending_;
  bool userActive_ = false;
};

// The reload in flight, awaited by whoever needs the model, and the generation counter.
class BackgroundReloads {
 public:
  struct Reload {
    CancellationToken cancellation;
    bool finished = false;
    std::exception_ptr failure;
    std::vector<std::coroutine_handle<>> waiters;
    void finish(std::exception_ptr failure);
  };
  // Holds the reload while awaited; named, never a temporary inside co_await.
  struct Awaiter {
    std::shared_ptr<Reload> reload;
    bool await_ready() const noexcept { return reload->finished; }
    void await_suspend(std::coroutine_handle<> h) { reload->waiters.push_back(h); }
    void await_resume() const {
      if (reload->failure) std::rethrow_exception(reload->failure);
    }
  };

  BackgroundReloads(IdleUnloadTimer::Category category, QString tag);
  ~BackgroundReloads();

  int64_t generation() const { return generation_; }
  bool inFlight() const { return current_ != nullptr; }
  std::optional<int64_t> inFlightGeneration() const { return currentGeneration_; }
  // Registers a new reload for the current generation.
  std::shared_ptr<Reload> begin();
  // Bumps the generation and cancels the reload in flight.
  void invalidate(const QString& reason);
  // Forgets the reload of `generation` when it is still the one in flight.
  void clear(int64_t generation);
  Awaiter awaitCurrent() const { return Awaiter{current_}; }

 private:
  IdleUnloadTimer::Category category_;
  QString tag_;
  std::shared_ptr<Reload> current_;
  std::optional<int64_t> currentGeneration_;
  int64_t generation_ = 0;
};

}  // namespace parlwise
