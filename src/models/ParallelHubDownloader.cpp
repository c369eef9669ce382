/*
 * Downloads a hub repository in parallel. listFiles fetches the repository's recursive tree as
 * JSON and keeps plain relative file paths, and filterFiles applies the glob list. download then
 * maps each selected file to a path under the destination, clears those files' manifest entries
 * and stale part files, and starts one transfer per file. All transfers share a ProgressTracker
 * and a Batch, and the first failure aborts the rest. Every transfer is awaited, and only then is
 * the error rethrown or the manifest written. HubFileTransfer does the per-file fetching.
 */
#include "models/ParallelHubDownloader.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/AppConstants.h"
#include "foundation/AtomicFile.h"
#include "foundation/DownloadManifest.h"
#include "foundation/Log.h"
#include "models/HubFileTransfer.h"
#include "models/ProgressTracker.h"

PARLWISE_DEFINE_LOG(lcHubDownloader, "ParallelHubDownloader")

namespace parlwise::ParallelHubDownloader {

using namespace std::chrono_literals;

namespace {

using HubFileTransfer::connectionPool;
using HubFileTransfer::guardReply;
using HubFileTransfer::httpStatus;
using HubFileTransfer::parseURL;

// Each segment is encoded on its own so the "/" separators survive. For example, "sub dir/a+b.bin"
// becomes "sub%20dir/a%2Bb.bin".
QString percentEncodedPath(const QString& path) {
  QStringList segments = path.split('/');
  for (QString& segment : segments) segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
  return segments.join('/');
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The failures of one download call, shared by its transfers: the first one is kept and
// stops every transfer still running.
struct Batch {
  // Set once. Later failures, including the ones caused by this batch's own aborts, are dropped
  // because this is already set.
  std::exception_ptr firstError;
  // Replies of started transfers, held as QPointer so that replies already deleted read as null
  // and are skipped.
  std::vector<QPointer<QNetworkReply>> running;

  void fail(std::exception_ptr error) {
    if (firstError) return;
    firstError = std::move(error);
    // Every transfer still running is aborted. Whatever error each then ends with is ignored,
    // because firstError is already set.
    for (auto& reply : running)
      if (reply && !reply->isFinished()) reply->abort();
  }
};

// Per-call values, shared by reference with every transfer. download keeps the Context alive until
// all transfers are awaited.
struct Context {
  QString repoID;
  QString revision;
  std::optional<QString> pathPrefix;
  QString destinationDir;
};

// Counts the bytes, and calls the handler only when the tracker says a report is due.
void report(ProgressTracker& tracker, int64_t bytes, const ProgressHandler& handler) {
  const auto r = tracker.addBytes(bytes);
  if (r.due && handler) handler(r.fraction, r.speed);
}

QCoro::Task<> downloadFile(HubFile file, QString relativePath, const Context& context, ProgressTracker& tracker,
                           const ProgressHandler& handler, std::shared_ptr<Batch> batch, CancellationToken cancel,
                           Clock& clock) {
  const QString urlText = hubResolveURLString(context.repoID, context.revision, percentEncodedPath(file.path));
  // Parsed only to fail early; the URL is used in its text form below.
  parseURL(urlText);  // an invalid address fails even when the file is present
  const QString destFile = QDir(context.destinationDir).filePath(relativePath);

  // A file is skipped only when the listing gives a size and the file on disk has exactly that
  // size, so a file listed with size 0 is always fetched again. The skipped bytes still count, so
  // the fraction can reach 1.
  if (file.size >= 1 && existingFileSize(destFile) == file.size) {
    report(tracker, file.size, handler);
    co_return;
  }

  HubFileTransfer::Hooks hooks;
  // Captures by reference, since tracker and handler live in download's frame, which outlives
  // every child transfer.
  hooks.onBytes = [&tracker, &handler](int64_t chunk, int64_t, std::optional<int64_t>) { report(tracker, chunk, handler); };
  hooks.onStarted = [batch](QNetworkReply* reply) { batch->running.emplace_back(reply); };
  // Lets this transfer see that another file has already failed.
  hooks.stoppedElsewhere = [batch] { return bool(batch->firstError); };
  // Without a listed size, the transfer gets no expected length.
  if (file.size >= 1) hooks.expectedBytes = file.size;
  std::optional<HubDownloadError> refused;
  try {
    auto fetching = HubFileTransfer::fetch(urlText, destFile, std::move(hooks), cancel, clock);
    co_await std::move(fetching);
  } catch (const HubDownloadError& e) {
    // Only HTTP refusals delete the destination. Network errors, cancellation and other cases
    // propagate unchanged.
    if (e.errorCase() != HubDownloadError::Case::httpError) throw;
    refused = e;
  }
  // A refused file must not leave a stale copy that a later run would count as present.
  if (refused) {
    QFile::remove(destFile);
    throw *refused;
  }
}

// Runs one file and records its failure in the batch instead of throwing, so that every
// transfer of the call can be awaited in turn.
QCoro::Task<> runFile(HubFile file, QString relativePath, const Context& context, ProgressTracker& tracker,
                      const ProgressHandler& handler, std::shared_ptr<Batch> batch, CancellationToken cancel,
                      Clock& clock) {
  try {
    co_await downloadFile(std::move(file), std::move(relativePath), context, tracker, handler, batch, cancel, clock);
  } catch (...) {
    // Records the first error and aborts the other transfers, then returns normally so the
    // awaiting loop in download keeps going.
    batch->fail(std::current_exception());
  }
}

// Written last: its presence says every file of the download is whole.
void recordCompletion(const QString& destinationDir, const QList<HubFile>& selected, const QStringList& relativePaths) {
  download_manifest::Files files;
  for (qsizetype i = 0; i < selected.size(); ++i) {
    // Each file is checked again before recording. A missing file, or a size that differs from a
    // listed size, fails the whole download without writing the manifest. Files listed with size 0
    // are recorded at whatever size they have.
    const auto size = existingFileSize(QDir(destinationDir).filePath(relativePaths[i]));
    if (!size || (selected[i].size >= 1 && *size != selected[i].size))
      throw HubDownloadError::fileSystemFailed(QDir(destinationDir).filePath(relativePaths[i]),
                                               QStringLiteral("the file changed during the download"));
    files.insert(relativePaths[i], *size);
  }
  try {
    download_manifest::record(destinationDir, files);
  } catch (const FileWriteError& e) {
    // Converted so that callers only ever see HubDownloadError.
    throw HubDownloadError::fileSystemFailed(e.path(), QString::fromUtf8(e.what()));
  }
}

}  // namespace

QCoro::Task<QList<HubFile>> listFiles(QString repoID, QString revision, std::optional<QString> pathPrefix,
                                      CancellationToken cancel) {
  // An empty prefix lists the whole repository, the same as no prefix.
  const QString urlText =
      hubTreeURLString(repoID, revision, pathPrefix && !pathPrefix->isEmpty() ? pathPrefix : std::nullopt) +
      "?recursive=true";
  const QUrl url = parseURL(urlText);
  cancel.throwIfCancelled();

  QNetworkReply* reply = connectionPool().get(QNetworkRequest(url));
  // Deletes the reply later on every exit from this coroutine, throws included.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
  const auto timeout = std::make_shared<QString>();
  // When guardReply fills `timeout` with a message, that text replaces the reply's own error
  // string below.
  guardReply(reply, cancel, Clock::system(), timeout);
  co_await qCoro(reply).waitForFinished();
  // Checked again after the wait, so a cancel during the request surfaces as cancellation rather
  // than as a network error.
  cancel.throwIfCancelled();

  const int status = httpStatus(reply);
  // The HTTP status is judged before the transport error, so a refusal such as 404 reports as
  // httpError. A status of -1 skips this check.
  if (status != -1 && !isSuccess(status)) throw HubDownloadError::httpError(status, urlText);
  if (reply->error() != QNetworkReply::NoError)
    throw HubDownloadError::networkFailed(urlText, timeout->isEmpty() ? reply->errorString() : *timeout);
  // No transport error but also no status still counts as a failed request.
  if (status == -1) throw HubDownloadError::httpError(-1, urlText);

  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
  if (parseError.error != QJsonParseError::NoError) throw HubDownloadError::malformedJSON(urlText, parseError.errorString());
  if (!document.isArray()) throw HubDownloadError::invalidResponse(urlText);

  QList<HubFile> files;
  for (const QJsonValue& value : document.array()) {
    // A non-object entry rejects the whole listing. Objects lacking "type" or "path", or whose
    // type is not "file", are only skipped.
    if (!value.isObject()) throw HubDownloadError::invalidResponse(urlText);
    const QJsonObject entry = value.toObject();
    if (!entry.value("type").isString() || !entry.value("path").isString()) continue;
    if (entry.value("type").toString() != "file") continue;
    const QString path = entry.value("path").toString();
    if (!download_manifest::isSafeRelativePath(path)) {
      qCWarning(lcHubDownloader, "Listing entry refused (not a plain relative path): %s", qUtf8Printable(path));
      continue;
    }
    const QJsonValue size = entry.value("size");
    // A missing or non-numeric size becomes 0, and negative sizes are clamped to 0. Such files are
    // never skipped as already present.
    files.append({path, size.isDouble() ? std::max<int64_t>(0, size.toInteger()) : 0});
  }
  co_return files;
}

QList<HubFile> filterFiles(const QList<HubFile>& files, const QStringList& globs) {
  // With no globs, every file is selected.
  if (globs.isEmpty()) return files;
  std::vector<QRegularExpression> patterns;
  for (const QString& glob : globs) {
    QString pattern;
    for (qsizetype i = 0; i < glob.size(); ++i) {
      const QChar c = glob[i];
      // Within one path segment: "*.safetensors" must not pick "sub/x.safetensors"; "**"
      // takes a whole subtree ("package/**").
      if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
        pattern += ".*";
        ++i;
      } else if (c == '*') {
        pattern += "[^/]*";
      } else if (c == '?') {
        pattern += "[^/]";
      } else if (QStringLiteral(".()[]{}+^$|\\").contains(c)) {
        pattern += '\\';
        pattern += c;
      } else {
        pattern += c;
      }
    }
    // The pattern is anchored, so a glob must match the whole path, not part of it.
    patterns.emplace_back(QRegularExpression::anchoredPattern(pattern), QRegularExpression::DotMatchesEverythingOption);
  }
  QList<HubFile> selected;
  for (const HubFile& file : files) {
    // The first matching pattern wins, so each file is added at most once and the listing's order
    // is kept.
    for (const auto& re : patterns) {
      if (re.match(file.path).hasMatch()) {
        selected.append(file);
        break;
      }
    }
  }
  return selected;
}

std::optional<QString> relativeDestinationPath(const QString& listedPath, const std::optional<QString>& pathPrefix) {
  QString relative = listedPath;
  // Only a prefix followed by "/" is cut. For example, prefix "onnx" turns "onnx/model.bin" into
  // "model.bin" but leaves "onnxruntime/x" unchanged.
  if (pathPrefix && !pathPrefix->isEmpty() && listedPath.startsWith(*pathPrefix + "/"))
    relative = listedPath.mid(pathPrefix->size() + 1);
  // Checked after cutting, so the path judged is the one that will be used below the destination.
  if (!download_manifest::isSafeRelativePath(relative)) return std::nullopt;
  return relative;
}

std::optional<int64_t> existingFileSize(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return std::nullopt;
  // Any existing item counts, including a folder; its QFileInfo size is returned.
  return info.size();
}

QCoro::Task<> download(QString repoID, QString revision, QStringList globs, std::optional<QString> pathPrefix,
                       QString destinationDir, ProgressHandler progressHandler, CancellationToken cancel,
                       Clock& clock) {
  qCInfo(lcHubDownloader, "Starting parallel download: %s", qUtf8Printable(repoID));
  const QList<HubFile> listed = co_await listFiles(repoID, revision, pathPrefix, cancel);

  QList<HubFile> selected;
  QStringList relativePaths;
  // Files whose destination path is refused are dropped together, which keeps selected and
  // relativePaths index-aligned.
  for (const HubFile& file : filterFiles(listed, globs)) {
    auto relative = relativeDestinationPath(file.path, pathPrefix);
    if (!relative) continue;
    selected.append(file);
    relativePaths.append(*relative);
  }
  // Having nothing to fetch is an error, even when the listing itself was empty.
  if (selected.isEmpty()) throw HubDownloadError::noFilesMatched(globs);

  int64_t totalBytes = 0;
  // Files listed with size 0 add nothing to the total, so their bytes can push the fraction to its
  // cap of 1 early.
  for (const HubFile& file : selected) totalBytes += file.size;
  qCInfo(lcHubDownloader, "%ld files, total %lld bytes", long(selected.size()), static_cast<long long>(totalBytes));

  if (!QDir().mkpath(destinationDir)) throw HubDownloadError::fileSystemFailed(destinationDir, "the folder cannot be created");
  // Until every file is in, the folder must not read as downloaded; part files of an
  // interrupted run are of no use to this one.
  download_manifest::forget(destinationDir, relativePaths);
  for (const QString& relative : relativePaths) download_manifest::removePartFiles(QDir(destinationDir).filePath(relative));

  ProgressTracker tracker(totalBytes, clock);
  const Context context{repoID, revision, pathPrefix, destinationDir};
  auto batch = std::make_shared<Batch>();
  std::vector<QCoro::Task<>> children;
  children.reserve(size_t(selected.size()));
  // Every transfer is created before any is awaited, so they all run at the same time.
  for (qsizetype i = 0; i < selected.size(); ++i)
    children.push_back(runFile(selected[i], relativePaths[i], context, tracker, progressHandler, batch, cancel, clock));
  // Every child is awaited, even after a failure, so that none still refers to tracker, context or
  // batch when this frame ends.
  for (auto& child : children) co_await child;

  // Cancellation takes precedence over any transfer error that it caused.
  if (cancel.isCancelled()) throw CancellationError();
  if (batch->firstError) std::rethrow_exception(batch->firstError);
  // The manifest is written only after every file has succeeded.
  recordCompletion(destinationDir, selected, relativePaths);
  qCInfo(lcHubDownloader, "Download completed: %s", qUtf8Printable(repoID));
}

}  // namespace parlwise::ParallelHubDownloader
