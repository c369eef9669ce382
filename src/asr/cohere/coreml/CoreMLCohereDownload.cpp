/*
 * Fetches a fixed list of package files, one after another, from a pinned hub revision into a
 * destination folder. Files already on disk with a nonzero size are skipped. Overall progress is
 * reported as completed bytes over the table's summed expected sizes. The file table feeds the
 * total, the presence checks and the download loop, and the base URL is joined with each relative
 * path to form the address. An HTTP refusal becomes a CoreMLDownloadError naming the file.
 */
#include "asr/cohere/coreml/CoreMLCohereDownload.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/AppConstants.h"
#include "foundation/Log.h"
#include "models/HubDownloadError.h"
#include "models/HubFileTransfer.h"
#include "models/ProgressTracker.h"

PARLWISE_DEFINE_LOG(lcCoreMLDownload, "CoreMLDownload")

namespace parlwise {

namespace {

const QString kRepository = QStringLiteral("FluidInference/cohere-transcribe-03-2026-coreml");
// A commit, never a branch: the pipeline is written against exactly these packages.
const QString kRevision = QStringLiteral("5445ab86485cb1ec1c3d6d1839f5631fbaa77e21");
const QString kFolder = QStringLiteral("q8");

// relativePath contains the package's subfolders separated by forward slashes, and QDir::filePath
// appends them under the destination as they are.
QString localPath(const QString& destination, const CoreMLCohereFile& file) { return QDir(destination).filePath(file.relativePath); }

// A zero-length file counts as missing and is fetched again, while isCoreMLCohereDownloaded checks
// only that each file exists.
bool present(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.size() > 0;
}

}  // namespace

CoreMLDownloadError::CoreMLDownloadError(int statusCode, QString fileName)
    : CodedError(CoreMLDownloadErrorCode::httpError, QStringLiteral("Download failed (HTTP %1): %2").arg(statusCode).arg(fileName)),
      statusCode_(statusCode),
      fileName_(std::move(fileName)) {}

// The sizes are approximate; here they serve only as progress weights and as the divisor when no
// Content-Length arrives.
const std::vector<CoreMLCohereFile>& coreMLCohereFiles() {
  static const std::vector<CoreMLCohereFile> files = {
      {QStringLiteral("cohere_encoder.mlpackage/Manifest.json"), 617},
      {QStringLiteral("cohere_encoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"), 1400000},
      {QStringLiteral("cohere_encoder.mlpackage/Data/com.apple.CoreML/weights/weight.bin"), 1952000000},
      {QStringLiteral("cohere_decoder_stateful.mlpackage/Manifest.json"), 617},
      {QStringLiteral("cohere_decoder_stateful.mlpackage/Data/com.apple.CoreML/model.mlmodel"), 201000},
      {QStringLiteral("cohere_decoder_stateful.mlpackage/Data/com.apple.CoreML/weights/weight.bin"), 152700000},
      {QStringLiteral("vocab.json"), 339000},
  };
  return files;
}

uint64_t coreMLCohereTotalBytes() {
  // Summed once, on first use; a static local's initialiser runs a single time even when callers
  // race.
  static const uint64_t total = [] {
    uint64_t sum = 0;
    for (const auto& f : coreMLCohereFiles()) sum += f.expectedBytes;
    return sum;
  }();
  return total;
}

QString coreMLCohereBaseURL() { return hubResolveURLString(kRepository, kRevision, kFolder); }

bool isCoreMLCohereDownloaded(const QString& folder) {
  return std::all_of(coreMLCohereFiles().begin(), coreMLCohereFiles().end(),
                     [&](const CoreMLCohereFile& f) { return QFileInfo::exists(localPath(folder, f)); });
}

void deleteCoreMLCohereCache(const QString& folder) {
  // A missing folder is a no-op, so deleting twice does not throw.
  if (!QFileInfo::exists(folder)) return;
  if (!QDir(folder).removeRecursively()) throw std::runtime_error("could not delete " + folder.toStdString());
  qCInfo(lcCoreMLDownload, "Deleted CoreML cache");
}

QCoro::Task<> downloadCoreMLCohereModels(QString destination, CoreMLDownloadProgress onProgress,
                                         CancellationToken cancel, Clock& clock) {
  auto report = [onProgress](double fraction, std::optional<double> speed = std::nullopt) {
    if (onProgress) onProgress(fraction, speed);
  };
  // This is the existence-only check, so an early return does not confirm any file's size.
  if (isCoreMLCohereDownloaded(destination)) {
    qCInfo(lcCoreMLDownload, "CoreML models already downloaded");
    report(1.0);
    co_return;
  }
  // With the table's sizes the total is 2,106,641,234 bytes, so finding the first three files in
  // place reports 1,953,400,617 / 2,106,641,234, about 0.93.
  const double total = double(coreMLCohereTotalBytes());
  qCInfo(lcCoreMLDownload, "Downloading CoreML Cohere models (~%lluMB)...",
         static_cast<unsigned long long>(coreMLCohereTotalBytes() / 1000000));
  const QString base = coreMLCohereBaseURL();
  uint64_t completed = 0;
  // Only the bytes that travel count towards the speed, not the files already in place.
  auto speedometer = std::make_shared<ProgressTracker>(0, clock);
  for (const CoreMLCohereFile& file : coreMLCohereFiles()) {
    const QString target = localPath(destination, file);
    if (present(target)) {
      completed += file.expectedBytes;
      report(double(completed) / total);
      continue;
    }
    const QString address = base + QLatin1Char('/') + file.relativePath;
    // The speedometer is shared by every file's hook, so its average spans the whole run rather
    // than restarting per file.
    HubFileTransfer::Hooks hooks;
    // Without a Content-Length the table's size stands in; more bytes than expected cap at the whole file.
    hooks.onBytes = [report, completed, total, expected = file.expectedBytes, speedometer](
                        int64_t chunk, int64_t received, std::optional<int64_t> declared) {
      // completed is captured by value when the hook is built, so it holds only earlier files'
      // bytes, and the current file's share is floored. Example: expected 152,700,000, declared
      // 152,700,000 and 76,350,000 received gives fraction 0.5, adding 76,350,000 to completed.
      const double divisor = declared && *declared > 0 ? double(*declared) : double(std::max<uint64_t>(expected, 1));
      const double fraction = std::min(1.0, double(received) / divisor);
      report((double(completed) + std::floor(fraction * double(expected))) / total, speedometer->addBytes(chunk).speed);
    };
    // Only an HTTP refusal is translated, keeping its status and taking the file name from the
    // address's last path segment; every other transfer error propagates as thrown.
    std::optional<int> refusedStatus;
    try {
      auto fetching = HubFileTransfer::fetch(address, target, std::move(hooks), cancel, clock);
      co_await std::move(fetching);
    } catch (const HubDownloadError& e) {
      if (e.errorCase() != HubDownloadError::Case::httpError) throw;
      refusedStatus = e.statusCode();
    }
    if (refusedStatus) throw CoreMLDownloadError(*refusedStatus, QUrl(address).fileName());
    // The table's size is added, not the bytes actually received, so the fractions stay on the
    // same scale as total.
    completed += file.expectedBytes;
    qCInfo(lcCoreMLDownload, "Downloaded: %s", qUtf8Printable(file.relativePath));
  }
  // The floored per-file shares need not reach the total exactly, so completion is reported
  // explicitly.
  report(1.0);
  qCInfo(lcCoreMLDownload, "CoreML Cohere models download complete");
}

}  // namespace parlwise
