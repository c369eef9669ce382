#pragma once
// Where Qwen3 speech checkpoints live: the cache root, the folder of one repository, and
// whether a folder's weights are complete.
#include <QString>
#include <QStringList>
#include "foundation/CodedError.h"
#include <exception>
#include <map>
#include <string>

#include "ml/Safetensors.h"

namespace parlwise {

enum class Qwen3DownloadErrorCode { folderNotCreated, failedToDownload, noWeightsFound };

class Qwen3DownloadError : public CodedError<Qwen3DownloadErrorCode> {
 public:
  Qwen3DownloadError(Code code, QString description) : CodedError(code, std::move(description)) {}
  // "Failed to download: <repository>: <cause>", the text both Qwen3-ASR engines give.
  static Qwen3DownloadError failedToDownload(const QString& repoID, const QString& cause) {
    return {Code::failedToDownload, QStringLiteral("Failed to download: ") + repoID + QStringLiteral(": ") + cause};
  }
};

// "QWEN3_CACHE_DIR" when it is not blank (used as given), else <caches>/qwen3-speech. Not created.
QString qwen3CacheRoot();

// The flat folder <root>/<sanitized id> when its weights are complete; otherwise the hub
// folder <root>/models/<owner>/<name>, created with its parents. Throws Qwen3DownloadError
// when that folder cannot be created.
QString qwen3ModelDirectory(const QString& repoID);

// The folder holds a finished download of a checkpoint (configuration, tokenizer and every
// weights file whole), or a folder of an earlier version that passes the same checks.
bool safetensorsWeightsComplete(const QString& folder);

// The files a Qwen3 checkpoint download fetches, in order.
QStringList qwen3CheckpointFilePatterns();

// Every tensor of the weights files the checkpoint names (its index or download manifest),
// mapped in place; a name in two files keeps the later file's. Throws
// Qwen3DownloadError(noWeightsFound) without any such file, ml::SafetensorsError for a
// truncated or malformed file or a shard the index names but the folder lacks.
std::map<std::string, ml::TensorView> loadAllSafetensors(const QString& folder);

}  // namespace parlwise
