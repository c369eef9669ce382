/*
 * Writes a whole file through QSaveFile with owner-only permissions and returns the first failing
 * step's error text, or an empty string once commit succeeds.
 */
#include "dictation/AtomicFile.h"

#include <QSaveFile>

namespace parlwise {

QString writeFileAtomically(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(bytes) != bytes.size()) {
    const QString error = file.errorString();
    file.cancelWriting();
    return error;
  }
  if (!file.commit()) return file.errorString();
  return {};
}

}  // namespace parlwise
