/*
 * Resolves where Qwen3 speech checkpoints sit on disk and reads their weights. The cache root
 * comes from the shared model-cache helper, a repository folder is chosen through a completeness
 * check, and loading maps every safetensors tensor, turning the no-weights case into a Qwen3
 * download error.
 */
#include "asr/Qwen3ModelFiles.h"

#include "models/ModelFiles.h"

namespace parlwise {

QString qwen3CacheRoot() { return modelCacheRoot("QWEN3_CACHE_DIR", QStringLiteral("qwen3-speech")); }

QString qwen3ModelDirectory(const QString& repoID) {
  const QString root = qwen3CacheRoot();
  // The completeness predicate decides which folder localRepoFolder accepts; an empty result means
  // no usable folder, reported with the hub folder path.
  if (auto folder = localRepoFolder(root, repoID, safetensorsWeightsComplete)) return *folder;
  throw Qwen3DownloadError(Qwen3DownloadError::Code::folderNotCreated,
                           QStringLiteral("Could not create the model folder: ") + hubRepoFolder(root, repoID));
}

bool safetensorsWeightsComplete(const QString& folder) {
  return isDownloadedCheckpointComplete(
      folder, {QStringLiteral("config.json"), QStringLiteral("vocab.json"), QStringLiteral("merges.txt")});
}

QStringList qwen3CheckpointFilePatterns() {
  return {QStringLiteral("config.json"),        QStringLiteral("*.safetensors"),
          QStringLiteral("model.safetensors.index.json"), QStringLiteral("vocab.json"),
          QStringLiteral("merges.txt"),         QStringLiteral("tokenizer_config.json")};
}

std::map<std::string, ml::TensorView> loadAllSafetensors(const QString& folder) {
  try {
    return ml::readSafetensorsFolder(std::filesystem::path(folder.toStdString()));
  } catch (const ml::SafetensorsError& e) {
    // Every other safetensors failure propagates unchanged; only the empty-folder case is
    // translated.
    if (e.code() != ml::SafetensorsErrorCode::noWeights) throw;
    throw Qwen3DownloadError(Qwen3DownloadError::Code::noWeightsFound,
                             QStringLiteral("No safetensors files found in: ") + folder);
  }
}

}  // namespace parlwise
