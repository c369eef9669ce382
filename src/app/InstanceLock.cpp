#include "app/InstanceLock.h"

#include <QDir>
#include <QStandardPaths>

namespace parlwise {

QString InstanceLock::standardPath() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(folder.isEmpty() ? QDir::tempPath() : folder).filePath(QLatin1String(fileName));
}

InstanceLock::InstanceLock(const QString& path) : file_(path) {
  // A running instance holds the lock for as long as it runs: age never makes it stale.
  file_.setStaleLockTime(0);
}

bool InstanceLock::tryAcquire() { return file_.isLocked() || file_.tryLock(0); }

}  // namespace parlwise
