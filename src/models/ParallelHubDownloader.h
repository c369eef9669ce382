#pragma once
// Downloads the files of one model-hub repository in parallel into a local folder, with one
// combined, throttled progress callback. The hub's base address comes from the foundation's
// URL builders (HF_ENDPOINT moves it).
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "models/HubDownloadError.h"

namespace parlwise::ParallelHubDownloader {

// Fraction done (0 to 1) and the average speed in bytes per second, absent during the first
// half second. Called on the main thread.
using ProgressHandler = std::function<void(double fraction, std::optional<double> speed)>;

struct HubFile {
  QString path;      // repository-relative, as listed
  int64_t size = 0;  // as listed; 0 when the listing gives none

  bool operator==(const HubFile&) const = default;
};

// Lists the repository (below `pathPrefix` when given), selects the files matching `globs`
// (all when empty) and places each under `destinationDir`, with the prefix and its "/" cut
// from the front of its path. Files already present with their listed size are skipped.
// Each file is written to a hidden temporary name beside its destination and renamed when
// complete, only with the listing's size. The folder's download manifest loses the selected
// files' entries at the start and gets them back once every one is in place. Listing entries
// that are no plain relative path are left out. The first failure, or `cancel`, aborts every running transfer; the error
// (HubDownloadError or CancellationError) is thrown once all of them have stopped. Callers
// pass the token of their ModelDownloadTask's handle as `cancel`.
// Must be awaited on the main thread.
QCoro::Task<> download(QString repoID, QString revision, QStringList globs, std::optional<QString> pathPrefix,
                       QString destinationDir, ProgressHandler progressHandler = {},
                       CancellationToken cancel = {}, Clock& clock = Clock::system());

QCoro::Task<QList<HubFile>> listFiles(QString repoID, QString revision, std::optional<QString> pathPrefix,
                                      CancellationToken cancel = {});

// Matching files in listed order. "*" matches any run of characters within one path segment,
// "**" any run at all ("/" included), "?" one character other than "/".
QList<HubFile> filterFiles(const QList<HubFile>& files, const QStringList& globs);

// Where a listed file goes below the destination: the path with "prefix/" cut from its front.
// None when that path is empty, absolute, holds a backslash or has a "." or ".." segment, so a listing can
// never place a file outside the destination.
std::optional<QString> relativeDestinationPath(const QString& listedPath, const std::optional<QString>& pathPrefix);

// Size of the item at `path`, or none when there is nothing there.
std::optional<int64_t> existingFileSize(const QString& path);

}  // namespace parlwise::ParallelHubDownloader
