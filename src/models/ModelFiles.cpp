/*
 * Decides whether a model folder on disk is usable and where a hub repository's folder lives.
 * Folder listings go through DirectoryScanCache, a process-wide, mutex-guarded map from folder to
 * listing that is reused for `ttl` seconds, so repeated checks do not rescan the disk. A
 * checkpoint counts as complete either by its download manifest or, for a folder without one, by
 * checking its files once and recording a manifest for them. The remaining helpers derive flat
 * folder names, cache roots and the hub layout.
 */
#include "models/ModelFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <chrono>

#include "foundation/AtomicFile.h"
#include "foundation/DownloadManifest.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "ml/Safetensors.h"

PARLWISE_DEFINE_LOG(lcModelFiles, "ModelFiles")

namespace parlwise {
namespace {

QString pathExtension(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf('.');
  // A dot at position 0 is no extension, so ".safetensors" has none while "a.b.gguf" gives "gguf".
  return dot > 0 ? name.mid(dot + 1) : QString();
}

}  // namespace

DirectoryScanCache& DirectoryScanCache::shared() {
  static DirectoryScanCache cache;
  return cache;
}

QStringList DirectoryScanCache::contents(const QString& folder) {
  // A monotonic clock: a wall clock set back would keep a stale listing for as long.
  const Clock::TimePoint now = clock_.now();
  {
    // The lock is held only for the lookup and the store, not for the disk read, so two threads
    // may scan the same folder at once and the later store wins. The age counts from before the
    // read.
    QMutexLocker locked(&lock_);
    const auto it = store_.constFind(folder);
    if (it != store_.constEnd() && now - it->readAt < std::chrono::duration<double>(ttl)) return it->listing;
  }
  QStringList listing;
  const QDir dir(folder);
  // A missing folder is stored as an empty listing and cached like any other.
  if (QFileInfo::exists(folder)) {
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted))
      listing.append(dir.filePath(name));
  }
  QMutexLocker locked(&lock_);
  store_.insert(folder, {now, listing});
  return listing;
}

bool directoryContainsFile(const QString& extension, const QString& folder, DirectoryScanCache& cache) {
  // Extensions compare case-sensitively: "x.SAFETENSORS" does not match "safetensors".
  for (const QString& entry : cache.contents(folder))
    if (pathExtension(entry) == extension) return true;
  return false;
}

bool containsSafetensors(const QString& folder) { return directoryContainsFile(QStringLiteral("safetensors"), folder); }

bool isSafetensorsModelComplete(const QString& folder, DirectoryScanCache& cache) {
  const QStringList listing = cache.contents(folder);
  if (listing.isEmpty()) return false;
  const QDir dir(folder);
  // config.json is checked on disk directly, not through the cached listing.
  if (!QFileInfo::exists(dir.filePath(QStringLiteral("config.json")))) return false;

  static const QRegularExpression shardName(QStringLiteral("^model-\\d+-of-\\d+\\.safetensors$"));
  bool hasWeights = false;
  bool sharded = false;
  for (const QString& entry : listing) {
    if (pathExtension(entry) == QLatin1String("safetensors")) hasWeights = true;
    // A name such as "model-00001-of-00003.safetensors" marks the folder as sharded; then every
    // shard the index names must exist, while an unsharded folder passes with any weights file.
    if (shardName.match(QFileInfo(entry).fileName()).hasMatch()) sharded = true;
  }
  if (!hasWeights) return false;
  if (!sharded) return true;

  const auto shards = safetensorsIndexShards(folder);
  if (!shards) return false;
  for (const QString& shard : *shards)
    if (!QFileInfo::exists(dir.filePath(shard))) return false;
  return true;
}

