#include "models/ModelCacheScanner.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <filesystem>
#include <optional>

#include "catalog/EngineRegistry.h"
#include "foundation/AppConstants.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "models/ModelFiles.h"
#include "catalog/LLMModelInfo.h"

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
    for (const char* extension : {"safetensors", "gguf", "mlmodelc", "mlpackage"})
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

// What a cache root holds of the application's own models. A finding is never offered when its
// identifier is known, or when its folder is, or holds, the folder of a model in use: an
// identifier alone misses GGUF repositories, flat speech folders and owner folders that fall
// into the one-level case.
struct KnownModels {
  QSet<QString> ids;
  QStringList folders;

  void addFolderIfPresent(const QString& folder) {
    if (QFileInfo(folder).isDir()) folders.append(QDir::cleanPath(folder));
  }
  bool covers(const Found& f) const {
    if (ids.contains(f.id)) return true;
    const QString dir = QDir::cleanPath(f.directory);
    for (const QString& known : folders)
      if (known == dir || known.startsWith(dir + "/")) return true;
    return false;
  }
};

QList<OrphanEntry> orphans(const QList<Found>& found, const KnownModels& known, Kind kind) {
  QList<OrphanEntry> out;
  for (const Found& f : found)
    if (!known.covers(f)) out.append({f.id, kind, f.directory, f.size});
  return out;
}

// The speech caches hold their catalog models in two layouts: a flat folder named after the
// repository, and the hub layout "models/<owner>/<name>". The hub layout is scanned as a root
// of its own so that orphans in it are still found, under their repository ids.
QList<OrphanEntry> scanSpeechCache(const QString& rootName, const QStringList& catalogIDs, const QSet<QString>& passOver,
                                   Kind kind) {
  const auto root = cacheRoot(rootName);
  if (!root) return {};
  const QString hubRoot = QDir(*root).filePath("models");
  KnownModels known;
  for (const QString& id : catalogIDs) {
    known.ids << id << sanitizedRepoFolderName(id);
    known.addFolderIfPresent(QDir(*root).filePath(sanitizedRepoFolderName(id)));
    known.addFolderIfPresent(QDir(hubRoot).filePath(id));
  }
  QSet<QString> skipped = passOver;
  skipped.insert("models");
  return orphans(scanCacheEntries(*root, skipped) + scanCacheEntries(hubRoot, {}), known, kind);
}

}  // namespace

QList<OrphanEntry> scanOrphanedLLMCaches(const QList<GGUFModelFile>& ggufModels) {
  const auto root = cacheRoot("models");
  if (!root) return {};
  KnownModels known;
  for (const auto* catalog : {&llmAvailableModels(), &llmArchivedModels()}) {
    for (const auto& m : *catalog) {
      known.ids.insert(m.id);
      known.addFolderIfPresent(QDir(*root).filePath(m.id));
    }
  }
  // A GGUF repository folder belongs to the catalog while it holds one of the catalog's files.
  for (const GGUFModelFile& m : ggufModels) {
    const QString folder = QDir(*root).filePath(m.repository);
    if (QFileInfo(QDir(folder).filePath(m.file)).isFile()) known.addFolderIfPresent(folder);
  }
  return orphans(scanCacheEntries(*root, {}), known, Kind::llm);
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
