/*
 * Implements the model cache: error factories with fixed message prefixes, the cache root and
 * per-repository folders, the completeness checks for talker, codec and codec packages, and weight
 * loading. A folder without any weights becomes a download error here, so callers see one error
 * family for missing files. Every function works only from its arguments and the file system, so
 * any of them can be called on its own.
 */
#include "tts/qwen3/Qwen3TTSModelCache.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>

#include "models/ModelFiles.h"

namespace parlwise {

Qwen3TTSDownloadError Qwen3TTSDownloadError::failedToDownload(const QString& detail) {
  return {Code::failedToDownload, QStringLiteral("Failed to download: ") + detail};
}

Qwen3TTSDownloadError Qwen3TTSDownloadError::noWeightsFound(const QString& folder) {
  return {Code::noWeightsFound, QStringLiteral("No safetensors files found in: ") + folder};
}

Qwen3TTSDownloadError Qwen3TTSDownloadError::configMissing(const QString& folder) {
  return {Code::configMissing, QStringLiteral("config.json not found in: ") + folder};
}

Qwen3TTSDownloadError Qwen3TTSDownloadError::folderNotCreated(const QString& folder) {
  return {Code::folderNotCreated, QStringLiteral("Could not create the model folder: ") + folder};
}

QString Qwen3TTSModelCache::cacheRootDirectory() {
  return modelCacheRoot("QWEN3_TTS_CACHE_DIR", QStringLiteral("qwen3-tts"));
}

QString Qwen3TTSModelCache::localRepoDirectory(const QString& repoID) {
  const QString root = cacheRootDirectory();
  // localRepoFolder gives a folder or none. None becomes folderNotCreated, and the error names the
  // hub folder under the same root.
  if (auto folder = localRepoFolder(root, repoID, containsSafetensors)) return *folder;
  throw Qwen3TTSDownloadError::folderNotCreated(hubRepoFolder(root, repoID));
}

bool Qwen3TTSModelCache::isTalkerDownloaded(const QString& folder) {
  // The talker also needs its configuration, vocabulary and merges files before its download
  // counts as complete.
  return isDownloadedCheckpointComplete(
      folder, {QStringLiteral("config.json"), QStringLiteral("vocab.json"), QStringLiteral("merges.txt")});
}

bool Qwen3TTSModelCache::isCodecDownloaded(const QString& folder) {
  // The codec reads its configuration with a fallback for each key, so only its weights count.
  return isDownloadedCheckpointComplete(folder, {});
}

bool Qwen3TTSModelCache::isDownloaded(const QString& talkerFolder, const QString& codecFolder) {
  return isTalkerDownloaded(talkerFolder) && isCodecDownloaded(codecFolder);
}

QString Qwen3TTSModelCache::coreMLPackagesDirectory() {
  return QDir(cacheRootDirectory()).filePath(QStringLiteral("coreml"));
}

namespace {

// True only when all three packages hold their Manifest.json. A package folder without one counts
// as missing.
bool holdsCodecPackages(const QString& folder) {
  const QDir dir(folder);
  for (const char* package : {Qwen3TTSModelCache::kDecoderPackage, Qwen3TTSModelCache::kEncoderPackage,
                              Qwen3TTSModelCache::kSpeakerEncoderPackage})
    if (!QFileInfo::exists(dir.filePath(QString::fromLatin1(package) + QStringLiteral("/Manifest.json"))))
      return false;
  return true;
}

}  // namespace

bool Qwen3TTSModelCache::isCoreMLCodecAvailable() {
  // A hand-placed set under <root>/coreml is enough on its own, and the repository folder is not
  // touched then.
  if (holdsCodecPackages(coreMLPackagesDirectory())) return true;
  QString repoFolder;
  try {
    // Resolving the repository folder may create it. When that throws, the check looks at the
    // hand-placed folder instead.
    repoFolder = localRepoDirectory(QString::fromLatin1(kCoreMLRepoID));
  } catch (const Qwen3TTSDownloadError&) {
    repoFolder = coreMLPackagesDirectory();
  }
  return holdsCodecPackages(repoFolder);
}

std::map<std::string, ml::TensorView> Qwen3TTSModelCache::loadSafetensorsWeights(const QString& folder) {
  try {
    return ml::readSafetensorsFolder(std::filesystem::path(folder.toStdString()));
  } catch (const ml::SafetensorsError& e) {
    // Only the no-weights case becomes a download error. Every other safetensors error propagates
    // unchanged.
    if (e.code() != ml::SafetensorsErrorCode::noWeights) throw;
    throw Qwen3TTSDownloadError::noWeightsFound(folder);
  }
}

}  // namespace parlwise
