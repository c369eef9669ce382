/*
 * Keeps a service's download tasks in an ordered map keyed by model identifier and carries out the
 * run steps every service shares: beginModelDownload resets a task and checks free space,
 * applyDownloadProgress moves it only while it runs, and logModelDownloadEvent reports the
 * outcome. The map owns each task through unique_ptr and nothing here erases an entry, so the
 * reference obtain returns stays usable while the ModelDownloadTasks lives.
 */
#include "models/ModelDownloadRun.h"

#include <QCoreApplication>

#include "foundation/AnalyticsClient.h"
#include "foundation/AppConstants.h"
#include "foundation/ModelDownloadTask.h"

namespace parlwise {

// Defaulted here rather than in the header, so unique_ptr's deleter sees the complete
// ModelDownloadTask type while the header only forward-declares it.
ModelDownloadTasks::ModelDownloadTasks() = default;
ModelDownloadTasks::~ModelDownloadTasks() = default;

ModelDownloadTask* ModelDownloadTasks::find(const QString& modelID) const {
  const auto it = tasks_.find(modelID);
  return it == tasks_.end() ? nullptr : it->second.get();
}

QStringList ModelDownloadTasks::ids() const {
  QStringList ids;
  for (const auto& [id, task] : tasks_) ids << id;
  return ids;
}

// operator[] inserts an empty pointer on first lookup, so `created` is read before the pointer is
// filled: the first call for an identifier reports true, every later call false.
ModelDownloadTask& ModelDownloadTasks::obtain(const QString& modelID, bool* created) {
  auto& entry = tasks_[modelID];
  if (created) *created = !entry;
  if (!entry) entry = std::make_unique<ModelDownloadTask>(modelID);
  return *entry;
}

// The check uses the stored total, so a total kept from an earlier run still counts when
// `totalBytes` is absent. Example: a total of 5 GB with 3 GB free sets the error and returns 3 GB;
// a total of 0 skips the check.
std::optional<uint64_t> beginModelDownload(ModelDownloadTask& task, std::optional<uint64_t> totalBytes) {
  task.setIsDownloading(true);
  task.setProgress(0);
  task.setDownloadedBytes(0);
  task.setDownloadSpeed(0);
  task.setError(std::nullopt);
  if (totalBytes) task.setTotalBytes(*totalBytes);

  const uint64_t available = availableDiskSpace();
  if (task.totalBytes() == 0 || available >= task.totalBytes()) return std::nullopt;
  task.setError(QCoreApplication::translate("ModelDownload", "Insufficient disk space. Required: ") +
                formatByteCount(task.totalBytes()) + QCoreApplication::translate("ModelDownload", ", Available: ") +
                formatByteCount(available));
  task.setIsDownloading(false);
  return available;
}

void applyDownloadProgress(ModelDownloadTask& task, double fraction, std::optional<double> speed) {
  if (!task.isDownloading()) return;
  task.setProgress(fraction);
  // Bytes follow from the fraction, truncated: 0.25 of 4000 gives 1000. With no total the byte
  // count is left unchanged.
  if (task.totalBytes() != 0)
    task.setDownloadedBytes(static_cast<quint64>(fraction * static_cast<double>(task.totalBytes())));
  if (speed) task.setDownloadSpeed(*speed);
}

void logModelDownloadEvent(const QString& modelType, const QString& modelID, const QString& sizeText, bool success,
                           double seconds) {
  AnalyticsClient::shared().logEvent(QStringLiteral("model_download"),
                                     {{QStringLiteral("model_type"), modelType},
                                      {QStringLiteral("model_id"), modelID},
                                      {QStringLiteral("size_mb"), sizeText},
                                      {QStringLiteral("success"), success},
                                      {QStringLiteral("duration_sec"), seconds}});
}

}  // namespace parlwise
