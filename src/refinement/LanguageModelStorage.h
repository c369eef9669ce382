#pragma once
// Where each catalog language model lives on disk, whether it is there, what it takes, its
// deletion, and its downloads (one observable task per model, kept for the whole run).
// GGUF models sit in their hub repository's folder beside other quantisations of the same
// repository, so their size and deletion are the GGUF file's alone. Main thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "foundation/ModelDownloadTask.h"

namespace parlwise {

struct LLMModelInfo;

struct CachedLanguageModel {
  QString id;
  uint64_t bytes = 0;
  bool operator==(const CachedLanguageModel&) const = default;
};

namespace LanguageModelStorage {

// The available catalog followed by the archived one; null for an identifier neither holds.
const LLMModelInfo* catalogEntry(const QString& modelID);
// "llamacpp/" models: the GGUF file in its repository folder; others: the model's cache folder.
QString storagePath(const QString& modelID);
// GGUF: the file exists; others: complete safetensors weights in the cache folder.
bool isDownloaded(const QString& modelID);
// Bytes of the model's own files; 0 when nothing is there.
uint64_t storedBytes(const QString& modelID);
// Catalog models (available, then archived) with something on disk, in catalog order.
QList<CachedLanguageModel> cachedModels();
// Removes the model's files (for a GGUF its file, and the repository folder once empty).
// Throws std::runtime_error with the file system's complaint.
void deleteModelCache(const QString& modelID);

}  // namespace LanguageModelStorage

// Whether a model a mode needs is on disk: Qwen3-ASR checkpoints by their weights, GGUF
// models by their file, other language models by complete safetensors weights. A folder
// that cannot be made counts as missing.
bool isRequiredModelOnDisk(const QString& modelID);
// Bytes still to fetch for the identifiers, from the catalogs' size texts.
uint64_t missingDownloadBytes(const QStringList& modelIDs);

class LanguageModelDownloads : public QObject {
  Q_OBJECT
 public:
  static LanguageModelDownloads& shared();

  // Nothing while the model downloads; else (re)uses its task, checks the disk space against
  // the catalog size and starts the download.
  void downloadModel(const QString& modelID);
  ModelDownloadTask* downloadTask(const QString& modelID) const;
  bool isDownloading(const QString& modelID) const;

 signals:
  void downloadTasksChanged();

 private:
  static QCoro::Task<> run(QPointer<LanguageModelDownloads> self, QString modelID);

  ModelDownloadTasks tasks_;
};

}  // namespace parlwise
