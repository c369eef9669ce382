#pragma once
// Where the Cohere model lives on disk and how its repository is fetched: the cache root
// ("COHERE_CACHE_DIR" when not blank, used as given), the model folder of a repository, and
// the fetch of the nine file patterns at revision "main" into it.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

#include "foundation/async/Cancellation.h"
#include "models/ParallelHubDownloader.h"

namespace parlwise {

QString cohereCacheRoot();
// <root>/<sanitized id> when it holds a safetensors file; otherwise <root>/models/<id>, created
// with its parents. Throws CohereDownloadError(failedToDownload) when that cannot be created.
QString cohereModelDirectory(const QString& repoID);
QStringList cohereFilePatterns();

// Fetches the repository into `folder`; each file is written beside its place and renamed
// when complete. Throws CohereDownloadError(failedToDownload) with "<id>: <cause>".
QCoro::Task<> fetchCohereRepository(QString repoID, QString folder, ParallelHubDownloader::ProgressHandler progress,
                                    CancellationToken cancel = {});

}  // namespace parlwise
