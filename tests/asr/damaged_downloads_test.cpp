// A loopback hub that cuts, shortens, fails late or lists stray names: the first download of a
// tiny real Qwen3-ASR checkpoint fails on the model's row and leaves nothing that counts as
// downloaded, and a healthy second attempt ends with a model that loads. Folders of earlier
// versions (no download record) are checked before they are used.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "TestSupport.h"
#include "asr/ASRBenchmarkService.h"
#include "foundation/ModelDownloadTask.h"
#include "qwen3/Qwen3Checkpoints.h"

using namespace parlwise;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;

namespace {

const QString kModel = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden part files and anything named like the stray listing entries, below `folder`.
QStringList leftovers(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(".incomplete") || path.contains("escape3") || path.endsWith("/b.safetensors")) found << path;
  }
  return found;
}

// The tiny checkpoint, written once for every case.
const QString& checkpoint() {
  static QTemporaryDir dir;
  static const QString folder = test::makeTinyCheckpoint(dir, "tiny", {"--bits", "4"});
  return folder;
}

struct Hub {
  test::TemporaryHome home;
  test::LoopbackHttpServer server;
  ASRBenchmarkService service;
  QString cacheRoot = home.root() + "/qwen3-cache";

  Hub() {
    qputenv("QWEN3_CACHE_DIR", cacheRoot.toUtf8());
    test::serveFolderAsHubRepository(server, kModel, "main", checkpoint());
  }
  ~Hub() { qunsetenv("QWEN3_CACHE_DIR"); }

  QString folder() const { return cacheRoot + "/models/" + kModel; }
  QByteArray resolvePath(const QString& file) const { return ("/" + kModel + "/resolve/main/" + file).toUtf8(); }

  // `file` answered by `fault` the first time, then whole.
  void faultOnce(const QString& file, std::function<HttpResponse(const QByteArray& body)> fault) {
    const QByteArray body = readAll(checkpoint() + "/" + file);
    auto served = std::make_shared<std::atomic<int>>(0);
    server.route("GET", resolvePath(file), [served, body, fault](const HttpRequest&) {
      return served->fetch_add(1) == 0 ? fault(body) : HttpResponse::withBody(200, body);
    });
  }

  // Runs one download from the model's row; its error, or none.
  std::optional<QString> download() {
    service.downloadModel(kModel);
    ModelDownloadTask* task = service.downloadTask(kModel);
    if (!task) return QStringLiteral("no task");
    EXPECT_TRUE(test::waitUntil([&] { return !task->isDownloading(); }, 120s));
    return task->error();
  }

  // Loads the model through the service, as choosing it does.
  std::optional<QString> load() {
    try {
      test::await(service.loadEngine(ASREngine::qwen, kModel));
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return std::nullopt;
  }
};

}  // namespace

TEST(DamagedDownloads, AFaultyTransferNeverCountsAsDownloadedAndTheNextAttemptWorks) {
  const struct {
    const char* name;
    std::function<void(Hub&)> fault;
  } cases[] = {
      {"weights cut at half, no Content-Length",
       [](Hub& hub) {
         hub.faultOnce("model.safetensors", [](const QByteArray& b) { return HttpResponse::cut(b, b.size() / 2); });
       }},
      {"weights shortened with a consistent Content-Length",
       [](Hub& hub) {
         hub.faultOnce("model.safetensors", [](const QByteArray& b) { return HttpResponse::withBody(200, b.left(b.size() / 2)); });
       }},
      {"chunked weights cut after the first chunk",
       [](Hub& hub) {
         hub.faultOnce("model.safetensors", [](const QByteArray& b) { return HttpResponse::cut(b, 4096, 4096); });
       }},
      {"vocab.json answered 500 once the weights are in",
       [](Hub& hub) {
         hub.faultOnce("vocab.json", [](const QByteArray&) {
           HttpResponse refused = HttpResponse::withBody(500, "Internal Server Error", "text/plain");
           refused.delay = 1500ms;
           return refused;
         });
       }},
  };
  for (const auto& c : cases) {
    Hub hub;
    c.fault(hub);
    const auto failure = hub.download();
    ASSERT_TRUE(failure.has_value()) << c.name << ": the faulty download passed for complete";
    EXPECT_FALSE(failure->isEmpty()) << c.name;
    EXPECT_FALSE(hub.service.isModelDownloaded(kModel)) << c.name;
    EXPECT_EQ(leftovers(hub.cacheRoot), QStringList()) << c.name;

    const auto retried = hub.download();
    EXPECT_FALSE(retried) << c.name << ": " << retried.value_or("").toStdString();
    EXPECT_TRUE(hub.service.isModelDownloaded(kModel)) << c.name;
    const auto loadFailure = hub.load();
    EXPECT_FALSE(loadFailure) << c.name << ": " << loadFailure.value_or("").toStdString();
    EXPECT_EQ(hub.service.activeEngine(), ASREngine::qwen) << c.name;
  }
}

