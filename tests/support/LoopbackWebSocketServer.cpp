/*
 * Runs a TLS websocket server on localhost at a port the system picks, and records each connection
 * as a WebSocketPeer owned by the server. A peer holds the handshake path, query and headers,
 * every received message and the client's close code. Incoming text and binary messages are
 * appended to the peer and handed to onMessage. A peer's send and close calls go to its socket
 * until it disconnects; after that they do nothing.
 */
#include "LoopbackWebSocketServer.h"

#include <QHostAddress>
#include <QNetworkRequest>
#include <QWebSocket>
#include <QWebSocketServer>

namespace parlwise::test {

void WebSocketPeer::sendText(const QString& text) {
  if (socket) socket->sendTextMessage(text);
}

void WebSocketPeer::sendBinary(const QByteArray& bytes) {
  if (socket) socket->sendBinaryMessage(bytes);
}

void WebSocketPeer::close(int code, const QString& reason) {
  if (socket) socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

LoopbackWebSocketServer::LoopbackWebSocketServer(const QSslConfiguration& tls)
    : server_(new QWebSocketServer(QStringLiteral("loopback"), QWebSocketServer::SecureMode)) {
  server_->setSslConfiguration(tls);
  QObject::connect(server_, &QWebSocketServer::newConnection, [this] {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QWebSocket* socket = server_->nextPendingConnection()) {
      // Each peer lives on the heap under a unique_ptr, so the raw pointer captured by the lambdas
      // stays valid as peers_ grows.
      auto peer = std::make_unique<WebSocketPeer>();
      WebSocketPeer* p = peer.get();
      p->socket = socket;
      const QNetworkRequest request = socket->request();
      p->path = request.url().path().toUtf8();
      p->query = request.url().query(QUrl::FullyEncoded).toUtf8();
      for (const QByteArray& name : request.rawHeaderList()) p->headers.insert(name.toLower(), request.rawHeader(name));
      peers_.push_back(std::move(peer));
      QObject::connect(socket, &QWebSocket::textMessageReceived, [this, p](const QString& text) {
        p->received << text;
        if (onMessage) onMessage(*p, text);
      });
      QObject::connect(socket, &QWebSocket::binaryMessageReceived, [this, p](const QByteArray& bytes) {
        p->received << QString::fromUtf8(bytes);
        if (onMessage) onMessage(*p, QString::fromUtf8(bytes));
      });
      // Clearing socket turns later sendText, sendBinary and close calls into no-ops; the event
      // loop frees the socket itself.
      QObject::connect(socket, &QWebSocket::disconnected, [p, socket] {
        p->disconnected = true;
        p->clientCloseCode = int(socket->closeCode());
        p->socket = nullptr;
        socket->deleteLater();
      });
    }
  });
  // Port 0 lets the system choose a free port, which port() reports.
  server_->listen(QHostAddress::LocalHost, 0);
}

LoopbackWebSocketServer::~LoopbackWebSocketServer() {
  for (const auto& peer : peers_)
    if (peer->socket) {
      // Disconnecting the signals first keeps abort from running the disconnected handler during
      // teardown.
      peer->socket->disconnect();
      peer->socket->abort();
      peer->socket->deleteLater();
    }
  server_->close();
  delete server_;
}

quint16 LoopbackWebSocketServer::port() const { return server_->serverPort(); }

}  // namespace parlwise::test
