#pragma once
// A scriptable secure websocket server on 127.0.0.1 (ephemeral port) that stands in for a
// remote live peer. It runs on the test's main thread: the test spins the event loop (await,
// waitUntil) while the server answers. Every connection is recorded with its handshake, the
// messages it received and the close code the client sent.
#include <QByteArray>
#include <QMap>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace parlwise::test {

struct WebSocketPeer {
  QByteArray path;
  QByteArray query;
  QMap<QByteArray, QByteArray> headers;  // handshake headers, names in lower case
  QStringList received;                  // text frames, binary ones decoded as UTF-8
  bool disconnected = false;
  std::optional<int> clientCloseCode;    // the code of the client's close frame, once closed

  void sendText(const QString& text);
  void sendBinary(const QByteArray& bytes);
  void close(int code, const QString& reason = {});

  QWebSocket* socket = nullptr;  // until disconnected
};

class LoopbackWebSocketServer {
 public:
  explicit LoopbackWebSocketServer(const QSslConfiguration& tls);
  ~LoopbackWebSocketServer();
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  quint16 port() const;

  // Called for every message a client sends, with its connection.
  std::function<void(WebSocketPeer& peer, const QString& message)> onMessage;

  const std::deque<std::unique_ptr<WebSocketPeer>>& peers() const { return peers_; }

 private:
  QWebSocketServer* server_;
  std::deque<std::unique_ptr<WebSocketPeer>> peers_;
};

}  // namespace parlwise::test
