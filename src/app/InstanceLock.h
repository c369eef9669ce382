#pragma once
// The single-instance guard beside the bus name: a lock file in the runtime folder, so that a
// second start is refused even when no session bus can be reached.
#include <QLockFile>
#include <QString>

namespace parlwise {

class InstanceLock {
 public:
  static constexpr const char* fileName = "parlwise.lock";

  // The lock file in the runtime folder ($XDG_RUNTIME_DIR).
  static QString standardPath();

  explicit InstanceLock(const QString& path = standardPath());
  // False when another running instance holds it. A lock left by an instance that died is
  // taken over.
  bool tryAcquire();

 private:
  QLockFile file_;
};

}  // namespace parlwise
