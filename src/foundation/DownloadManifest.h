#pragma once
// The record a finished model download leaves in its folder: every file it placed there and
// its size. It is written last and atomically, so a folder without it (or with a file that
// no longer has its size) was never completely downloaded. Callable from any thread.
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace parlwise::download_manifest {

// Hidden, so that nothing listing a folder's model files takes it for one.
inline constexpr char kFileName[] = ".download-manifest.json";

// Folder-relative path ("/" between segments) to size in bytes.
using Files = QMap<QString, int64_t>;

// None when the folder has no manifest or it is not of its shape.
std::optional<Files> read(const QString& folder);

// Every file present as a regular file of its recorded size.
bool filesWhole(const QString& folder, const Files& files);

// Adds or replaces these entries. Throws FileWriteError.
void record(const QString& folder, const Files& files);

// Drops these entries before they are fetched again; the manifest goes with its last entry.
void forget(const QString& folder, const QStringList& paths);

// A path a listing may place below a folder: not empty, not absolute, no "." or ".." segment,
// no "\" and no empty segment.
bool isSafeRelativePath(const QString& path);

// The hidden part name of one transfer into `destinationFile`: ".<name>.<random>.incomplete".
QString partFilePath(const QString& destinationFile, uint32_t random);

// Removes every part file left beside `destinationFile` by an interrupted transfer.
void removePartFiles(const QString& destinationFile);

}  // namespace parlwise::download_manifest
