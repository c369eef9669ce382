/*
 * Implements the observable download state. Every setter goes through one helper that stores the
 * value and emits its change signal only when the value differs, so views hear once per real
 * change. begin resets a task for a new attempt and checks disk space, and cancel stops the
 * running token. ModelDownloadTasks keeps one heap-allocated task per model ID in a map, so the
 * references and pointers it hands out stay valid while the map holds them.
 */
#include "foundation/ModelDownloadTask.h"

#include <QCoreApplication>

#include "foundation/AppConstants.h"

namespace parlwise {
namespace {
template <typename T, typename Signal>
void assign(ModelDownloadTask* self, T& field, T value, Signal signal) {
  // Skipping equal values avoids needless signals when a writer sets the same figure repeatedly.
  if (field == value) return;
  field = std::move(value);
  emit(self->*signal)();
}
}  // namespace

ModelDownloadTask::ModelDownloadTask(QString modelID, QObject* parent)
    : QObject(parent), _modelID(std::move(modelID)) {}

void ModelDownloadTask::setIsDownloading(bool value) {
  assign(this, _isDownloading, value, &ModelDownloadTask::isDownloadingChanged);
}
void ModelDownloadTask::setProgress(double value) {
  assign(this, _progress, value, &ModelDownloadTask::progressChanged);
}
void ModelDownloadTask::setDownloadedBytes(quint64 value) {
  assign(this, _downloadedBytes, value, &ModelDownloadTask::downloadedBytesChanged);
}
void ModelDownloadTask::setTotalBytes(quint64 value) {
  assign(this, _totalBytes, value, &ModelDownloadTask::totalBytesChanged);
}
void ModelDownloadTask::setDownloadSpeed(double value) {
  assign(this, _downloadSpeed, value, &ModelDownloadTask::downloadSpeedChanged);
}
void ModelDownloadTask::setError(std::optional<QString> value) {
  assign(this, _error, std::move(value), &ModelDownloadTask::errorChanged);
}
void ModelDownloadTask::setTask(TaskHandle value) {
  // Same task means the very same object.
  assign(this, _task, std::move(value), &ModelDownloadTask::taskChanged);
}

void ModelDownloadTask::cancel() {
  // This takes its own reference, so the token stays alive through its cancel call independently
  // of _task being cleared below.
  const TaskHandle running = _task;
  if (running) running->cancel();
  setTask(nullptr);
  setIsDownloading(false);
}

// The reset happens before the space check, so a failed attempt still shows zeroed figures
// alongside its error. Example: totalBytes 2 GB with 1 GB free sets the message and returns false.
// Exactly equal space passes.
bool ModelDownloadTask::begin(quint64 totalBytes, quint64 availableBytes) {
  setIsDownloading(true);
  setProgress(0);
  setDownloadedBytes(0);
  setDownloadSpeed(0);
  setError(std::nullopt);
  setTotalBytes(totalBytes);
  // A totalBytes of 0 skips the check entirely.
  if (totalBytes == 0 || availableBytes >= totalBytes) return true;
  setError(QCoreApplication::translate("ModelDownloadTask", "Insufficient disk space. Required: ") +
           formatByteCount(totalBytes) + QCoreApplication::translate("ModelDownloadTask", ", Available: ") +
           formatByteCount(availableBytes));
  setIsDownloading(false);
  return false;
}

ModelDownloadTask* ModelDownloadTasks::find(const QString& modelID) const {
  const auto it = tasks_.find(modelID);
  return it == tasks_.end() ? nullptr : it->second.get();
}

ModelDownloadTask& ModelDownloadTasks::obtain(const QString& modelID, bool* made) {
  ModelDownloadTask* existing = find(modelID);
  // made is written before returning, on both paths.
  if (made) *made = !existing;
  if (existing) return *existing;
  auto& entry = tasks_[modelID];
  // Tasks have no QObject parent; the map's unique_ptr is their only owner.
  entry = std::make_unique<ModelDownloadTask>(modelID);
  return *entry;
}

bool ModelDownloadTasks::isDownloading(const QString& modelID) const {
  const ModelDownloadTask* task = find(modelID);
  return task && task->isDownloading();
}

QStringList ModelDownloadTasks::ids() const {
  QStringList out;
  // std::map orders by QString, so the IDs come out sorted, not in creation order.
  for (const auto& [id, task] : tasks_) out << id;
  return out;
}

}  // namespace parlwise
