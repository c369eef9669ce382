/*
 * Turns a websocket into a pull-style coroutine channel. Signal handlers record connection,
 * incoming frames, errors and a peer close in member state, then wake the one pending waiter.
 * waitForEvent suspends until that state is ready, a timer from the injected clock fires or the
 * cancellation token trips. open, receive and sendText turn its result into TTSError or
 * CancellationError. close drops the socket through closeAndRelease, and every error text passes
 * through withoutKey before it leaves.
 */
#include "tts/GeminiLiveSocket.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWebSocket>
#include <chrono>

#include "tts/records/TTSRecords.h"
#include "tts/GeminiCloudAccess.h"

namespace parlwise {
namespace {

// A closed socket is kept until the server has answered the close frame, so that the frame
// is really sent; a server that never answers does not keep it for long.
constexpr int kCloseGraceMs = 10'000;

// Deleter of socket_. All its connections are cut first, so no handler runs on the owning object.
// A connected socket deletes itself on disconnect or after the grace period, whichever comes
// first.
void closeAndRelease(QWebSocket* socket) {
  if (!socket) return;
  socket->disconnect();
  if (socket->state() == QAbstractSocket::UnconnectedState) {
    socket->deleteLater();
    return;
  }
  QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kCloseGraceMs, socket, &QObject::deleteLater);
  socket->close(QWebSocketProtocol::CloseCodeNormal);
}

Clock::Duration durationOf(double seconds) {
  // Negative timeouts are clamped to zero, so they fire at once.
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

}  // namespace

GeminiLiveSocket::GeminiLiveSocket(Clock& clock, QString secret)
    : clock_(clock), secret_(std::move(secret)), socket_(new QWebSocket, &closeAndRelease) {
  QWebSocket* s = socket_.get();
  QObject::connect(s, &QWebSocket::connected, [this] {
    connected_ = true;
    wakeWaiter();
  });
  QObject::connect(s, &QWebSocket::textMessageReceived, [this](const QString& text) {
    frames_.push_back(text);
    wakeWaiter();
  });
  QObject::connect(s, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
    // A binary frame that is not valid UTF-8 is still queued, as an empty string, rather than
    // dropped.
    frames_.push_back(bytes.isValidUtf8() ? QString::fromUtf8(bytes) : QString());
    wakeWaiter();
  });
  QObject::connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [this, s](QAbstractSocket::SocketError) {
    // Only the first error message is kept, and closedText reports that one.
    if (!failure_) failure_ = s->errorString();
    wakeWaiter();
  });
  QObject::connect(s, &QWebSocket::disconnected, [this] {
    closedByPeer_ = true;
    wakeWaiter();
  });
}

GeminiLiveSocket::~GeminiLiveSocket() = default;

void GeminiLiveSocket::wakeWaiter() {
  // The waiter is cleared before it runs, so a second signal arriving before the coroutine resumes
  // wakes nothing.
  if (auto w = std::exchange(waiter_, {})) w();
}

QString GeminiLiveSocket::closedText() const {
  QString text;
  if (failure_) {
    text = *failure_;
  } else if (!socket_) {
    text = QStringLiteral("The connection was closed.");
  } else {
    const QWebSocket* s = socket_.get();
    text = QStringLiteral("The server closed the connection (code %1").arg(int(s->closeCode()));
    if (!s->closeReason().isEmpty()) text += QStringLiteral(": ") + s->closeReason();
    text += QLatin1Char(')');
  }
  return gemini::withoutKey(text, secret_);
}

QCoro::Task<GeminiLiveSocket::Event> GeminiLiveSocket::waitForEvent(double seconds, const CancellationToken& cancel) {
  // Any queued frame, a close from either side or an error is enough to return without suspending.
  const auto ready = [this] { return !frames_.empty() || closedByPeer_ || failure_ || closedByUs_; };
  if (cancel.isCancelled()) co_return Event::cancelled;
  if (!ready()) {
    Wake woken(lifetime_);
    waiter_ = woken.later();
    auto timedOut = std::make_shared<bool>(false);
    auto cancelled = std::make_shared<bool>(false);
    TimerHandle timer = clock_.schedule(durationOf(seconds), [timedOut, wake = woken.now()] {
      *timedOut = true;
      wake();
    });
    cancel.onCancel([cancelled, wake = woken.later()] {
      *cancelled = true;
      wake();
    });
    co_await woken;
    // The timer is cancelled whichever source woke the coroutine, so a leftover timeout cannot
    // fire into a later wait.
    timer.cancel();
    waiter_ = {};
    // A queued frame wins over a timeout or cancel that fired at the same moment. After that,
    // cancellation is reported before timeout.
    if (!frames_.empty()) co_return Event::frame;
    if (*cancelled) co_return Event::cancelled;
    if (*timedOut) co_return Event::timedOut;
  }
  // Woken by a close or an error, or ready on entry: frames still queued are delivered before
  // closed is reported.
  co_return frames_.empty() ? Event::closed : Event::frame;
}

QCoro::Task<> GeminiLiveSocket::open(QNetworkRequest request, double seconds, CancellationToken cancel) {
  socket_->open(request);
  while (!connected_) {
    auto waiting = waitForEvent(seconds, cancel);
    const Event event = co_await std::move(waiting);
    // Connection is checked before the event is interpreted, since connected and another event can
    // arrive in one wake.
    if (connected_) break;
    switch (event) {
      case Event::cancelled: throw CancellationError();
      case Event::timedOut:
        throw TTSError::networkError(QStringLiteral("connection timed out after %1s").arg(seconds));
      case Event::closed: throw TTSError::networkError(closedText());
      case Event::frame: break;  // none before the handshake; keep waiting
    }
  }
}

void GeminiLiveSocket::sendText(const QString& text) {
  if (closedByPeer_ || failure_ || closedByUs_) throw TTSError::networkError(closedText());
  const QByteArray bytes = text.toUtf8();
  // sendTextMessage returns the bytes sent. Fewer than the UTF-8 length is treated as a broken
  // connection.
  if (socket_->sendTextMessage(text) < bytes.size()) throw TTSError::networkError(closedText());
}

QCoro::Task<QString> GeminiLiveSocket::receive(double seconds, QString label, CancellationToken cancel) {
  auto waiting = waitForEvent(seconds, cancel);
  const Event event = co_await std::move(waiting);
  switch (event) {
    case Event::frame: {
      QString frame = std::move(frames_.front());
      frames_.pop_front();
      co_return frame;
    }
    case Event::timedOut:
      // A receive timeout is reported as an invalid response that names `label`, for example
      // "setup timed out after 5.0s", unlike open, which reports a network error.
      throw TTSError::invalidResponse(label + QStringLiteral(" timed out after ") +
                                      QString::asprintf("%.1f", std::max(0.0, seconds)) + QStringLiteral("s"));
    // Cancellation during receive surfaces as a network error carrying the cancellation message,
    // not as CancellationError.
    case Event::cancelled: throw TTSError::networkError(QString::fromUtf8(CancellationError().what()));
    case Event::closed: break;
  }
  throw TTSError::networkError(closedText());
}

void GeminiLiveSocket::close() {
  // A second call does nothing.
  if (closedByUs_) return;
  closedByUs_ = true;
  // The reset runs closeAndRelease. Afterwards closedText reports "The connection was closed."
  // unless an error was recorded first.
  socket_.reset();
  wakeWaiter();
}

}  // namespace parlwise
