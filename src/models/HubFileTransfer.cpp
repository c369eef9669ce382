#include "models/HubFileTransfer.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <filesystem>
#include <vector>

#include "foundation/DownloadManifest.h"

namespace parlwise::HubFileTransfer {

using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 120s;       // longest pause between arriving data
constexpr auto kResourceTimeout = 3600s;  // longest a single request may take
// Bounds what a transfer holds in memory when the disk is slower than the network; small
// chunks also come out of the allocator's free lists instead of fresh pages.
constexpr qint64 kReadBufferSize = 64 * 1024;
constexpr size_t kCopyBufferSize = kReadBufferSize;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

QNetworkAccessManager& connectionPool() {
  static QNetworkAccessManager* pool = [] {
    auto* nam = new QNetworkAccessManager;
    nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return nam;
  }();
  return *pool;
}

QUrl parseURL(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) throw HubDownloadError::invalidURL(text);
  return url;
}

int httpStatus(const QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() ? status.toInt() : -1;
}

// The abort is queued onto the main thread, which owns the replies, so it never runs inside
// the canceller's call and may be asked for from any thread. The time-out text is shared, not
// a pointer into the awaiting frame, as the timers may outlive it.
void guardReply(QNetworkReply* reply, const CancellationToken& cancel, Clock& clock, const std::shared_ptr<QString>& timeout) {
  QPointer<QNetworkReply> guarded(reply);
  cancel.onCancel([guarded] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [guarded] { if (guarded) guarded->abort(); }, Qt::QueuedConnection);
  });
  auto stop = [guarded, timeout](QString reason) {
    if (!guarded || guarded->isFinished()) return;
    *timeout = std::move(reason);
    guarded->abort();
  };
  auto resourceTimer = clock.schedule(kResourceTimeout, [stop] { stop(QStringLiteral("The request timed out.")); });

  // Arriving data only notes the time; the one pending timer looks at it when due, so a fast
  // transfer does not schedule a timer per chunk.
  struct Idle {
    Clock::TimePoint lastActivity;
    TimerHandle timer;
  };
  auto idle = std::make_shared<Idle>(Idle{clock.now(), {}});
  auto watch = std::make_shared<std::function<void(Clock::Duration)>>();
  *watch = [&clock, idle, stop, weakWatch = std::weak_ptr(watch)](Clock::Duration delay) {
    idle->timer = clock.schedule(delay, [&clock, idle, stop, weakWatch] {
      const auto quiet = clock.now() - idle->lastActivity;
      if (quiet >= kIdleTimeout) {
        stop(QStringLiteral("No data arrived for %1 seconds.").arg(kIdleTimeout.count()));
      } else if (const auto again = weakWatch.lock()) {
        (*again)(kIdleTimeout - quiet);
      }
    });
  };
  (*watch)(kIdleTimeout);
  auto noteActivity = [&clock, idle] { idle->lastActivity = clock.now(); };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, noteActivity);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, noteActivity);
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, noteActivity);
  QObject::connect(reply, &QNetworkReply::finished, reply, [resourceTimer, idle, watch]() mutable {
    resourceTimer.cancel();
    idle->timer.cancel();
  });
}

QCoro::Task<> fetch(QString urlText, QString destFile, Hooks hooks, CancellationToken cancel, Clock& clock) {
  const QUrl url = parseURL(urlText);
  const QFileInfo destInfo(destFile);
  if (!QDir().mkpath(destInfo.absolutePath()))
    throw HubDownloadError::fileSystemFailed(destInfo.absolutePath(), "the folder cannot be created");
  download_manifest::removePartFiles(destFile);
  const QString partPath = download_manifest::partFilePath(destFile, QRandomGenerator::global()->generate());
  QFile part(partPath);
  if (!part.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) throw HubDownloadError::fileSystemFailed(partPath, part.errorString());

  QNetworkReply* reply = connectionPool().get(QNetworkRequest(url));
  reply->setReadBufferSize(kReadBufferSize);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
  if (hooks.onStarted) hooks.onStarted(reply);
  const auto timeout = std::make_shared<QString>();
  guardReply(reply, cancel, clock, timeout);

  int64_t received = 0;
  std::optional<QString> writeError;
  auto declaredLength = [reply]() -> std::optional<int64_t> {
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!declared.isValid() || !reply->rawHeader("Content-Encoding").isEmpty()) return std::nullopt;
    return declared.toLongLong();
  };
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
      if (hooks.onBytes) hooks.onBytes(n, received, declaredLength());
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
    throw HubDownloadError::httpError(status, urlText);
  }
  if (reply->error() != QNetworkReply::NoError) {
    discard();
    if (cancel.isCancelled()) throw CancellationError();
    if (hooks.stoppedElsewhere && hooks.stoppedElsewhere()) co_return;
    throw HubDownloadError::networkFailed(urlText, timeout->isEmpty() ? reply->errorString() : *timeout);
  }
  if (status == -1) {
    discard();
    throw HubDownloadError::httpError(-1, urlText);
  }
  // A connection closed early must not pass for a whole file. The listing's size, when there
  // is one, is the file's own; a redirected reply's Content-Length was once seen to be the
  // redirect's (0 for a whole body), and without one an early close looks like a clean end.
  if (const auto declared = declaredLength(); !hooks.expectedBytes && declared && *declared != received) {
    discard();
    throw HubDownloadError::networkFailed(urlText, QStringLiteral("The connection closed after %1 of %2 bytes.").arg(received).arg(*declared));
  }
  if (hooks.expectedBytes && *hooks.expectedBytes != received) {
    discard();
    throw HubDownloadError::networkFailed(
        urlText, QStringLiteral("Received %1 of the %2 bytes the listing gives.").arg(received).arg(*hooks.expectedBytes));
  }
  std::error_code ec;
  std::filesystem::rename(partPath.toStdString(), destFile.toStdString(), ec);
  if (ec) {
    discard();
    throw HubDownloadError::fileSystemFailed(destFile, QString::fromStdString(ec.message()));
  }
}

}  // namespace parlwise::HubFileTransfer
