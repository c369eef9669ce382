#pragma once
// The steps every model-owning service shares around one hub download: resetting its
// ModelDownloadTask with the free-space check, applying the downloader's progress reports to
// it, and the "model_download" usage event.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace parlwise {

class ModelDownloadTask;

// A service's download tasks by model identifier; an entry stays after its download ended.
class ModelDownloadTasks {
 public:
  ModelDownloadTasks();
  ~ModelDownloadTasks();
  ModelDownloadTask* find(const QString& modelID) const;
  QStringList ids() const;
  // The existing task, or a new one (`created` tells which).
  ModelDownloadTask& obtain(const QString& modelID, bool* created = nullptr);

 private:
  std::map<QString, std::unique_ptr<ModelDownloadTask>> tasks_;
};

// Resets the task for a new run (downloading, no progress, no error) and, when `totalBytes`
// is given, stores it. Refuses when the stored total is not 0 and the volume of the home
// folder has less free space (equal passes): the task then holds the localized
// "Insufficient disk space" text, is not downloading, and the free space is returned.
std::optional<uint64_t> beginModelDownload(ModelDownloadTask& task, std::optional<uint64_t> totalBytes);

// One progress report of a running download: the fraction moves the bar and, against the
// task's total, the byte counts; a known speed replaces "Preparing...". A report that arrives
// after the task stopped is dropped, so it cannot move a finished entry back.
void applyDownloadProgress(ModelDownloadTask& task, double fraction, std::optional<double> speed);

// "model_download" with "model_type", "model_id", "size_mb" (the catalog's size text as it
// stands), "success" and "duration_sec".
void logModelDownloadEvent(const QString& modelType, const QString& modelID, const QString& sizeText, bool success,
                           double seconds);

}  // namespace parlwise
