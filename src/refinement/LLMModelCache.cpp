// LLMService's catalog half: cache folders, downloads, listing and deletion of model files.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "foundation/AppConstants.h"
#include "foundation/AtomicFile.h"
#include "foundation/DownloadManifest.h"
#include "foundation/Log.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/Paths.h"
#include "models/ModelDownloadRun.h"
#include "models/ModelFiles.h"
#include "models/ParallelHubDownloader.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

PARLWISE_DEFINE_LOG(lcLLMCache, "LLMService")

namespace parlwise {
namespace {

// Every model path is built under this folder; the process stops if the platform reports no caches
// directory.
QString modelsRoot() {
  const QString caches = paths::caches();
  if (caches.isEmpty()) qFatal("Caches directory unavailable");
  return QDir::cleanPath(caches + QStringLiteral("/models"));
}

// Accepts exactly one slash between two non-empty segments of letters, digits, dot, underscore and
// hyphen, so "a/b/c", "/x" and "owner/.." all fail.
bool isOwnerSlashName(const QString& modelID) {
  // Each segment starts with a letter or digit, so "." and ".." never pass.
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$"));
  return pattern.match(modelID).hasMatch();
}

// The folder lies below the models root even after symbolic links are followed.
bool staysInsideRoot(const QString& folder) {
  // Canonical paths resolve symbolic links, so real locations are compared.
  const QString root = QFileInfo(modelsRoot()).canonicalFilePath();
  QString existing = folder;
  while (!QFileInfo::exists(existing) && existing.size() > root.size()) existing = QFileInfo(existing).path();
  const QString resolved = QFileInfo(existing).canonicalFilePath();
  if (root.isEmpty() || resolved.isEmpty()) return true;  // nothing on disk yet: the plain path decides
  // The trailing slash keeps a sibling such as models-old from passing as a child of models.
  return resolved == root || resolved.startsWith(root + QLatin1Char('/'));
}

}  // namespace

std::optional<QString> LLMService::modelCacheDirectory(const QString& modelID) {
  // Both checks must pass; either failure yields no folder rather than a path outside the cache.
  if (!isOwnerSlashName(modelID)) return std::nullopt;
  const QString folder = modelsRoot() + QLatin1Char('/') + modelID;
  if (!staysInsideRoot(folder)) return std::nullopt;
  return folder;
}

bool LLMService::isModelDownloaded(const QString& modelID) {
  // GGUF models live in repository folders of their own catalog, so the check is handed to it.
  if (modelID.startsWith(QLatin1String("llamacpp/"))) return LlamaCppCatalog::isModelDownloaded(modelID);
  const std::optional<QString> folder = modelCacheDirectory(modelID);
  return folder && isMlxCheckpointDownloaded(*folder);
}

bool LLMService::isMlxCheckpointDownloaded(const QString& folder) {
  // tokenizer.json, or a SentencePiece model where that is all a checkpoint has.
  const QDir dir(folder);
  // A checkpoint counts as SentencePiece-only when tokenizer.model exists and tokenizer.json does
  // not; tokenizer.model is then the required tokenizer file, otherwise tokenizer.json is.
  const bool sentencePieceOnly = QFileInfo::exists(dir.filePath(QStringLiteral("tokenizer.model"))) &&
                                 !QFileInfo::exists(dir.filePath(QStringLiteral("tokenizer.json")));
  return isDownloadedCheckpointComplete(
      folder, {QStringLiteral("config.json"),
               sentencePieceOnly ? QStringLiteral("tokenizer.model") : QStringLiteral("tokenizer.json")});
}

// Hub file patterns fetched for an MLX checkpoint; the wildcard entry picks up every weight shard.
const QStringList& LLMService::mlxModelFilePatterns() {
  static const QStringList patterns = {
      QStringLiteral("config.json"),           QStringLiteral("*.safetensors"),
      QStringLiteral("model.safetensors.index.json"), QStringLiteral("tokenizer.json"),
      QStringLiteral("tokenizer_config.json"), QStringLiteral("tokenizer.model"),
      QStringLiteral("vocab.json"),            QStringLiteral("merges.txt"),
      QStringLiteral("special_tokens_map.json"), QStringLiteral("generation_config.json"),
      QStringLiteral("chat_template.jinja"),
  };
  return patterns;
}

ModelDownloadTask* LLMService::downloadTask(const QString& modelID) const { return downloadTasks_.find(modelID); }

QStringList LLMService::downloadTaskIDs() const { return downloadTasks_.ids(); }

ModelDownloadTask& LLMService::taskFor(const QString& modelID) {
  bool created = false;
  // obtain reuses an existing task for the ID; only a newly created one announces a change of the
  // task list.
  ModelDownloadTask& task = downloadTasks_.obtain(modelID, &created);
  if (created) emit downloadTasksChanged();
  return task;
}

void LLMService::downloadModel(const QString& modelID) {
  // A request while a transfer for the same model is running is ignored, so one model never has
  // two transfers.
  if (const ModelDownloadTask* running = downloadTask(modelID); running && running->isDownloading()) return;
  ModelDownloadTask& task = taskFor(modelID);
  // Only the offered models have a size to check; an archived one keeps its last total.
  QString diskSize;
  for (const LLMModelInfo& row : llmAvailableModels())
    if (row.id == modelID) {
      diskSize = row.diskSize;
      break;
    }
  // An archived model passes no expected size, leaving beginModelDownload nothing to check; when
  // it refuses, its returned value is the free space, logged against the task's total.
  const auto refusedWith = beginModelDownload(
      task, diskSize.isEmpty() ? std::nullopt : std::optional<uint64_t>(parseSizeString(diskSize)));
  if (refusedWith) {
    qCCritical(lcLLMCache, "Insufficient disk space for %s: need %llu, have %llu", qUtf8Printable(modelID),
               static_cast<unsigned long long>(task.totalBytes()), static_cast<unsigned long long>(*refusedWith));
    return;
  }
  // A fresh cancellation token per run; runModelDownload reads it back from the task and hands it
  // to the downloader.
  task.setTask(std::make_shared<CancellationToken>());
  // The returned task is not awaited; completion and failure are recorded on the task object.
  runModelDownload(modelID, diskSize, clock_.now());
}

QCoro::Task<> LLMService::runModelDownload(QString modelID, QString diskSize, Clock::TimePoint startTime) {
  QPointer<LLMService> self(this);
  const ModelDownloadTask::TaskHandle handle = downloadTask(modelID)->task();
  // Without a stored token the download runs with a default one.
  const CancellationToken cancel = handle ? *handle : CancellationToken();
  // The progress callback checks the QPointer, so a transfer that outlives the service reports
  // nowhere.
  auto progress = [self, modelID](double fraction, std::optional<double> speed) {
    if (self) self->updateDownloadProgress(modelID, fraction, speed);
  };
  std::optional<QString> failure;
  try {
    const auto gguf = modelID.startsWith(QLatin1String("llamacpp/")) ? LlamaCppCatalog::modelInfo(modelID)
                                                                      : std::nullopt;
    // A GGUF model is one named file fetched into its repository folder; any other ID fetches the
    // MLX patterns into its cache folder.
    if (gguf) {
      auto fetch = ParallelHubDownloader::download(gguf->hfRepoID, QStringLiteral("main"), {gguf->ggufFilename},
                                                   std::nullopt, LlamaCppCatalog::repositoryDirectory(gguf->hfRepoID),
                                                   progress, cancel, clock_);
      co_await std::move(fetch);
    } else {
      const std::optional<QString> folder = modelCacheDirectory(modelID);
      // An ID that fails the folder checks becomes an ordinary failure, recorded on the task like
      // a network error.
      if (!folder) throw LLMServiceError(LLMServiceError::Code::invalidModelID, modelID);
      auto fetch = ParallelHubDownloader::download(modelID, QStringLiteral("main"), mlxModelFilePatterns(),
                                                   std::nullopt, *folder, progress, cancel, clock_);
      co_await std::move(fetch);
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // After the await the service or its task may be gone; nothing is recorded then.
  if (!self) co_return;
  ModelDownloadTask* task = downloadTask(modelID);
  if (!task) co_return;
  const double seconds = clock_.secondsSince(startTime);
  // The token is dropped and the downloading flag cleared on both outcomes before the result is
  // stored.
  task->setTask(nullptr);
  task->setIsDownloading(false);
  if (failure) {
    task->setError(failure);
    qCCritical(lcLLMCache, "Download failed: %s: %s", qUtf8Printable(modelID), qUtf8Printable(*failure));
    logModelDownloadEvent(QStringLiteral("llm"), modelID, diskSize, false, seconds);
    co_return;
  }
  task->setProgress(1.0);
  // Success forces the byte count to the total, so the finished task reads complete even if
  // progress reports stopped short.
  if (task->downloadedBytes() != task->totalBytes()) task->setDownloadedBytes(task->totalBytes());
  emit downloadTasksChanged();
  qCInfo(lcLLMCache, "Download completed: %s", qUtf8Printable(modelID));
  logModelDownloadEvent(QStringLiteral("llm"), modelID, diskSize, true, seconds);
}

void LLMService::updateDownloadProgress(const QString& modelID, double fraction, std::optional<double> speed) {
  if (ModelDownloadTask* task = downloadTask(modelID)) applyDownloadProgress(*task, fraction, speed);
}

std::optional<QString> LLMService::modelStoragePath(const QString& modelID) {
  if (!modelID.startsWith(QLatin1String("llamacpp/"))) return modelCacheDirectory(modelID);
  // A GGUF file shares its repository folder with the other quantisations: the file is the model.
  const auto row = LlamaCppCatalog::modelInfo(modelID);
  if (!row) return std::nullopt;
  const QString folder = LlamaCppCatalog::repositoryDirectory(row->hfRepoID);
  // The repository folder must stay inside the models root, as MLX folders must.
  if (!staysInsideRoot(folder)) return std::nullopt;
  return folder + QLatin1Char('/') + row->ggufFilename;
}

quint64 LLMService::storedBytes(const QString& modelID) {
  const std::optional<QString> path = modelStoragePath(modelID);
  if (!path) return 0;
  const QFileInfo info(*path);
  // A GGUF model is measured as its file, an MLX one as its whole folder; a missing path counts as
  // 0 bytes.
  if (info.isFile()) return quint64(info.size());
  return info.isDir() ? directorySize(*path) : 0;
}

QList<QPair<QString, quint64>> LLMService::cachedModels() {
  QList<QPair<QString, quint64>> cached;
  // Both catalogs are scanned in catalog order; models with nothing on disk are left out.
  for (const auto* models : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& row : *models)
      if (const quint64 size = storedBytes(row.id); size > 0) cached.append({row.id, size});
  return cached;
}

namespace {

// A stale entry would only fail the next size check; dropping it lets the folder go empty.
void forgetDownloadedFile(const QString& path) {
  const QFileInfo info(path);
  try {
    // A failed record update is only logged, so the deletion still completes.
    download_manifest::forget(info.absolutePath(), {info.fileName()});
  } catch (const FileWriteError& e) {
    qCWarning(lcLLMCache, "Could not update the download record: %s", e.what());
  }
}

}  // namespace

void LLMService::deleteModelCache(const QString& modelID) {
  const std::optional<QString> path = modelStoragePath(modelID);
  // An ID without a valid storage path is an error rather than a silent no-op.
  if (!path) throw LLMServiceError(LLMServiceError::Code::invalidModelID, modelID);
  const QFileInfo info(*path);
  // An interrupted transfer's part files go with the model, whether or not its file arrived.
  if (!info.isDir()) download_manifest::removePartFiles(*path);
  // Stays true when nothing exists at the path, so deleting a model absent from disk succeeds once
  // its part files are removed.
  bool removed = true;
  if (info.isSymLink()) {
    // A link is removed itself; what it points at stays.
    removed = QFile::remove(*path);
  } else if (info.isFile()) {
    removed = QFile::remove(*path);
    // The repository folder goes with its last model; another quantisation keeps it.
    QDir folder = info.absoluteDir();
    if (removed) forgetDownloadedFile(*path);
    // Hidden entries count, so a folder holding only hidden files is kept.
    if (removed && folder.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
      folder.rmdir(folder.absolutePath());
  } else if (info.isDir()) {
    removed = QDir(*path).removeRecursively();
  }
  // Failing to remove a link, file or folder raises deleteFailed with the path.
  if (!removed) throw LLMServiceError(LLMServiceError::Code::deleteFailed, *path);
  qCInfo(lcLLMCache, "Deleted model cache: %s", qUtf8Printable(modelID));
}

}  // namespace parlwise
