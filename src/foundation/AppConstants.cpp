/*
 * Fixed addresses, model hub address builders, folder and disk size queries, and byte and speed
 * formatters shared by the pages. Each address getter builds its address once, on first call, into
 * a function-local static and returns a reference to it.
 */
#include "foundation/AppConstants.h"

#include <QDir>
#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

namespace parlwise {
const QUrl& feedbackEndpointURL() {
  static const QUrl url(QStringLiteral("https://parlwise.app/api/feedback"));
  return url;
}
const QUrl& websiteURL() {
  static const QUrl url(QStringLiteral("https://parlwise.app/parlwise/"));
  return url;
}
const QUrl& privacyPolicyURL() {
  static const QUrl url(QStringLiteral("https://parlwise.app/parlwise/privacy.html"));
  return url;
}
const QUrl& termsOfServiceURL() {
  static const QUrl url(QStringLiteral("https://parlwise.app/parlwise/terms.html"));
  return url;
}
const QUrl& microphonePrivacySettingsURL() {
  static const QUrl url(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"));
  return url;
}
const QUrl& accessibilityPrivacySettingsURL() {
  static const QUrl url(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
  return url;
}
const QUrl& inputMonitoringPrivacySettingsURL() {
  static const QUrl url(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"));
  return url;
}

QString hubBaseURLString() {
  QString base = qEnvironmentVariable("HF_ENDPOINT");
  if (base.isEmpty()) base = QStringLiteral("https://huggingface.co/");
  // An endpoint set without a trailing slash gets one, so the tree and resolve builders can append
  // path segments directly.
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  return base;
}

QString hubTreeURLString(const QString& repository, const QString& revision, const std::optional<QString>& path) {
  QString url = hubBaseURLString() + QStringLiteral("api/models/") + repository + QStringLiteral("/tree/") + revision;
  // An empty path counts as none, so repository "org/m", revision "main" and path "" give
  // "<base>api/models/org/m/tree/main" with no trailing slash.
  if (path && !path->isEmpty()) url += QLatin1Char('/') + *path;
  return url;
}

QString hubResolveURLString(const QString& repository, const QString& revision, const QString& path) {
  return hubBaseURLString() + repository + QStringLiteral("/resolve/") + revision + QLatin1Char('/') + path;
}

uint64_t directorySize(const QString& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator it(fs::path(folder.toStdString()), fs::directory_options::skip_permission_denied,
                                      error);
  // A folder that cannot be opened, including one that does not exist, yields 0.
  if (error) return 0;
  uint64_t total = 0;
  // An error while advancing stops the walk and returns the bytes summed so far.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (path.filename().string().starts_with('.')) {
      // Hidden files are skipped, and the walk does not descend into a hidden folder.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code statError;
    // symlink_status describes the link itself, so a link to a regular file is neither counted nor
    // followed.
    const fs::file_status status = it->symlink_status(statError);
    if (statError || !fs::is_regular_file(status)) continue;
    const uintmax_t size = it->file_size(statError);
    if (!statError) total += size;
  }
  return total;
}

uint64_t availableDiskSpace() {
  struct statvfs info {};
  if (statvfs(QDir::homePath().toLocal8Bit().constData(), &info) != 0) return 0;
  // f_bavail counts the blocks available to unprivileged users, each f_frsize bytes long.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

QString formatByteCount(uint64_t bytes) {
  const double count = static_cast<double>(bytes);
  if (count / 1e12 >= 1) return QString::asprintf("%.1f TB", count / 1e12);
  if (count / 1e9 >= 1) return QString::asprintf("%.1f GB", count / 1e9);
  // Below 1e9 the count is shown in whole megabytes, so 999,999,999 bytes rounds to "1000 MB" and
  // 0 bytes gives "0 MB".
  return QString::asprintf("%.0f MB", count / 1e6);
}

QString formatTransferSpeed(double speed) {
  if (speed >= 1e12) return QString::asprintf("%.1f TB/s", speed / 1e12);
  if (speed >= 1e9) return QString::asprintf("%.1f GB/s", speed / 1e9);
  if (speed >= 1e6) return QString::asprintf("%.1f MB/s", speed / 1e6);
  if (speed >= 1000) return QString::asprintf("%.0f KB/s", speed / 1000);
  return QString::asprintf("%.0f B/s", speed);
}

}  // namespace parlwise