namespace {

// The manifest of a folder from before manifests: every required file and every weights file,
// each weights header checked against its file's size. None when one of them fails.
std::optional<download_manifest::Files> earlierVersionFiles(const QString& folder, const QStringList& requiredFiles) {
  const QDir dir(folder);
  download_manifest::Files files;
  for (const QString& name : requiredFiles) {
    const QFileInfo info(dir.filePath(name));
    if (!info.isFile()) return std::nullopt;
    files.insert(name, info.size());
  }
  try {
    const std::filesystem::path root(folder.toStdString());
    for (const auto& weights : ml::checkpointWeightFiles(root)) {
      // Reading the header throws SafetensorsError when it does not parse or does not fit the
      // file, which rejects the whole folder.
      ml::readSafetensors(weights);
      // Paths are stored relative and with forward slashes, so the manifest keys are the same on
      // every platform.
      const QString relative = QString::fromStdString(weights.lexically_relative(root).generic_string());
      files.insert(relative, QFileInfo(dir.filePath(relative)).size());
    }
  } catch (const ml::SafetensorsError& e) {
    qCInfo(lcModelFiles, "Cached model incomplete: %s", e.what());
    return std::nullopt;
  }
  if (const QString index = QStringLiteral("model.safetensors.index.json"); QFileInfo(dir.filePath(index)).isFile())
    files.insert(index, QFileInfo(dir.filePath(index)).size());
  return files;
}

}  // namespace

bool isDownloadedCheckpointComplete(const QString& folder, const QStringList& requiredFiles) {
  // When a manifest exists it alone decides; the file check below is never tried as a fallback.
  if (const auto manifest = download_manifest::read(folder)) return download_manifest::filesWhole(folder, *manifest);
  const auto files = earlierVersionFiles(folder, requiredFiles);
  if (!files) return false;
  try {
    // A folder that passed is recorded so later calls take the manifest path; a failed write is
    // only logged, the folder still counts as complete and is checked again next time.
    download_manifest::record(folder, *files);
  } catch (const FileWriteError& e) {
    qCWarning(lcModelFiles, "Could not record the checked model folder: %s", e.what());
  }
  return true;
}

std::optional<QSet<QString>> safetensorsIndexShards(const QString& folder) {
  QFile index(QDir(folder).filePath(QStringLiteral("model.safetensors.index.json")));
  if (!index.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(index.readAll());
  if (!document.isObject()) return std::nullopt;
  const QJsonValue weightMap = document.object().value(QStringLiteral("weight_map"));
  if (!weightMap.isObject()) return std::nullopt;
  QSet<QString> shards;
  for (const QJsonValue& file : weightMap.toObject()) {
    // One non-string value rejects the whole index; shards named by several tensors collapse into
    // one set entry.
    if (!file.isString()) return std::nullopt;
    shards.insert(file.toString());
  }
  return shards;
}

// Keeps ASCII letters, digits, '.', '_' and '-', replaces every other character with '_', then
// trims leading and trailing dots and underscores: "Qwen/Qwen3-ASR" gives "Qwen_Qwen3-ASR" and
// "../x" gives "x". A name with nothing left becomes "model".
QString sanitizedRepoFolderName(const QString& repoID) {
  QString out;
  for (const char32_t c : repoID.toUcs4()) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += kept ? QChar(char16_t(c)) : QChar('_');
  }
  qsizetype begin = 0, end = out.size();
  while (begin < end && (out[begin] == '.' || out[begin] == '_')) ++begin;
  while (end > begin && (out[end - 1] == '.' || out[end - 1] == '_')) --end;
  out = out.mid(begin, end - begin);
  return out.isEmpty() ? QStringLiteral("model") : out;
}

QString modelCacheRoot(const char* environmentVariable, const QString& cachesFolderName) {
  const QString configured = qEnvironmentVariable(environmentVariable);
  // A variable holding only whitespace counts as unset; any other value is used exactly as given,
  // untrimmed.
  if (!configured.trimmed().isEmpty()) return configured;
  return QDir(paths::caches()).filePath(cachesFolderName);
}

QString hubRepoFolder(const QString& root, const QString& repoID) {
  return QDir(root).filePath(QStringLiteral("models/") + repoID);
}

std::optional<QString> localRepoFolder(const QString& root, const QString& repoID,
                                       const std::function<bool(const QString&)>& flatFolderUsable) {
  const QString flat = QDir(root).filePath(sanitizedRepoFolderName(repoID));
  // The flat folder wins whenever the caller's test accepts it; otherwise the hub folder is
  // created (mkpath also succeeds when it exists), and none is returned only when creating it
  // fails.
  if (flatFolderUsable(flat)) return flat;
  const QString hub = hubRepoFolder(root, repoID);
  if (!QDir().mkpath(hub)) return std::nullopt;
  return hub;
}

}  // namespace parlwise
