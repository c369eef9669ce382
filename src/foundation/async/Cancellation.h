#pragma once
// Cooperative cancellation for the main-thread tasks: the owner cancels, the task checks
// after every co_await and stops there.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace parlwise {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool isCancelled() const { return state_->cancelled.load(); }
  // Throws CancellationError once cancelled: call after each co_await.
  void throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
  }
  // Runs `fn` when cancelled (at once if already cancelled). Used to abort I/O in flight.
  void onCancel(std::function<void()> fn) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace parlwise
