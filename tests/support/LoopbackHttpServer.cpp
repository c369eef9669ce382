#include "LoopbackHttpServer.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QSemaphore>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace parlwise::test {

// Headers form a list, so further header() calls on the result add lines rather than replacing
// Content-Type.
HttpResponse HttpResponse::withBody(int status, QByteArray body, QByteArray contentType) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.header("Content-Type", contentType);
  return r;
}

HttpResponse HttpResponse::json(QByteArray body, int status) {
  return withBody(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::redirect(const QByteArray& location, int status) {
  HttpResponse r;
  r.status = status;
  r.header("Location", location);
  return r;
}

// With a 10-byte body and missing 5, Content-Length says 15. pump finishes after 10 bytes, and
// closeAfter then closes the connection.
HttpResponse HttpResponse::truncated(QByteArray body, qint64 missing) {
  HttpResponse r = withBody(200, std::move(body));
  r.declaredLength = r.body.size() + missing;
  r.closeAfter = true;
  return r;
}

// With chunkSize 0, omitLength makes startAnswer send no Content-Length and close afterwards. A
// 100-byte body cut at 40 sends 40 bytes, then cutHere disconnects.
HttpResponse HttpResponse::cut(QByteArray body, qint64 sentBytes, qint64 chunkSize) {
  HttpResponse r = withBody(200, std::move(body));
  r.cutAfter = sentBytes;
  r.chunkSize = chunkSize;
  r.omitLength = chunkSize <= 0;
  return r;
}

HttpResponse HttpResponse::slow(QByteArray body, qint64 chunkSize, std::chrono::milliseconds interval) {
  HttpResponse r = withBody(200, std::move(body));
  r.chunkSize = chunkSize;
  r.chunkInterval = interval;
  return r;
}

namespace {

// A status outside this list still gets a well-formed status line, with the phrase Status.
QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// 1 << 20 is 1 MiB.
constexpr qint64 kWritePiece = 1 << 20;  // keep at most about this much queued in the socket

}  // namespace

// One client connection: parses requests one after another and streams each answer.
class LoopbackHttpConnection : public QObject {
 public:
  // The connection is a child of its socket, so it is destroyed when the socket's deleteLater
  // runs.
  LoopbackHttpConnection(QTcpSocket* socket, LoopbackHttpServer* owner)
      : QObject(socket), socket_(socket), owner_(owner) {
    connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
      // A peer that leaves mid-answer is counted; answering_ is cleared so pending timers and held
      // callbacks send nothing.
      if (answering_) owner_->noteAborted();
      answering_ = false;
      socket_->deleteLater();
    });
  }

 private:
  // While an answer is in progress, bytes only accumulate; finishAnswer resumes parsing, so
  // pipelined requests are answered in order.
  void onReadable() {
    buffer_ += socket_->readAll();
    if (!answering_) parseNext();
  }

  // Returns without consuming anything until the whole head and the body are buffered. The head is
  // split on '\n' and each line trimmed, which drops the '\r'.
  void parseNext() {
    const qsizetype headEnd = buffer_.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = buffer_.left(headEnd).split('\n');
    HttpRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    const qsizetype q = request.target.indexOf('?');
    request.path = q < 0 ? request.target : request.target.left(q);
    request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      // Lines with no colon, or with one at the start (no name), are skipped.
      if (colon <= 0) continue;
      request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing Content-Length reads as 0, giving an empty body.
    const qint64 bodyLength = request.header("content-length").toLongLong();
    // A head ending at offset 50 with Content-Length 10 needs 64 buffered bytes.
    if (buffer_.size() < headEnd + 4 + bodyLength) return;
    request.body = buffer_.mid(headEnd + 4, bodyLength);
    buffer_.remove(0, headEnd + 4 + bodyLength);

    owner_->record(request);
    auto handler = owner_->handlerFor(request.method, request.path);
    response_ = handler ? (*handler)(request) : HttpResponse::withBody(404, "not found", "text/plain");
    // handlerFor answers HEAD with the GET route; headOnly_ keeps the body off the wire.
    headOnly_ = request.method == "HEAD";
    answering_ = true;
    if (response_.heldUntil.isEmpty()) {
      answerAfterDelay();
    } else {
      // The connection may be deleted before the release, with its socket, so the callback checks
      // the QPointer.
      owner_->holdOrAnswer(response_.heldUntil, [self = QPointer(this)] {
        if (self) self->answerAfterDelay();
      });
    }
  }

  void answerAfterDelay() {
    if (response_.delay.count() > 0) {
      QTimer::singleShot(response_.delay, this, [this] { startAnswer(); });
    } else {
      startAnswer();
    }
  }

  // answering_ may have been cleared by a disconnect during the delay or hold.
  void startAnswer() {
    if (!answering_) return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response_.status) + ' ' + reasonPhrase(response_.status) + "\r\n";
    for (const auto& [name, value] : response_.headers) head += name + ": " + value + "\r\n";
    // Chunked framing takes precedence: declaredLength and omitLength are ignored when chunkSize
    // is positive.
    chunked_ = response_.chunkSize > 0;
    if (chunked_) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (response_.omitLength) {
      // Without a length the client can only see the body end when the connection closes, so
      // closing is forced.
      response_.closeAfter = true;
    } else {
      head += "Content-Length: " + QByteArray::number(response_.declaredLength.value_or(response_.body.size())) + "\r\n";
    }
    if (response_.closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    socket_->write(head);
    sent_ = 0;
    if (headOnly_) {
      // Setting sent_ to the body size means no body bytes are written.
      sent_ = response_.body.size();
      if (chunked_) socket_->write("0\r\n\r\n");
    }
    if (chunked_ && !headOnly_) {
      sendChunk();
    } else {
      pump();
    }
  }

  // A body of 100 bytes with cutAfter 40 ends at 40; with cutAfter 500 it ends at 100.
  qint64 bodyEnd() const { return std::min<qint64>(response_.body.size(), response_.cutAfter.value_or(response_.body.size())); }

  // The cut: the connection closes with the answer unfinished.
  bool cutHere() {
    // A cutAfter above the body size is never reached, and the answer ends normally.
    if (!response_.cutAfter || sent_ < *response_.cutAfter) return false;
    answering_ = false;
    socket_->disconnectFromHost();
    return true;
  }

  // A 10-byte body with chunkSize 4 goes out as pieces of 4, 4 and 2, with lengths in hex,
  // chunkInterval apart, then the zero chunk. The cut is checked first, so a cut answer never gets
  // the terminating chunk.
  void sendChunk() {
    if (!answering_) return;
    const QByteArray piece = response_.body.mid(sent_, std::min<qint64>(response_.chunkSize, bodyEnd() - sent_));
    sent_ += piece.size();
    if (!piece.isEmpty()) socket_->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    if (cutHere()) return;
    if (sent_ >= response_.body.size()) {
      socket_->write("0\r\n\r\n");
      finishAnswer();
    } else {
      // The timer's context is this connection, so it does not fire after the connection is
      // destroyed.
      QTimer::singleShot(response_.chunkInterval, this, [this] { sendChunk(); });
    }
  }

  // Streams a fixed-length body without queueing all of it in the socket at once.
  void pump() {
    // Runs on each bytesWritten. The loop writes only while under kWritePiece is queued: a 3 MiB
    // body goes out 1 MiB at a time as the socket drains.
    if (!answering_ || chunked_) return;
    while (sent_ < bodyEnd() && socket_->bytesToWrite() < kWritePiece) {
      const qint64 n = std::min<qint64>(kWritePiece, bodyEnd() - sent_);
      socket_->write(response_.body.constData() + sent_, n);
      sent_ += n;
    }
    if (cutHere()) return;
    // Compared with the full body size, so a truncated response, whose declared length exceeds its
    // body, still finishes here and closes.
    if (sent_ >= response_.body.size()) finishAnswer();
  }

  void finishAnswer() {
    answering_ = false;
    if (response_.closeAfter) {
      socket_->disconnectFromHost();
      return;
    }
    // Resetting clears the previous response's fault settings before the next request, which is
    // parsed at once if it is already buffered.
    response_ = HttpResponse();
    if (!buffer_.isEmpty()) parseNext();
  }

  QTcpSocket* socket_;
  LoopbackHttpServer* owner_;
  QByteArray buffer_;
  HttpResponse response_;
  bool answering_ = false;
  bool chunked_ = false;
  bool headOnly_ = false;
  qint64 sent_ = 0;
};

