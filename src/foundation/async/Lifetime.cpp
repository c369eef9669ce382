/*
 * Lets a coroutine suspend until a callback wakes it, and throw CancellationError if its Lifetime
 * was destroyed first. Each Wake shares a WakeState with the Lifetime's weak list. The callbacks
 * from now() and later() hold weak references only, so they do nothing once the Wake is gone. The
 * woken flag makes the first wake win.
 */
#include "foundation/async/Lifetime.h"

#include <QCoreApplication>

#include <algorithm>

namespace parlwise {

namespace detail {

struct WakeState : std::enable_shared_from_this<WakeState> {
  explicit WakeState(CancellationToken owner) : owner(std::move(owner)) {}
  CancellationToken owner;
  std::coroutine_handle<> handle;
  bool woken = false;
  bool abandoned = false;

  // A wake-up queued before the owner went, run after, still finds it gone.
  void wake() {
    if (woken) return;
    woken = true;
    abandoned = owner.isCancelled();
    if (!handle) return;
    const auto keep = shared_from_this();  // the resumed frame may drop the last other owner
    std::exchange(handle, {}).resume();
  }
};

namespace {

void wakeFromEventLoop(const std::shared_ptr<WakeState>& state) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  // The queued lambda holds a strong reference, which keeps the state alive until the event loop
  // runs it. Resuming there keeps the coroutine out of its canceller's stack.
  QMetaObject::invokeMethod(app, [state] { state->wake(); }, Qt::QueuedConnection);
}

}  // namespace
}  // namespace detail

Lifetime::~Lifetime() {
  token_.cancel();
  // The token is cancelled first, so each wake queued here marks its state abandoned, and the
  // coroutine resumes only to throw.
  for (const auto& weak : pending_) {
    if (auto state = weak.lock(); state && !state->woken) detail::wakeFromEventLoop(state);
  }
}

void Lifetime::track(const std::shared_ptr<detail::WakeState>& state) {
  // Dropped or woken entries are pruned on each call, so the list holds only waits still pending
  // plus the new one.
  std::erase_if(pending_, [](const auto& weak) {
    const auto s = weak.lock();
    return !s || s->woken;
  });
  pending_.push_back(state);
}

Wake::Wake(Lifetime& lifetime) : state_(std::make_shared<detail::WakeState>(lifetime.token())) { lifetime.track(state_); }

std::function<void()> Wake::now() const {
  return [weak = std::weak_ptr(state_)] {
    if (auto s = weak.lock()) s->wake();
  };
}

std::function<void()> Wake::later() const {
  return [weak = std::weak_ptr(state_)] {
    if (auto s = weak.lock(); s && !s->woken) detail::wakeFromEventLoop(s);
  };
}

bool Wake::await_ready() const noexcept { return state_->woken; }

void Wake::await_suspend(std::coroutine_handle<> handle) { state_->handle = handle; }

void Wake::await_resume() const {
  if (state_->abandoned) throw CancellationError();
}

BoundSleep::BoundSleep(Clock& clock, Clock::Duration delay, Lifetime& lifetime, CancellationToken early)
    : clock_(clock), delay_(delay), early_(std::move(early)), wake_(lifetime) {}

void BoundSleep::await_suspend(std::coroutine_handle<> handle) {
  wake_.await_suspend(handle);
  timer_ = clock_.schedule(delay_, wake_.now());
  early_.onCancel(wake_.later());
}

void BoundSleep::await_resume() {
  // Cancels the timer when the early token did the waking, so no timer stays pending.
  timer_.cancel();
  wake_.await_resume();
}

}  // namespace parlwise
