#pragma once
// One file fetched from the model hub into place: streamed to a hidden partial name beside
// its destination and renamed only when complete, so a half-written file never sits where a
// finished one belongs. Shared by the parallel repository download and the one-at-a-time
// download of pinned files.
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "models/HubDownloadError.h"

namespace parlwise::HubFileTransfer {

// The process's one connection pool (main thread).
QNetworkAccessManager& connectionPool();

// Throws HubDownloadError(invalidURL) for a text that is no absolute address.
QUrl parseURL(const QString& text);

// The reply's HTTP status, -1 when the answer is no HTTP answer.
int httpStatus(const QNetworkReply* reply);

// Aborts the reply when `cancel` fires, when nothing arrives for two minutes or when the
// request takes over an hour; a time-out sets *timeout to its text. Timers run on `clock`.
void guardReply(QNetworkReply* reply, const CancellationToken& cancel, Clock& clock, const std::shared_ptr<QString>& timeout);

struct Hooks {
  // Bytes just written, bytes written so far and the answer's Content-Length (when given).
  std::function<void(int64_t chunk, int64_t received, std::optional<int64_t> declared)> onBytes;
  // The transfer's reply, as soon as it exists (a batch aborts it when another file fails).
  std::function<void(QNetworkReply*)> onStarted;
  // Asked after a transport failure: true when the abort came from elsewhere and the call
  // should end quietly.
  std::function<bool()> stoppedElsewhere;
  // The listing's size, when it gives one: any other byte count fails the transfer.
  std::optional<int64_t> expectedBytes;
};

// Fetches `urlText` into `destinationFile`, creating its folder. Throws HubDownloadError:
// httpError (status outside 200..299), networkFailed (transport failure, time-out, or fewer or
// more bytes than the answer's Content-Length or the expected size), fileSystemFailed;
// CancellationError when cancelled. Part files of earlier, interrupted transfers to the same
// destination are removed first. On any failure nothing is left at the destination's partial
// name. Main thread.
QCoro::Task<> fetch(QString urlText, QString destinationFile, Hooks hooks = {}, CancellationToken cancel = {},
                    Clock& clock = Clock::system());

}  // namespace parlwise::HubFileTransfer
