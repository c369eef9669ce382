#pragma once
// Runs blocking work (model loads, inference, file scans) off the main thread and lets a
// main-thread coroutine await it. Exceptions thrown by the work are rethrown to the awaiter.
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <type_traits>

namespace parlwise {

namespace detail {
template <typename T>
struct WorkResult {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct WorkResult<void> {
  std::exception_ptr error;
};
// Runs `fn`, keeping its value or its exception for the waiting side.
template <typename F, typename R = std::invoke_result_t<F>>
WorkResult<R> captureWork(F& fn) {
  WorkResult<R> result;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else {
      result.value.emplace(fn());
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  return result;
}
}  // namespace detail

// `pool` = nullptr uses the global pool. A pool with one thread makes a serial worker.
template <typename F, typename R = std::invoke_result_t<F>>
QCoro::Task<R> runOnWorker(F fn, QThreadPool* pool = nullptr) {
  auto job = [fn = std::move(fn)]() mutable { return detail::captureWork(fn); };
  auto result = co_await QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), std::move(job));
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

// A worker that runs one job at a time, in submission order.
class SerialWorker {
 public:
  SerialWorker() { pool_.setMaxThreadCount(1); }
  ~SerialWorker() { pool_.waitForDone(); }
  template <typename F>
  auto run(F fn) {
    return runOnWorker(std::move(fn), &pool_);
  }
  // From a thread that may block (never the worker's own): runs `fn` in turn and waits.
  template <typename F, typename R = std::invoke_result_t<F>>
  R runAndWait(F fn) {
    detail::WorkResult<R> result;
    QtConcurrent::run(&pool_, [&] { result = detail::captureWork(fn); }).waitForFinished();
    if (result.error) std::rethrow_exception(result.error);
    if constexpr (!std::is_void_v<R>) return std::move(*result.value);
  }

 private:
  QThreadPool pool_;
};

}  // namespace parlwise
