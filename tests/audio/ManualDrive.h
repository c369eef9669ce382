/*
 * Drives a QCoro task on the main thread by alternating event processing with steps of a
 * ManualClock, so timers based on that clock fire without real waiting. drive() wraps the task in
 * a runner coroutine that stores the task's value, or the exception it threw, and then flags
 * completion. Each round processes events and stops if the task is done. Otherwise it advances the
 * clock by step, reports the elapsed manual seconds to atTime, and processes events again.
 */
#pragma once
// Runs a main-thread task to its end while a manual clock moves in small steps.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>

#include "foundation/async/Clock.h"

namespace parlwise::test {

template <typename T>
struct Driven {
  // A void task stores true once it finishes.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  double seconds = 0;  // manual time that passed
};

template <typename T>
Driven<T> drive(QCoro::Task<T>&& task, ManualClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(10),
                const std::function<void(double)>& atTime = {}) {
  Driven<T> out;
  bool done = false;
  auto runner = [&]() -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out.value.emplace(true);
      } else {
        out.value.emplace(co_await std::move(task));
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    done = true;
  };
  const auto start = clock.now();
  auto running = runner();
  // A task that is still running after 100000 rounds is returned with both value and error empty.
  for (int i = 0; i < 100000 && !done; ++i) {
    QCoreApplication::processEvents();
    if (done) break;
    clock.advance(step);
    if (atTime) atTime(clock.secondsSince(start));
    QCoreApplication::processEvents();
  }
  out.seconds = clock.secondsSince(start);
  return out;
}

}  // namespace parlwise::test
