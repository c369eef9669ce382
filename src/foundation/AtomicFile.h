#pragma once
// Whole-file writes that either land completely or leave the previous file as it was, and
// appends that never leave a torn record behind. Every write, flush and sync is checked: a
// full disk must never turn a saved file into an empty one while the log says it was saved.
#include "foundation/CodedError.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace parlwise {

enum class FileWriteErrorCode { cannotCreate, cannotWrite, cannotReplace };

class FileWriteError : public CodedError<FileWriteErrorCode> {
 public:
  FileWriteError(Code code, const QString& path, const QString& reason);
  const QString& path() const { return path_; }

 private:
  QString path_;
};

inline constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Writes through a temporary file in the same folder, synced, then renamed over `path`.
// Throws FileWriteError; `path` then still holds its previous content (or does not exist).
void writeFileAtomically(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions = kOwnerOnly);

// Appends `bytes` to `path` (created when missing) and syncs. Throws FileWriteError; the
// file is then cut back to the length it had before.
void appendToFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions = kOwnerOnly);

}  // namespace parlwise
