#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port) that stands in for remote peers.
// Tests register routes (method + path) answered with a canned response or a handler, and
// faults: redirects, a body shorter than its Content-Length, slow chunked delivery, a delay
// before answering. Every request is recorded.
//
// The server runs on a thread of its own, so a test may block its main thread (for example on
// a child process) while the server keeps answering. Handlers run on that thread.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace parlwise::test {

struct HttpRequest {
  QByteArray method;
  QByteArray target;  // path plus query, as sent
  QByteArray path;    // without the query
  QByteArray query;   // without the "?"
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;

  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;

  // Faults and pacing.
  std::chrono::milliseconds delay{0};      // wait before the status line is sent
  std::optional<qint64> declaredLength;    // Content-Length to announce; shorter bodies then close
  qint64 chunkSize = 0;                    // > 0: Transfer-Encoding chunked in pieces of this size
  std::chrono::milliseconds chunkInterval{0};  // pause between chunks
  bool closeAfter = false;                 // close the connection once answered
  QByteArray heldUntil;                    // non-empty: answered only once release(heldUntil) is called
  bool omitLength = false;                 // no Content-Length: the body ends when the connection closes
  std::optional<qint64> cutAfter;          // close the connection after this many body bytes (chunked too)

  HttpResponse& header(const QByteArray& name, const QByteArray& value) {
    headers.append({name, value});
    return *this;
  }

  static HttpResponse withBody(int status, QByteArray body, QByteArray contentType = "application/octet-stream");
  static HttpResponse json(QByteArray body, int status = 200);
  static HttpResponse redirect(const QByteArray& location, int status = 302);
  // Announces `body.size() + missing` bytes, sends `body`, then closes.
  static HttpResponse truncated(QByteArray body, qint64 missing);
  // Sends the first `sentBytes` of `body` (chunked in pieces of `chunkSize` when > 0, else without
  // Content-Length), then closes the connection.
  static HttpResponse cut(QByteArray body, qint64 sentBytes, qint64 chunkSize = 0);
  // Sends `body` chunked, `chunkSize` bytes every `interval`.
  static HttpResponse slow(QByteArray body, qint64 chunkSize, std::chrono::milliseconds interval);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A fresh self-signed certificate for 127.0.0.1 (made with openssl): `server` to serve with,
// `client` trusting it as its only authority. None when openssl is missing.
struct SelfSignedTls {
  QSslConfiguration server;
  QSslConfiguration client;
};
std::optional<SelfSignedTls> makeSelfSignedTls(const QString& folder);

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  // HTTPS with this configuration (certificate and key); baseUrl() then begins "https://".
  explicit LoopbackHttpServer(const QSslConfiguration& tls);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  quint16 port() const { return port_; }
  // "http://127.0.0.1:<port>" without a trailing slash.
  QString baseUrl() const;
  QUrl url(const QString& pathAndQuery) const;

  // A route matches the method and the path (the query is ignored). Later routes replace
  // earlier ones for the same method and path. Unrouted requests get 404.
  void route(const QByteArray& method, const QByteArray& path, HttpResponse response);
  void route(const QByteArray& method, const QByteArray& path, HttpHandler handler);
  void clearRoutes();

  QList<HttpRequest> requests() const;
  int requestCount(const QByteArray& path) const;
  void clearRequests();
  // Connections closed by the peer before their answer was complete.
  int abortedResponses() const;

  // Sends the answers held under `name` (HttpResponse::heldUntil), and later ones at once.
  void release(const QByteArray& name);

 private:
  friend class LoopbackHttpCore;
  friend class LoopbackHttpConnection;
  explicit LoopbackHttpServer(const std::optional<QSslConfiguration>& tls);
  std::optional<HttpHandler> handlerFor(const QByteArray& method, const QByteArray& path) const;
  void record(const HttpRequest& request);
  void noteAborted();
  // Server thread: runs `answer` now when `name` is released, else when it is.
  void holdOrAnswer(const QByteArray& name, std::function<void()> answer);

  mutable std::mutex mutex_;
  QMap<QPair<QByteArray, QByteArray>, HttpHandler> routes_;
  QList<HttpRequest> requests_;
  int aborted_ = 0;
  QMap<QByteArray, QList<std::function<void()>>> held_;  // server thread only
  QList<QByteArray> released_;                          // server thread only
  quint16 port_ = 0;
  bool tls_ = false;
  QThread* thread_ = nullptr;
  QObject* core_ = nullptr;
};

}  // namespace parlwise::test
