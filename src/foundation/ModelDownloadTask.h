#pragma once
// The observable progress of one model download, shared by the downloading service and the
// views. It only holds state; the writer computes speed and byte counts.
#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <QVariant>
#include <memory>
#include <optional>

#include "foundation/async/Cancellation.h"

namespace parlwise {

class ModelDownloadTask : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString modelID READ modelID CONSTANT)
  Q_PROPERTY(bool isDownloading READ isDownloading WRITE setIsDownloading NOTIFY isDownloadingChanged)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
  Q_PROPERTY(quint64 downloadedBytes READ downloadedBytes WRITE setDownloadedBytes NOTIFY downloadedBytesChanged)
  Q_PROPERTY(quint64 totalBytes READ totalBytes WRITE setTotalBytes NOTIFY totalBytesChanged)
  Q_PROPERTY(double downloadSpeed READ downloadSpeed WRITE setDownloadSpeed NOTIFY downloadSpeedChanged)
  // Null while there is no error.
  Q_PROPERTY(QVariant error READ errorValue NOTIFY errorChanged)

 public:
  // The running download: cancelling it asks the download routine to stop.
  using TaskHandle = std::shared_ptr<CancellationToken>;

  explicit ModelDownloadTask(QString modelID, QObject* parent = nullptr);

  QString modelID() const { return _modelID; }
  bool isDownloading() const { return _isDownloading; }
  double progress() const { return _progress; }
  quint64 downloadedBytes() const { return _downloadedBytes; }
  quint64 totalBytes() const { return _totalBytes; }
  double downloadSpeed() const { return _downloadSpeed; }
  const std::optional<QString>& error() const { return _error; }
  QVariant errorValue() const { return _error ? QVariant(*_error) : QVariant(); }
  const TaskHandle& task() const { return _task; }

  void setIsDownloading(bool value);
  void setProgress(double value);
  void setDownloadedBytes(quint64 value);
  void setTotalBytes(quint64 value);
  void setDownloadSpeed(double value);
  void setError(std::optional<QString> value);
  void setTask(TaskHandle value);

  // Cancels the running task, then clears it and isDownloading; the figures stay.
  Q_INVOKABLE void cancel();

  // A new attempt: figures and error reset, downloading, `totalBytes` expected. False, with
  // the disk-space message as the error and downloading off, when the free space is short.
  bool begin(quint64 totalBytes, quint64 availableBytes);

 signals:
  void isDownloadingChanged();
  void progressChanged();
  void downloadedBytesChanged();
  void totalBytesChanged();
  void downloadSpeedChanged();
  void errorChanged();
  void taskChanged();

 private:
  const QString _modelID;
  bool _isDownloading = false;
  double _progress = 0;
  quint64 _downloadedBytes = 0;
  quint64 _totalBytes = 0;
  double _downloadSpeed = 0;
  std::optional<QString> _error;
  TaskHandle _task;
};

// One task per model identifier, made on first use and kept for the whole run.
class ModelDownloadTasks {
 public:
  ModelDownloadTask* find(const QString& modelID) const;
  // `made` tells whether the task is new.
  ModelDownloadTask& obtain(const QString& modelID, bool* made = nullptr);
  bool isDownloading(const QString& modelID) const;
  QStringList ids() const;

 private:
  std::map<QString, std::unique_ptr<ModelDownloadTask>> tasks_;
};

}  // namespace parlwise