// Stray names in the listing place nothing outside the folder and are not read as weights.
TEST(DamagedDownloads, StrayListingNamesAreRefused) {
  Hub hub;
  // The listing names two more files; a client that takes them writes above the folder or
  // reads a second weights file.
  QJsonArray listing;
  for (const QString& name : QDir(checkpoint()).entryList(QDir::Files))
    listing.append(QJsonObject{{"type", "file"}, {"path", name}, {"size", double(QFileInfo(checkpoint() + "/" + name).size())}});
  const QByteArray stray = "not weights at all";
  for (const QString& name : {QStringLiteral("..\\..\\escape3.safetensors"), QStringLiteral("a/../../b.safetensors")}) {
    listing.append(QJsonObject{{"type", "file"}, {"path", name}, {"size", double(stray.size())}});
    hub.server.route("GET", hub.resolvePath(name), HttpResponse::withBody(200, stray));
  }
  hub.server.route("GET", ("/api/models/" + kModel + "/tree/main").toUtf8(), HttpResponse::json(QJsonDocument(listing).toJson()));

  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto failure = hub.download();
    EXPECT_FALSE(failure) << attempt << ": " << failure.value_or("").toStdString();
    EXPECT_EQ(leftovers(hub.home.root()), QStringList()) << attempt;
  }
  EXPECT_TRUE(hub.service.isModelDownloaded(kModel));
  const auto loadFailure = hub.load();
  EXPECT_FALSE(loadFailure) << loadFailure.value_or("").toStdString();
}

// A folder an earlier version left behind: whole, it is used as it is (and recorded); with a
// short weights file it is fetched again, the whole files kept.
TEST(DamagedDownloads, AFolderFromAnEarlierVersionIsCheckedBeforeUse) {
  for (const bool shortWeights : {false, true}) {
    Hub hub;
    QDir().mkpath(hub.folder());
    for (const QString& name : QDir(checkpoint()).entryList(QDir::Files))
      ASSERT_TRUE(QFile::copy(checkpoint() + "/" + name, hub.folder() + "/" + name));
    // An interrupted transfer's part file, as earlier versions left them.
    ASSERT_TRUE(test::writeFile(hub.folder() + "/.model.safetensors.3f2a91c0.incomplete", "partial"));
    if (shortWeights) {
      QFile weights(hub.folder() + "/model.safetensors");
      ASSERT_TRUE(weights.resize(weights.size() / 2));
    }
    EXPECT_EQ(hub.service.isModelDownloaded(kModel), !shortWeights) << shortWeights;

    const auto loadFailure = hub.load();
    EXPECT_FALSE(loadFailure) << shortWeights << ": " << loadFailure.value_or("").toStdString();
    EXPECT_TRUE(hub.service.isModelDownloaded(kModel)) << shortWeights;
    EXPECT_TRUE(QFileInfo::exists(hub.folder() + "/.download-manifest.json")) << shortWeights;
    EXPECT_EQ(hub.server.requestCount(hub.resolvePath("model.safetensors")), shortWeights ? 1 : 0);
    EXPECT_EQ(hub.server.requestCount(hub.resolvePath("vocab.json")), 0) << "a whole file was fetched again";
    if (shortWeights) EXPECT_EQ(leftovers(hub.cacheRoot), QStringList());
  }
}
