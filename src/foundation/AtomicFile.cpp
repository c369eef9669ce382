/*
 * Implements whole-file replacement through a temporary file and appends that are cut back on
 * failure, using raw POSIX calls and reporting each failure as a FileWriteError that carries the
 * system's text for the failing errno.
 */
#include "foundation/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlwise {
namespace {

// QSaveFile is not used: with a buffered device a failed flush still commits (the empty
// temporary file replaces the original), and commit() ignores a failing sync.

QString describe(FileWriteErrorCode code, const QString& path, const QString& reason) {
  // Only the file name goes into the message, not its folder.
  const QString name = QFileInfo(path).fileName();
  switch (code) {
    case FileWriteErrorCode::cannotCreate:
      return QStringLiteral("Could not create \"%1\": %2").arg(name, reason);
    case FileWriteErrorCode::cannotWrite:
      return QStringLiteral("Could not write \"%1\": %2").arg(name, reason);
    case FileWriteErrorCode::cannotReplace:
      return QStringLiteral("Could not replace \"%1\": %2").arg(name, reason);
  }
  return reason;
}

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The result sets both the temporary file's mode through fchmod and the create mode of an appended
// file, where open still applies the umask.
mode_t modeOf(QFileDevice::Permissions p) {
  mode_t mode = 0;
  if (p & QFileDevice::ReadOwner) mode |= S_IRUSR;
  if (p & QFileDevice::WriteOwner) mode |= S_IWUSR;
  if (p & QFileDevice::ExeOwner) mode |= S_IXUSR;
  if (p & QFileDevice::ReadGroup) mode |= S_IRGRP;
  if (p & QFileDevice::WriteGroup) mode |= S_IWGRP;
  if (p & QFileDevice::ExeGroup) mode |= S_IXGRP;
  if (p & QFileDevice::ReadOther) mode |= S_IROTH;
  if (p & QFileDevice::WriteOther) mode |= S_IWOTH;
  if (p & QFileDevice::ExeOther) mode |= S_IXOTH;
  return mode;
}

// Writes everything or returns the errno of the failing call.
int writeAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts no bytes would otherwise loop forever.
    if (n == 0) return EIO;
    data += n;
    left -= n;
  }
  // Success is reported only after fsync, so no caller renames or returns before the data has been
  // synced.
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

// The message joins the action, the file name and the system reason, e.g. "Could not write
// "a.json": No space left on device".
FileWriteError::FileWriteError(Code code, const QString& path, const QString& reason)
    : CodedError(code, describe(code, path, reason)), path_(path) {}

void writeFileAtomically(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions) {
  // A linked file (settings kept elsewhere) is replaced where it lives; the link stays.
  const QFileInfo info(path);
  // The temporary file sits beside the real target, which keeps the rename within one file system,
  // where it replaces the target atomically.
  const QByteArray target = QFile::encodeName(info.isSymLink() ? info.symLinkTarget() : path);
  QByteArray temporary = target + ".XXXXXX";
  // mkostemp fills in the six X characters in place, so `temporary` then holds the created file's
  // actual name for the later unlink and rename.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw FileWriteError(FileWriteErrorCode::cannotCreate, path, systemReason(errno));
  auto fail = [&](FileWriteErrorCode code, int error) {
    ::unlink(temporary.constData());
    throw FileWriteError(code, path, systemReason(error));
  };
  ::fchmod(fd, modeOf(permissions));
  if (const int error = writeAll(fd, bytes); error != 0) {
    ::close(fd);
    fail(FileWriteErrorCode::cannotWrite, error);
  }
  // close is checked too, since it can report a write error deferred from earlier calls.
  if (::close(fd) != 0) fail(FileWriteErrorCode::cannotWrite, errno);
  if (::rename(temporary.constData(), target.constData()) != 0) fail(FileWriteErrorCode::cannotReplace, errno);
}

void appendToFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions) {
  const QByteArray target = QFile::encodeName(path);
  const int fd = ::open(target.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, modeOf(permissions));
  if (fd < 0) throw FileWriteError(FileWriteErrorCode::cannotCreate, path, systemReason(errno));
  // The length before appending is kept so that a failed write can be cut back to it.
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileWriteError(FileWriteErrorCode::cannotWrite, path, systemReason(error));
  }
  if (const int error = writeAll(fd, bytes); error != 0) {
    // A half-written record would read back as a damaged entry.
    if (::ftruncate(fd, before.st_size) == 0) ::fsync(fd);
    ::close(fd);
    throw FileWriteError(FileWriteErrorCode::cannotWrite, path, systemReason(error));
  }
  if (::close(fd) != 0) throw FileWriteError(FileWriteErrorCode::cannotWrite, path, systemReason(errno));
}

}  // namespace parlwise
