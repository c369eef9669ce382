// Downloads, presence checks and deletion of the own speech models.
#include <QDateTime>
#include <QPointer>

#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "foundation/Log.h"
#include "foundation/ModelDownloadTask.h"
#include "models/ModelDownloadRun.h"
#include "catalog/LLMModelInfo.h"

// Category for every download message in this file.
PARLWISE_DEFINE_LOG(lcASRDownload, "ASRDownload")

namespace parlwise {
namespace {

// Tags each event with "asr", so the shared logger keeps speech downloads apart from other model
// kinds.
void logDownloadEvent(const QString& modelID, const QString& sizeText, bool success, double seconds) {
  logModelDownloadEvent(QStringLiteral("asr"), modelID, sizeText, success, seconds);
}

}  // namespace

// Null when this build lacks the row's engine, or when that engine is not a SpeechModelStore.
SpeechModelStore* ASRBenchmarkService::store(const EngineRow& row) const {
  return dynamic_cast<SpeechModelStore*>(engine(row.engine));
}

ModelDownloadTask* ASRBenchmarkService::downloadTask(const QString& modelID) const { return downloadTasks_.find(modelID); }

QStringList ASRBenchmarkService::downloadTaskIDs() const { return downloadTasks_.ids(); }

// obtain creates the entry on first use; the signal fires only then, so views learn of each
// identifier once.
ModelDownloadTask& ASRBenchmarkService::taskFor(const QString& modelID) {
  bool created = false;
  ModelDownloadTask& task = downloadTasks_.obtain(modelID, &created);
  if (created) emit downloadTasksChanged();
  return task;
}

void ASRBenchmarkService::downloadModel(const QString& modelID) {
  // A repeat request for a download in progress is ignored; finished or failed tasks start again.
  if (const ModelDownloadTask* running = downloadTask(modelID); running && running->isDownloading()) return;
  const EngineRow* row = EngineRegistry::rowForModel(modelID);
  // Rows that do not download from the hub only get an error on their task, and no transfer
  // starts.
  if (row && !row->downloadsFromHub) {
    ModelDownloadTask& task = taskFor(modelID);
    task.setIsDownloading(false);
    task.setProgress(0);
    task.setError(tr("Online download not yet supported. Place model files in the app cache (qwen3-asr-parlwise/)."));
    qCCritical(lcASRDownload, "Qwen3-ASR CoreML download requested but not yet implemented: %s", qUtf8Printable(modelID));
    return;
  }
  // An identifier no catalog holds has no engine to fetch it: refused, never handed to
  // another engine's downloader.
  if (!row) {
    ModelDownloadTask& task = taskFor(modelID);
    task.setIsDownloading(false);
    task.setProgress(0);
    task.setError(tr("Unknown speech model: %1").arg(modelID));
    qCCritical(lcASRDownload, "ASR download refused, no catalog holds: %s", qUtf8Printable(modelID));
    return;
  }
  ModelDownloadTask& task = taskFor(modelID);
  // The size hint feeds both the disk-space check and the logged event.
  const QString sizeText = row->model(modelID)->sizeHint;
  // A value comes back only when space falls short, and it is the space available; an empty
  // optional lets the download go on.
  if (const auto available = beginModelDownload(task, parseSizeString(sizeText))) {
    qCCritical(lcASRDownload, "Insufficient disk space for %s: need %llu, have %llu", qUtf8Printable(modelID),
               static_cast<unsigned long long>(task.totalBytes()), static_cast<unsigned long long>(*available));
    return;
  }
  // A fresh token marks this run; runDownload later compares it to tell whether a newer run took
  // the entry.
  task.setTask(std::make_shared<CancellationToken>());
  // Started without awaiting; the QPointer lets the coroutine notice the service's destruction.
  runDownload(QPointer<ASRBenchmarkService>(this), modelID, sizeText, QDateTime::currentMSecsSinceEpoch());
}

QCoro::Task<> ASRBenchmarkService::runDownload(QPointer<ASRBenchmarkService> self, QString modelID, QString sizeText,
                                               qint64 startedMs) {
  if (!self) co_return;
  const EngineRow& row = *EngineRegistry::rowForModel(modelID);
  // Progress is posted to the service's thread with a queued call, and each report looks the task
  // up again by identifier, since the task or the service may be gone by then.
  auto progress = [self, modelID](double fraction, std::optional<double> speed) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, modelID, fraction, speed] {
          if (!self) return;
          if (ModelDownloadTask* task = self->downloadTask(modelID)) applyDownloadProgress(*task, fraction, speed);
        },
        Qt::QueuedConnection);
  };
  // The row's "Cancel" stops the transfer itself, not only the task's state.
  const ModelDownloadTask* started = self->downloadTask(modelID);
  const ModelDownloadTask::TaskHandle handle = started ? started->task() : nullptr;
  // Without a handle a default token is passed, so the transfer runs without any stop requested.
  const CancellationToken cancel = handle ? *handle : CancellationToken();
  std::optional<QString> failure;
  try {
    SpeechModelStore* routine = self->store(row);
    if (!routine) throw ASRBenchmarkError(ASRBenchmarkError::Code::moduleNotAvailable, row.moduleName);
    auto downloading = routine->downloadModel(modelID, progress, cancel);
    co_await std::move(downloading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // The duration runs from when downloadModel started the run.
  const double seconds = (QDateTime::currentMSecsSinceEpoch() - startedMs) / 1000.0;
  if (!self) co_return;
  ModelDownloadTask* task = self->downloadTask(modelID);
  // A run started after this one was cancelled owns the entry now.
  if (!task || (task->task() && task->task() != handle)) co_return;
  task->setTask(nullptr);
  task->setIsDownloading(false);
  if (failure) {
    task->setError(failure);
    qCCritical(lcASRDownload, "ASR download failed: %s: %s", qUtf8Printable(modelID), qUtf8Printable(*failure));
    logDownloadEvent(modelID, sizeText, false, seconds);
    co_return;
  }
  // Success fills the bar and sets the downloaded bytes to the total, whatever the reports said.
  task->setProgress(1);
  task->setDownloadedBytes(task->totalBytes());
  emit self->downloadTasksChanged();
  qCInfo(lcASRDownload, "ASR download completed: %s", qUtf8Printable(modelID));
  logDownloadEvent(modelID, sizeText, true, seconds);
}

bool ASRBenchmarkService::isModelDownloaded(const QString& modelID) const {
  const EngineRow* row = EngineRegistry::rowForModel(modelID);
  const SpeechModelStore* routine = row ? store(*row) : nullptr;
  // False both for an identifier in no catalog and for an engine without storage.
  return routine && routine->isModelDownloaded(modelID);
}

void ASRBenchmarkService::deleteModel(const QString& modelID) {
  const EngineRow* row = EngineRegistry::rowForModel(modelID);
  // Unknown identifiers and engines without storage are ignored without any error.
  if (SpeechModelStore* routine = row ? store(*row) : nullptr) routine->deleteModel(modelID);
}

}  // namespace parlwise
