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
#include "foundation/Log.h"
#include "models/ProgressTracker.h"

PARLWISE_DEFINE_LOG(lcHubDownloader, "ParallelHubDownloader")

namespace parlwise::ParallelHubDownloader {

using namespace std::chrono_literals;

namespace {

constexpr int kTransferTimeoutMs = 120'000;  // longest pause between arriving data
constexpr auto kResourceTimeout = 3600s;     // longest a single request may take
// Bounds what a transfer holds in memory when the disk is slower than the network; small
// chunks also come out of the allocator's free lists instead of fresh pages.
constexpr qint64 kReadBufferSize = 64 * 1024;
constexpr size_t kCopyBufferSize = kReadBufferSize;

// One connection pool for the process, created on first use and kept until exit.
QNetworkAccessManager& connectionPool() {
  static QNetworkAccessManager* pool = [] {
    auto* nam = new QNetworkAccessManager;
    nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    nam->setTransferTimeout(kTransferTimeoutMs);
    return nam;
  }();
  return *pool;
}

QUrl parseURL(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) throw HubDownloadError::invalidURL(text);
  return url;
}

QString percentEncodedPath(const QString& path) {
  QStringList segments = path.split('/');
  for (QString& segment : segments) segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
  return segments.join('/');
}

int httpStatus(const QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() ? status.toInt() : -1;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Aborts a reply when the token is cancelled or the resource time-out passes. The abort is
// queued onto the main thread, which owns the replies, so it never runs inside the
// canceller's call and may be asked for from any thread. The time-out is shared, not a
// pointer into the awaiting frame, as the timer may outlive it.
void guardReply(QNetworkReply* reply, const CancellationToken& cancel, Clock& clock,
                const std::shared_ptr<bool>& timedOut) {
  QPointer<QNetworkReply> guarded(reply);
  cancel.onCancel([guarded] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [guarded] { if (guarded) guarded->abort(); }, Qt::QueuedConnection);
  });
  auto timer = clock.schedule(kResourceTimeout, [guarded, timedOut] {
    if (guarded && !guarded->isFinished()) {
      *timedOut = true;
      guarded->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [timer]() mutable { timer.cancel(); });
}

// The failures of one download call, shared by its transfers: the first one is kept and
// stops every transfer still running.
struct Batch {
  std::exception_ptr firstError;
  std::vector<QPointer<QNetworkReply>> running;

  void fail(std::exception_ptr error) {
    if (firstError) return;
    firstError = std::move(error);
    for (auto& reply : running)
      if (reply && !reply->isFinished()) reply->abort();
  }
};

struct Context {
  QString repoID;
  QString revision;
  std::optional<QString> pathPrefix;
  QString destinationDir;
};

void report(ProgressTracker& tracker, int64_t bytes, const ProgressHandler& handler) {
  const auto r = tracker.addBytes(bytes);
  if (r.due && handler) handler(r.fraction, r.speed);
}

QCoro::Task<> downloadFile(HubFile file, QString relativePath, const Context& context, ProgressTracker& tracker,
                           const ProgressHandler& handler, std::shared_ptr<Batch> batch, CancellationToken cancel,
                           Clock& clock) {
  const QString urlText = hubResolveURLString(context.repoID, context.revision, percentEncodedPath(file.path));
  const QUrl url = parseURL(urlText);
  const QString destFile = QDir(context.destinationDir).filePath(relativePath);

  if (file.size >= 1 && existingFileSize(destFile) == file.size) {
    report(tracker, file.size, handler);
    co_return;
  }

  const QFileInfo destInfo(destFile);
  if (!QDir().mkpath(destInfo.absolutePath()))
    throw HubDownloadError::fileSystemFailed(destInfo.absolutePath(), "the folder cannot be created");
  const QString partPath = destInfo.absolutePath() + "/." + destInfo.fileName() + "." +
                           QString::number(QRandomGenerator::global()->generate(), 16) + ".incomplete";
  QFile part(partPath);
  if (!part.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
    throw HubDownloadError::fileSystemFailed(partPath, part.errorString());

  QNetworkRequest request(url);
  QNetworkReply* reply = connectionPool().get(request);
  reply->setReadBufferSize(kReadBufferSize);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
  batch->running.emplace_back(reply);
  const auto timedOut = std::make_shared<bool>(false);
  guardReply(reply, cancel, clock, timedOut);

  int64_t received = 0;
  std::optional<QString> writeError;
  // Copies through one reused buffer: fresh allocations per chunk cost more than the copy.
  std::vector<char> buffer(kCopyBufferSize);
  auto writeAvailable = [&] {
    while (!writeError && reply->bytesAvailable() > 0) {
      const qint64 n = reply->read(buffer.data(), qint64(buffer.size()));
      if (n <= 0) break;
      if (part.write(buffer.data(), n) != n) {
        writeError = part.errorString();
        reply->abort();
        return;
      }
      received += n;
      report(tracker, n, handler);
    }
  };
  QObject::connect(reply, &QNetworkReply::readyRead, reply, writeAvailable);
  co_await qCoro(reply).waitForFinished();
  QObject::disconnect(reply, &QNetworkReply::readyRead, reply, nullptr);
  if (reply->bytesAvailable() > 0) writeAvailable();
  part.close();

  auto discard = [&] { QFile::remove(partPath); };
  if (writeError) {
    discard();
    throw HubDownloadError::fileSystemFailed(destFile, *writeError);
  }
  const int status = httpStatus(reply);
  if (status != -1 && !isSuccess(status)) {
    discard();
    QFile::remove(destFile);
    throw HubDownloadError::httpError(status, urlText);
  }
  if (reply->error() != QNetworkReply::NoError) {
    discard();
    if (cancel.isCancelled()) throw CancellationError();
    if (batch->firstError) co_return;  // stopped because another file failed
    throw HubDownloadError::networkFailed(urlText, *timedOut ? QStringLiteral("The request timed out.") : reply->errorString());
  }
  // A connection closed early must not pass for a whole file.
  const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
  if (declared.isValid() && reply->rawHeader("Content-Encoding").isEmpty() && declared.toLongLong() != received) {
    discard();
    throw HubDownloadError::networkFailed(urlText, QStringLiteral("The connection closed after %1 of %2 bytes.")
                                                       .arg(received)
                                                       .arg(declared.toLongLong()));
  }
  std::error_code ec;
  std::filesystem::rename(partPath.toStdString(), destFile.toStdString(), ec);
  if (ec) {
    discard();
    throw HubDownloadError::fileSystemFailed(destFile, QString::fromStdString(ec.message()));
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
    batch->fail(std::current_exception());
  }
}

}  // namespace

QCoro::Task<QList<HubFile>> listFiles(QString repoID, QString revision, std::optional<QString> pathPrefix,
                                      CancellationToken cancel) {
  const QString urlText =
      hubTreeURLString(repoID, revision, pathPrefix && !pathPrefix->isEmpty() ? pathPrefix : std::nullopt) +
      "?recursive=true";
  const QUrl url = parseURL(urlText);
  cancel.throwIfCancelled();

  QNetworkReply* reply = connectionPool().get(QNetworkRequest(url));
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
  const auto timedOut = std::make_shared<bool>(false);
  guardReply(reply, cancel, Clock::system(), timedOut);
  co_await qCoro(reply).waitForFinished();
  cancel.throwIfCancelled();

  const int status = httpStatus(reply);
  if (status != -1 && !isSuccess(status)) throw HubDownloadError::httpError(status, urlText);
  if (reply->error() != QNetworkReply::NoError)
    throw HubDownloadError::networkFailed(urlText, *timedOut ? QStringLiteral("The request timed out.") : reply->errorString());
  if (status == -1) throw HubDownloadError::httpError(-1, urlText);

  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
  if (parseError.error != QJsonParseError::NoError) throw HubDownloadError::malformedJSON(urlText, parseError.errorString());
  if (!document.isArray()) throw HubDownloadError::invalidResponse(urlText);

  QList<HubFile> files;
  for (const QJsonValue& value : document.array()) {
    if (!value.isObject()) throw HubDownloadError::invalidResponse(urlText);
    const QJsonObject entry = value.toObject();
    if (!entry.value("type").isString() || !entry.value("path").isString()) continue;
    if (entry.value("type").toString() != "file") continue;
    const QString path = entry.value("path").toString();
    if (path.startsWith('/') || path.split('/').contains("..")) continue;
    const QJsonValue size = entry.value("size");
    files.append({path, size.isDouble() ? std::max<int64_t>(0, size.toInteger()) : 0});
  }
  co_return files;
}

QList<HubFile> filterFiles(const QList<HubFile>& files, const QStringList& globs) {
  if (globs.isEmpty()) return files;
  std::vector<QRegularExpression> patterns;
  for (const QString& glob : globs) {
    QString pattern;
    for (const QChar c : glob) {
      if (c == '*') {
        pattern += ".*";
      } else if (c == '?') {
        pattern += '.';
      } else if (QStringLiteral(".()[]{}+^$|\\").contains(c)) {
        pattern += '\\';
        pattern += c;
      } else {
        pattern += c;
      }
    }
    patterns.emplace_back(QRegularExpression::anchoredPattern(pattern), QRegularExpression::DotMatchesEverythingOption);
  }
  QList<HubFile> selected;
  for (const HubFile& file : files) {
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
  if (pathPrefix && !pathPrefix->isEmpty() && listedPath.startsWith(*pathPrefix + "/"))
    relative = listedPath.mid(pathPrefix->size() + 1);
  if (relative.isEmpty() || relative.startsWith('/')) return std::nullopt;
  if (relative.split('/').contains("..")) return std::nullopt;
  return relative;
}

std::optional<int64_t> existingFileSize(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return std::nullopt;
  return info.size();
}

QCoro::Task<> download(QString repoID, QString revision, QStringList globs, std::optional<QString> pathPrefix,
                       QString destinationDir, ProgressHandler progressHandler, CancellationToken cancel,
                       Clock& clock) {
  qCInfo(lcHubDownloader, "Starting parallel download: %s", qUtf8Printable(repoID));
  const QList<HubFile> listed = co_await listFiles(repoID, revision, pathPrefix, cancel);

  QList<HubFile> selected;
  QStringList relativePaths;
  for (const HubFile& file : filterFiles(listed, globs)) {
    auto relative = relativeDestinationPath(file.path, pathPrefix);
    if (!relative) continue;
    selected.append(file);
    relativePaths.append(*relative);
  }
  if (selected.isEmpty()) throw HubDownloadError::noFilesMatched(globs);

  int64_t totalBytes = 0;
  for (const HubFile& file : selected) totalBytes += file.size;
  qCInfo(lcHubDownloader, "%ld files, total %lld bytes", long(selected.size()), static_cast<long long>(totalBytes));

  if (!QDir().mkpath(destinationDir)) throw HubDownloadError::fileSystemFailed(destinationDir, "the folder cannot be created");

  ProgressTracker tracker(totalBytes, clock);
  const Context context{repoID, revision, pathPrefix, destinationDir};
  auto batch = std::make_shared<Batch>();
  std::vector<QCoro::Task<>> children;
  children.reserve(size_t(selected.size()));
  for (qsizetype i = 0; i < selected.size(); ++i)
    children.push_back(runFile(selected[i], relativePaths[i], context, tracker, progressHandler, batch, cancel, clock));
  for (auto& child : children) co_await child;

  if (cancel.isCancelled()) throw CancellationError();
  if (batch->firstError) std::rethrow_exception(batch->firstError);
  qCInfo(lcHubDownloader, "Download completed: %s", qUtf8Printable(repoID));
}

}  // namespace parlwise::ParallelHubDownloader
