#pragma once
// One client websocket of the live engine as awaitable steps: open, send a text frame, receive
// the next frame within a time limit, close with code 1000. Frames that arrive while nobody
// waits are queued. Time limits run on the injectable clock. Main thread.
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"

class QWebSocket;

namespace parlwise {

class GeminiLiveSocket {
 public:
  // `secret` is removed from every error text this socket produces.
  GeminiLiveSocket(Clock& clock, QString secret);
  ~GeminiLiveSocket();  // closes with 1000 when still open
  GeminiLiveSocket(const GeminiLiveSocket&) = delete;
  GeminiLiveSocket& operator=(const GeminiLiveSocket&) = delete;

  // Connects and waits for the handshake. Throws TTSError::networkError when it fails or does
  // not finish within `seconds`, CancellationError when cancelled.
  QCoro::Task<> open(QNetworkRequest request, double seconds, CancellationToken cancel);

  // Sends one text frame. Throws TTSError::networkError when the socket does not take it.
  void sendText(const QString& text);

  // The next frame as text (binary frames decoded as UTF-8; not UTF-8: empty). Throws
  // TTSError::invalidResponse "<label> timed out after <seconds, %.1f>s" when the time is up,
  // TTSError::networkError when the connection fails or the server closes it, and
  // TTSError::networkError carrying the cancellation when `cancel` fires meanwhile.
  QCoro::Task<QString> receive(double seconds, QString label, CancellationToken cancel);

  // Normal closure (1000, no reason); further calls do nothing.
  void close();

 private:
  enum class Event { frame, closed, timedOut, cancelled };
  QCoro::Task<Event> waitForEvent(double seconds, const CancellationToken& cancel);
  void wakeWaiter();
  QString closedText() const;

  Clock& clock_;
  QString secret_;
  std::unique_ptr<QWebSocket, void (*)(QWebSocket*)> socket_;
  Lifetime lifetime_;
  std::deque<QString> frames_;
  bool connected_ = false;
  bool closedByPeer_ = false;
  bool closedByUs_ = false;
  std::optional<QString> failure_;
  std::function<void()> waiter_;
};

}  // namespace parlwise
