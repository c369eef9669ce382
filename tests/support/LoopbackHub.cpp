/*
 * Makes a loopback HTTP server answer like a model hub for one repository and revision. The folder
 * is walked recursively, and each file gets a GET route at its resolve address that returns the
 * file's bytes. One JSON tree listing of all files and folders is also served. refuseFileOnce
 * registers a handler at one file's resolve address that fails the first request and serves the
 * body afterwards.
 */
#include "LoopbackHub.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <memory>

namespace parlwise::test {

int serveFolderAsHubRepository(LoopbackHttpServer& server, const QString& repo, const QString& revision,
                               const QString& folder, const QString& repoPath) {
  // Points clients that read HF_ENDPOINT at this server, with a trailing slash after its base URL.
  qputenv("HF_ENDPOINT", (server.baseUrl() + "/").toUtf8());
  const QString prefix = repoPath.isEmpty() ? QString() : repoPath + QLatin1Char('/');
  QJsonArray listing;
  int files = 0;
  QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // With repoPath "sub", the file folder/a/b.bin becomes "sub/a/b.bin" and is served at
    // "/<repo>/resolve/<revision>/sub/a/b.bin".
    const QString inRepo = prefix + QDir(folder).relativeFilePath(path);
    // Directories appear only in the listing; they get no resolve route.
    if (it.fileInfo().isDir()) {
      listing.append(QJsonObject{{"type", "directory"}, {"path", inRepo}});
      continue;
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray body = file.readAll();
    listing.append(QJsonObject{{"type", "file"}, {"path", inRepo}, {"size", double(body.size())}});
    server.route("GET", ("/" + repo + "/resolve/" + revision + "/" + inRepo).toUtf8(), HttpResponse::withBody(200, body));
    ++files;
  }
  const QByteArray tree = ("/api/models/" + repo + "/tree/" + revision).toUtf8();
  const auto answer = HttpResponse::json(QJsonDocument(listing).toJson());
  server.route("GET", tree, answer);
  // The tree address below repoPath answers with the same full listing.
  if (!repoPath.isEmpty()) server.route("GET", tree + "/" + repoPath.toUtf8(), answer);
  return files;
}

void refuseFileOnce(LoopbackHttpServer& server, const QString& repo, const QString& revision, const QString& inRepo,
                    const QByteArray& body, int status) {
  // The flag is shared by every copy of the handler; exchange(true) returns false only for the
  // first request, so only that one gets `status`.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  server.route("GET", ("/" + repo + "/resolve/" + revision + "/" + inRepo).toUtf8(),
               [refused, body, status](const HttpRequest&) {
                 if (!refused->exchange(true)) return HttpResponse::withBody(status, "Service Unavailable", "text/plain");
                 return HttpResponse::withBody(200, body);
               });
}

}  // namespace parlwise::test
