/*
 * Resolves each language model identifier to where it lives on disk, and from that answers whether
 * it is present, how large it is, and how to delete it. Identifiers starting with "llamacpp/" go
 * through the llama.cpp catalog to one GGUF file in its repository folder; all others go to
 * LLMService's cache folder. Size, listing and deletion all start from storagePath, so they agree
 * on which files belong to a model. Downloads keep one task per model in tasks_: downloadModel
 * reuses or creates the task and gives it a fresh cancellation token, then starts run. The run
 * coroutine fetches through ParallelHubDownloader and writes progress and the outcome back onto
 * that task.
 */
#include "refinement/LanguageModelStorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "asr/Qwen3ModelFiles.h"
#include "asr/QwenASRModelInfo.h"
#include "foundation/AppConstants.h"
#include "foundation/Log.h"
#include "foundation/ModelDownloadTask.h"
#include "models/ModelFiles.h"
#include "models/ParallelHubDownloader.h"
#include "refinement/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

PARLWISE_DEFINE_LOG(lcLanguageModelStorage, "LLMStorage")

namespace parlwise {
namespace {

// The prefix test is case-sensitive, so "LlamaCpp/x" is treated as a safetensors model.
bool isGguf(const QString& modelID) { return modelID.startsWith(QLatin1String("llamacpp/")); }

// A linear scan that returns the first entry with this id, or null.
const QwenASRModelInfo* qwenEntry(const QString& modelID) {
  for (const QwenASRModelInfo& m : qwenASRAvailableModels())
    if (m.id == modelID) return &m;
  return nullptr;
}

}  // namespace

namespace LanguageModelStorage {

// The available list is searched first, so an id listed in both catalogs resolves to its available
// entry.
const LLMModelInfo* catalogEntry(const QString& modelID) {
  for (const auto* list : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& m : *list)
      if (m.id == modelID) return &m;
  return nullptr;
}

// Example: "llamacpp/x" whose catalog row names repository R and file F gives
// repositoryDirectory(R) + "/" + F.
QString storagePath(const QString& modelID) {
  if (isGguf(modelID)) {
    const auto row = LlamaCppCatalog::modelInfo(modelID);
    // An identifier the llama.cpp catalog lacks has no file anywhere.
    if (!row) return {};
    return LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + QLatin1Char('/') + row->ggufFilename;
  }
  // No catalog check is made here, so any non-GGUF identifier gets a cache folder path.
  return LLMService::modelCacheDirectory(modelID);
}

bool isDownloaded(const QString& modelID) {
  if (isGguf(modelID)) return LlamaCppCatalog::isModelDownloaded(modelID);
  return isSafetensorsModelComplete(LLMService::modelCacheDirectory(modelID));
}

// A GGUF path is a file and counts only that file, leaving sibling quantisations out; a cache
// folder counts everything inside it.
uint64_t storedBytes(const QString& modelID) {
  const QString path = storagePath(modelID);
  // An empty path is a GGUF id unknown to the catalog.
  if (path.isEmpty()) return 0;
  const QFileInfo info(path);
  if (info.isFile()) return uint64_t(info.size());
  return directorySize(path);
}

QList<CachedLanguageModel> cachedModels() {
  QList<CachedLanguageModel> out;
  for (const auto* list : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& m : *list) {
      const QString path = storagePath(m.id);
      // Only models whose file or folder exists are listed, even when incomplete.
      if (path.isEmpty() || !QFileInfo::exists(path)) continue;
      out.append({m.id, storedBytes(m.id)});
    }
  return out;
}

// A missing path returns silently and is not logged.
void deleteModelCache(const QString& modelID) {
  const QString path = storagePath(modelID);
  if (path.isEmpty()) return;
  const QFileInfo info(path);
  if (info.isFile()) {
    QFile file(path);
    if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
    // The repository folder goes with its last model; another quantisation keeps it.
    QDir folder = info.absoluteDir();
    // Hidden entries count as content, so a folder that still holds any file is kept. The rmdir
    // result is not checked, so only the file removal can throw.
    if (folder.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) folder.rmdir(folder.absolutePath());
  } else if (info.isDir()) {
    if (!QDir(path).removeRecursively()) throw std::runtime_error("could not remove " + path.toStdString());
  } else {
    return;
  }
  qCInfo(lcLanguageModelStorage, "Deleted model cache: %s", qUtf8Printable(modelID));
}

}  // namespace LanguageModelStorage

// Qwen ASR identifiers are checked before the LLM catalogs.
bool isRequiredModelOnDisk(const QString& modelID) {
  if (qwenEntry(modelID)) {
    // qwen3ModelDirectory may throw while preparing the folder; any std::exception counts as "not
    // on disk".
    try {
      return safetensorsWeightsComplete(qwen3ModelDirectory(modelID));
    } catch (const std::exception&) {
      return false;
    }
  }
  return LanguageModelStorage::isDownloaded(modelID);
}

// Models already on disk add nothing, and ids found in neither catalog add 0. Example: one present
// and one missing model yields just the missing one's parsed size text.
uint64_t missingDownloadBytes(const QStringList& modelIDs) {
  uint64_t total = 0;
  for (const QString& id : modelIDs) {
    if (isRequiredModelOnDisk(id)) continue;
    if (const QwenASRModelInfo* speech = qwenEntry(id)) {
      total += parseSizeString(speech->sizeHint);
    } else if (const LLMModelInfo* text = LanguageModelStorage::catalogEntry(id)) {
      total += parseSizeString(text->diskSize);
    }
  }
  return total;
}

// --- downloads ---------------------------------------------------------------------------

LanguageModelDownloads& LanguageModelDownloads::shared() {
  // Created on first use and never deleted, so the instance and its tasks last until the process
  // exits.
  static LanguageModelDownloads* instance = new LanguageModelDownloads;
  return *instance;
}

ModelDownloadTask* LanguageModelDownloads::downloadTask(const QString& modelID) const { return tasks_.find(modelID); }

bool LanguageModelDownloads::isDownloading(const QString& modelID) const { return tasks_.isDownloading(modelID); }

void LanguageModelDownloads::downloadModel(const QString& modelID) {
  // A repeat request for a download that is still running is ignored.
  if (isDownloading(modelID)) return;
  bool made = false;
  // The signal is emitted only when obtain reports a new task; a reused task changes no list.
  ModelDownloadTask& task = tasks_.obtain(modelID, &made);
  if (made) emit downloadTasksChanged();
  const LLMModelInfo* entry = LanguageModelStorage::catalogEntry(modelID);
  // The expected size is 0 for ids missing from the LLM catalogs, such as many GGUF ids. When
  // begin returns false, no token is set and nothing starts.
  if (!task.begin(entry ? parseSizeString(entry->diskSize) : 0, availableDiskSpace())) return;
  // Each attempt gets a new token, which run copies before any suspension.
  task.setTask(std::make_shared<CancellationToken>());
  // Started without awaiting; the QPointer lets run see that the service is gone.
  run(QPointer<LanguageModelDownloads>(this), modelID);
}

QCoro::Task<> LanguageModelDownloads::run(QPointer<LanguageModelDownloads> self, QString modelID) {
  ModelDownloadTask* task = self ? self->downloadTask(modelID) : nullptr;
  if (!task || !task->task()) co_return;
  const CancellationToken cancel = *task->task();
  QPointer<ModelDownloadTask> watched(task);
  // Progress is dropped once the task is destroyed or no longer downloading. Example: fraction
  // 0.25 of 4,000,000,000 total bytes reports 1,000,000,000 downloaded.
  auto progress = [watched](double fraction, std::optional<double> speed) {
    if (!watched || !watched->isDownloading()) return;
    watched->setProgress(fraction);
    if (watched->totalBytes() != 0)
      watched->setDownloadedBytes(quint64(fraction * double(watched->totalBytes())));
    if (speed) watched->setDownloadSpeed(*speed);
  };
  std::optional<QString> failure;
  try {
    if (isGguf(modelID)) {
      const auto row = LlamaCppCatalog::modelInfo(modelID);
      if (!row) throw std::runtime_error("Unknown model: " + modelID.toStdString());
      // Only the one GGUF file is fetched, into the repository folder that other quantisations of
      // it share.
      auto downloading = ParallelHubDownloader::download(row->hfRepoID, QStringLiteral("main"), {row->ggufFilename},
                                                         std::nullopt,
                                                         LlamaCppCatalog::repositoryDirectory(row->hfRepoID),
                                                         progress, cancel);
      co_await std::move(downloading);
    } else {
      // The file patterns of a safetensors checkpoint: configs, weights, tokenizer files and chat
      // templates.
      const QStringList files{QStringLiteral("*.json"), QStringLiteral("*.safetensors"), QStringLiteral("*.txt"),
                              QStringLiteral("*.model"), QStringLiteral("*.jinja")};
      auto downloading = ParallelHubDownloader::download(modelID, QStringLiteral("main"), files, std::nullopt,
                                                         LLMService::modelCacheDirectory(modelID), progress, cancel);
      co_await std::move(downloading);
    }
  } catch (const CancellationError&) {
    co_return;  // cancel() already reset the task
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // The task may have been destroyed while the download was suspended.
  if (!watched) co_return;
  // Both success and failure clear the running state and token before the outcome is recorded.
  watched->setIsDownloading(false);
  watched->setTask(nullptr);
  if (failure) {
    watched->setError(failure);
    qCWarning(lcLanguageModelStorage, "LLM download failed: %s", qUtf8Printable(modelID));
    co_return;
  }
  // Success forces the bar to completion even if the last progress callback reported less.
  watched->setProgress(1);
  watched->setDownloadedBytes(watched->totalBytes());
}

}  // namespace parlwise