// Lives on the server thread and owns the listening server, which owns the accepted sockets.
class LoopbackHttpCore : public QObject {
 public:
  explicit LoopbackHttpCore(LoopbackHttpServer* owner) : owner_(owner) {}

  // Runs on the server's thread, so the listening socket and its connections live there.
  quint16 listen(const std::optional<QSslConfiguration>& tls) {
    QTcpServer* server = nullptr;
    if (tls) {
      auto* ssl = new QSslServer(this);
      ssl->setSslConfiguration(*tls);
      // A loaded machine can take longer than the default few seconds for a handshake.
      ssl->setHandshakeTimeout(60000);
      server = ssl;
    } else {
      server = new QTcpServer(this);
    }
    // Announced once a connection is ready: after the handshake for HTTPS.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, [this, server] {
      while (QTcpSocket* socket = server->nextPendingConnection()) new LoopbackHttpConnection(socket, owner_);
    });
    // Port 0 lets the system pick a free port, which serverPort reports.
    server->listen(QHostAddress::LocalHost, 0);
    return server->serverPort();
  }

 private:
  LoopbackHttpServer* owner_;
};

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(std::nullopt) {}

LoopbackHttpServer::LoopbackHttpServer(const QSslConfiguration& tls)
    : LoopbackHttpServer(std::optional<QSslConfiguration>(tls)) {}

