#pragma once
// The Core ML conversion of Cohere Transcribe: seven files of one hub repository at a pinned
// commit, fetched one after another into a local folder. A file that exists with a size above
// 0 counts as done, so an interrupted run resumes with the first missing file; files reach
// their places only by a rename once complete.
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/CodedError.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "models/ParallelHubDownloader.h"

namespace parlwise {

enum class CoreMLDownloadErrorCode { httpError };

class CoreMLDownloadError : public CodedError<CoreMLDownloadErrorCode> {
 public:
  // "Download failed (HTTP <status>): <file name>"; status -1 for an answer that is no HTTP answer.
  CoreMLDownloadError(int statusCode, QString fileName);
  int statusCode() const { return statusCode_; }
  const QString& fileName() const { return fileName_; }

 private:
  int statusCode_;
  QString fileName_;
};

struct CoreMLCohereFile {
  QString relativePath;
  uint64_t expectedBytes;
};

// In download order.
const std::vector<CoreMLCohereFile>& coreMLCohereFiles();
uint64_t coreMLCohereTotalBytes();
// <hub>/<repository>/resolve/<pinned commit>/q8
QString coreMLCohereBaseURL();

// Fraction 0..1 of the whole download and, once half a second has passed, the average speed
// of the bytes fetched in this run; called on the main thread.
using CoreMLDownloadProgress = ParallelHubDownloader::ProgressHandler;

// Throws CoreMLDownloadError, or HubDownloadError for transport and file-system failures
// (a body shorter or longer than its Content-Length among them). Await on the main thread.
QCoro::Task<> downloadCoreMLCohereModels(QString destination, CoreMLDownloadProgress onProgress = {},
                                         CancellationToken cancel = {}, Clock& clock = Clock::system());

// All seven files exist under `folder` (sizes not compared).
bool isCoreMLCohereDownloaded(const QString& folder);

// Removes the folder with its content when it exists; throws std::runtime_error when it
// cannot be removed.
void deleteCoreMLCohereCache(const QString& folder);

}  // namespace parlwise
