/*
 * Every copy of a token shares one state. cancel runs each registered callback once, and onCancel
 * after cancellation runs its callback at once.
 */
#include "foundation/async/Cancellation.h"

namespace parlwise {

void CancellationToken::cancel() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    // Callbacks run after the lock is released, so a callback may call onCancel without
    // deadlocking.
    callbacks.swap(state_->callbacks);
  }
  for (auto& fn : callbacks) fn();
}

void CancellationToken::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace parlwise
