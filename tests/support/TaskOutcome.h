#pragma once
// Records how a task ended (value or error text), for tests that start several tasks and look
// at them later, optionally noting the order in which they finished.
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <optional>
#include <vector>

namespace parlwise::test {

template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  QString error;
};

template <typename T>
QCoro::Task<> track(QCoro::Task<T> task, Outcome<T>& out, std::vector<int>* order = nullptr, int id = 0) {
  try {
    out.value = co_await std::move(task);
  } catch (const std::exception& e) {
    out.error = QString::fromUtf8(e.what());
  }
  out.done = true;
  if (order) order->push_back(id);
}

}  // namespace parlwise::test