// The core is created here and then moved to the thread. The blocking invoke makes port_ valid
// before the constructor returns. tls_ only selects the scheme in baseUrl.
LoopbackHttpServer::LoopbackHttpServer(const std::optional<QSslConfiguration>& tls) : tls_(tls.has_value()) {
  thread_ = new QThread;
  thread_->setObjectName("LoopbackHttpServer");
  thread_->start();
  auto* core = new LoopbackHttpCore(this);
  core->moveToThread(thread_);
  core_ = core;
  QMetaObject::invokeMethod(core, [this, core, tls] { port_ = core->listen(tls); }, Qt::BlockingQueuedConnection);
}

std::optional<SelfSignedTls> makeSelfSignedTls(const QString& folder) {
  const QString key = folder + QStringLiteral("/loopback.key");
  const QString cert = folder + QStringLiteral("/loopback.crt");
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) return std::nullopt;
  QFile keyFile(key), certFile(cert);
  if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) return std::nullopt;
  const QSslCertificate certificate(certFile.readAll(), QSsl::Pem);
  const QSslKey privateKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
  SelfSignedTls tls;
  tls.server = QSslConfiguration::defaultConfiguration();
  tls.server.setLocalCertificate(certificate);
  tls.server.setPrivateKey(privateKey);
  // The server does not ask clients for certificates.
  tls.server.setPeerVerifyMode(QSslSocket::VerifyNone);
  tls.client = QSslConfiguration::defaultConfiguration();
  tls.client.setCaCertificates({certificate});
  return tls;
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The core is deleted on its own thread, taking the listening server and its connections with
  // it, before the thread is stopped.
  QMetaObject::invokeMethod(core_, [this] { delete core_; }, Qt::BlockingQueuedConnection);
  thread_->quit();
  thread_->wait();
  delete thread_;
}

QString LoopbackHttpServer::baseUrl() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(port_);
}

QUrl LoopbackHttpServer::url(const QString& pathAndQuery) const { return QUrl(baseUrl() + pathAndQuery); }

void LoopbackHttpServer::route(const QByteArray& method, const QByteArray& path, HttpResponse response) {
  // Each request receives a copy of the same captured response.
  route(method, path, HttpHandler([response](const HttpRequest&) { return response; }));
}

void LoopbackHttpServer::route(const QByteArray& method, const QByteArray& path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  // insert replaces any handler already under this method and path.
  routes_.insert({method, path}, std::move(handler));
}

void LoopbackHttpServer::clearRoutes() {
  std::lock_guard lock(mutex_);
  routes_.clear();
}

std::optional<HttpHandler> LoopbackHttpServer::handlerFor(const QByteArray& method, const QByteArray& path) const {
  std::lock_guard lock(mutex_);
  // The copy is returned after the lock is released, so a handler runs without holding the mutex.
  auto it = routes_.find({method == "HEAD" ? QByteArray("GET") : method, path});
  if (it == routes_.end()) return std::nullopt;
  return *it;
}

void LoopbackHttpServer::record(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.append(request);
}

void LoopbackHttpServer::noteAborted() {
  std::lock_guard lock(mutex_);
  ++aborted_;
}

// Called only on the server thread, where release also runs, so held_ and released_ need no lock.
void LoopbackHttpServer::holdOrAnswer(const QByteArray& name, std::function<void()> answer) {
  if (released_.contains(name)) {
    answer();
  } else {
    held_[name].append(std::move(answer));
  }
}

// Runs on the server thread and blocks until the held answers have been started. Recording the
// name first makes later holds under it answer at once.
void LoopbackHttpServer::release(const QByteArray& name) {
  QMetaObject::invokeMethod(
      core_,
      [this, name] {
        released_.append(name);
        for (const auto& answer : held_.take(name)) answer();
      },
      Qt::BlockingQueuedConnection);
}

QList<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LoopbackHttpServer::requestCount(const QByteArray& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Matches on path only, so requests differing just in their query all count.
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

void LoopbackHttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int LoopbackHttpServer::abortedResponses() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

}  // namespace parlwise::test
