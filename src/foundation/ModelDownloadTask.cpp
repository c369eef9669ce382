#include "foundation/ModelDownloadTask.h"

namespace parlwise {
namespace {
template <typename T, typename Signal>
void assign(ModelDownloadTask* self, T& field, T value, Signal signal) {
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
  const TaskHandle running = _task;
  if (running) running->cancel();
  setTask(nullptr);
  setIsDownloading(false);
}

}  // namespace parlwise
