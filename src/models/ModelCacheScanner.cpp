#include "models/ModelCacheScanner.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <filesystem>
#include <optional>

#include "asr/EngineRegistry.h"
#include "foundation/AppConstants.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "models/ModelFiles.h"
#include "refinement/LLMModelInfo.h"

PARLWISE_DEFINE_LOG(lcModelCacheScanner, "ModelCacheScanner")

namespace parlwise {

ModelCacheScannerError::ModelCacheScannerError(QString path, QString reason)
    : path_(std::move(path)),
      description_(QStringLiteral("Could not delete %1: %2").arg(path_, reason)),
      what_(description_.toStdString()) {}

namespace ModelCacheScanner {
namespace {

QStringList catalogIDs(ASREngine engine) {
  QStringList ids;
  for (const SpeechModelEntry& m : EngineRegistry::row(engine).catalog) ids << m.id;
  return ids;
}

struct Found {
  QString id;
  QString directory;
  uint64_t size;
};

// Real folders only: a link to a folder is passed over, so nothing outside the cache is
// ever sized or deleted through it.
QList<QFileInfo> subfolders(const QString& folder) {
  QList<QFileInfo> out;
  for (const QFileInfo& info :
       QDir(folder).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
    if (!info.isSymLink()) out.append(info);
  }
  return out;
}

bool containsModelFiles(const QList<QString>& folders) {
  for (const QString& folder : folders) {
    for (const char* extension : {"safetensors", "mlmodelc", "mlpackage"})
      if (directoryContainsFile(extension, folder)) return true;
  }
  return false;
}

QList<Found> scanCacheEntries(const QString& root, const QSet<QString>& passOver) {
  QList<Found> found;
  if (!QFileInfo::exists(root)) return found;
  for (const QFileInfo& child : subfolders(root)) {
    if (passOver.contains(child.fileName())) continue;
    const QList<QFileInfo> models = subfolders(child.filePath());
    QList<QString> modelPaths;
    for (const QFileInfo& m : models) modelPaths.append(m.filePath());
    if (!models.isEmpty() && containsModelFiles(modelPaths)) {
      for (const QFileInfo& model : models) {
        const uint64_t size = directorySize(model.filePath());
        if (size > 0) found.append({child.fileName() + "/" + model.fileName(), model.filePath(), size});
      }
    } else {
      const uint64_t size = directorySize(child.filePath());
      if (size > 0) found.append({child.fileName(), child.filePath(), size});
    }
  }
  return found;
}

std::optional<QString> cacheRoot(const QString& name) {
  const QString caches = paths::caches();
  if (caches.isEmpty()) return std::nullopt;
  return QDir(caches).filePath(name);
}

QList<OrphanEntry> toEntries(const QList<Found>& found, Kind kind) {
  QList<OrphanEntry> out;
  for (const Found& f : found) out.append({f.id, kind, f.directory, f.size});
  return out;
}

// The speech caches hold their catalog models in two layouts: a flat folder named after the
// repository, and the hub layout "models/<owner>/<name>". Neither may be reported while it
// holds a catalog model; the hub layout is scanned as a root of its own so that orphans in it
// are still found, under their repository ids.
QList<OrphanEntry> scanSpeechCache(const QString& rootName, const QStringList& catalogIDs, const QSet<QString>& passOver,
                                   Kind kind) {
  const auto root = cacheRoot(rootName);
  if (!root) return {};
  const QString hubRoot = QDir(*root).filePath("models");
  QStringList weightFolders;
  for (const QString& id : catalogIDs) {
    for (const QString& folder : {QDir(*root).filePath(sanitizedRepoFolderName(id)), QDir(hubRoot).filePath(id)})
      if (containsModelFiles({folder})) weightFolders.append(folder);
  }
  auto holdsCatalogModel = [&](const QString& dir) {
    for (const QString& w : weightFolders)
      if (w == dir || w.startsWith(dir + "/")) return true;
    return false;
  };

  QSet<QString> skipped = passOver;
  skipped.insert("models");
  QList<Found> found = scanCacheEntries(*root, skipped);
  found += scanCacheEntries(hubRoot, {});
  const QSet<QString> known(catalogIDs.begin(), catalogIDs.end());
  QList<Found> orphans;
  for (const Found& f : found)
    if (!known.contains(f.id) && !holdsCatalogModel(f.directory)) orphans.append(f);
  return toEntries(orphans, kind);
}

}  // namespace

QList<OrphanEntry> scanOrphanedLLMCaches() {
  const auto root = cacheRoot("models");
  if (!root) return {};
  QSet<QString> known;
  for (const auto& m : llmAvailableModels()) known.insert(m.id);
  for (const auto& m : llmArchivedModels()) known.insert(m.id);
  QList<Found> orphans;
  for (const Found& f : scanCacheEntries(*root, {}))
    if (!known.contains(f.id)) orphans.append(f);
  return toEntries(orphans, Kind::llm);
}

QList<OrphanEntry> scanOrphanedQwenASRCaches() {
  return scanSpeechCache("qwen3-speech", catalogIDs(ASREngine::qwen), {}, Kind::qwenASR);
}

QList<OrphanEntry> scanOrphanedCohereASRCaches() {
  return scanSpeechCache("cohere-transcribe", catalogIDs(ASREngine::cohere), {"coreml-q8"}, Kind::cohereASR);
}

void deleteOrphans(const OrphanEntry& entry) {
  const std::filesystem::path dir = entry.directory.toStdString();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec)))
    throw ModelCacheScannerError(entry.directory, "No such file or directory");
  // remove_all removes links themselves, never what they point to.
  std::filesystem::remove_all(dir, ec);
  if (ec) throw ModelCacheScannerError(entry.directory, QString::fromStdString(ec.message()));
  qCInfo(lcModelCacheScanner, "Deleted orphan cache: %s (%llu bytes)", qUtf8Printable(entry.id),
         static_cast<unsigned long long>(entry.size));
}

}  // namespace ModelCacheScanner
}  // namespace parlwise
