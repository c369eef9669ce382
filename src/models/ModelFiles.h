#pragma once
// The questions every model owner asks of its cache folders: what a folder holds, whether it
// holds a complete safetensors model, and which folder name a repository gets. None of them
// fails or logs; a problem reads as absent. Callable from any thread.
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "foundation/async/Clock.h"

namespace parlwise {

// Folder listings kept for one second, so repeated questions about one folder within a
// second read the disk once.
class DirectoryScanCache {
 public:
  static constexpr double ttl = 1.0;

  explicit DirectoryScanCache(Clock& clock = Clock::system()) : clock_(clock) {}
  static DirectoryScanCache& shared();

  // Full paths of the folder's immediate entries (hidden ones too) in the file system's
  // order; empty when the folder is missing or unreadable. Keyed by the path as given.
  QStringList contents(const QString& folder);

 private:
  struct Entry {
    Clock::TimePoint readAt;
    QStringList listing;
  };
  Clock& clock_;
  QMutex lock_;
  QHash<QString, Entry> store_;
};

// True when an entry of the folder has exactly this extension (no dot, case-sensitive).
bool directoryContainsFile(const QString& extension, const QString& folder,
                           DirectoryScanCache& cache = DirectoryScanCache::shared());

// A ".safetensors" entry, through the shared listing cache.
bool containsSafetensors(const QString& folder);

// "config.json", safetensors weights and, when the weights are sharded, every shard the
// index names.
bool isSafetensorsModelComplete(const QString& folder, DirectoryScanCache& cache = DirectoryScanCache::shared());

// Whether the folder holds a finished download: its download manifest's files are all present
// at their recorded sizes. A folder without a manifest (made by an earlier version, placed by
// hand, or left by a download that never finished) counts when every one of `requiredFiles`
// is present and every weights file it names has a safetensors header that fits its file; its
// manifest is then written.
bool isDownloadedCheckpointComplete(const QString& folder, const QStringList& requiredFiles);

// The distinct shard file names of the folder's "model.safetensors.index.json" ("weight_map"
// values); none when the index is missing, unreadable or not of that shape.
std::optional<QSet<QString>> safetensorsIndexShards(const QString& folder);

// The folder name of a repository id: "/" and every scalar outside [A-Za-z0-9._-] become
// "_", leading and trailing "." and "_" are trimmed, and nothing left gives "model".
QString sanitizedRepoFolderName(const QString& repoID);

// The cache root of one model family: the environment variable's value when it is set and not
// blank (used as given, blanks included), else <caches>/<cachesFolderName>. Not created.
QString modelCacheRoot(const char* environmentVariable, const QString& cachesFolderName);

// Where the hub downloads a repository under a cache root: <root>/models/<owner>/<name>.
QString hubRepoFolder(const QString& root, const QString& repoID);

// The local folder of a repository: <root>/<sanitized id> when `flatFolderUsable` accepts it
// (a folder placed there by hand), else the hub folder, created with its parents. Absent
// when that folder cannot be created. Never downloads.
std::optional<QString> localRepoFolder(const QString& root, const QString& repoID,
                                       const std::function<bool(const QString& folder)>& flatFolderUsable);

}  // namespace parlwise
