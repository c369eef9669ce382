#pragma once
// Finds model folders in the caches folder that no catalog knows any more, sizes them, and
// deletes the ones the user agrees to remove. Symbolic links are never followed.
#include <QList>
#include <QString>
#include <cstdint>
#include <exception>
#include <string>

namespace parlwise {

class ModelCacheScannerError : public std::exception {
 public:
  enum class Case { removalFailed };
  ModelCacheScannerError(QString path, QString reason);
  Case errorCase() const { return Case::removalFailed; }
  const QString& path() const { return path_; }
  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString path_;
  QString description_;
  std::string what_;
};

namespace ModelCacheScanner {

enum class Kind { llm, qwenASR, cohereASR };

struct OrphanEntry {
  QString id;         // "owner/name" two levels below the root, or the folder name
  Kind kind;
  QString directory;  // the folder to delete
  uint64_t size = 0;  // bytes of the regular files below it, hidden ones not counted

  bool operator==(const OrphanEntry&) const = default;
};

// A GGUF model of the language-model catalogs: the file "<repository>/<file>" below the root.
struct GGUFModelFile {
  QString repository;  // "owner/name"
  QString file;
};

// Each returns its findings in the order the folders were found; anything unreadable counts
// as absent. Main thread. The GGUF models are handed in by the caller, whose engine owns them.
QList<OrphanEntry> scanOrphanedLLMCaches(const QList<GGUFModelFile>& ggufModels);
QList<OrphanEntry> scanOrphanedQwenASRCaches();
QList<OrphanEntry> scanOrphanedCohereASRCaches();

// Removes the entry's folder with everything below it; throws ModelCacheScannerError.
void deleteOrphans(const OrphanEntry& entry);

}  // namespace ModelCacheScanner
}  // namespace parlwise
