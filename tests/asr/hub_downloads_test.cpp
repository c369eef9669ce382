// Speech-model downloads through the real engines from a loopback hub that sends the weights
// slowly: the row's task sees a speed and byte counts while the bytes arrive, and "Cancel"
// stops the transfer itself.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "TestSupport.h"
#include "asr/ASRBenchmarkService.h"
#include "asr/cohere/coreml/CoreMLCohereDownload.h"
#include "foundation/AppConstants.h"
#include "foundation/ModelDownloadTask.h"

using namespace parlwise;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const QString kQwenModel = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString kCohereModel = QStringLiteral("orvelund/cohere-transcribe-03-2026-mlx-fp16");
// Pinned path prefix of the Core ML files; serveCoreMLFiles appends each relativePath to it.
const QByteArray kCoreMLResolve =
    "/FluidInference/cohere-transcribe-03-2026-coreml/resolve/5445ab86485cb1ec1c3d6d1839f5631fbaa77e21/q8/";

// 48 KiB of 'w', both written into the served folder and sent throttled, so the slow answer
// carries the same bytes as the file the folder serving saw.
QByteArray weights() { return QByteArray(48 * 1024, 'w'); }

// Sends the body in 25 pieces, 80 ms apart: two seconds on the wire.
HttpResponse throttled(const QByteArray& body) { return HttpResponse::slow(body, body.size() / 25 + 1, 80ms); }

// A checkpoint folder the engines count as complete: a configuration and one weights file.
void writeCheckpoint(const QString& folder) {
  // mkpath creates the nested owner/name folders of the repository id under the served temporary
  // directory.
  QDir().mkpath(folder);
  QFile config(folder + "/config.json");
  config.open(QIODevice::WriteOnly);
  config.write("{}");
  QFile model(folder + "/model.safetensors");
  model.open(QIODevice::WriteOnly);
  model.write(weights());
}

// Gives each case its own home and cache folders through environment variables, which the
// destructor removes so a later case does not inherit them. The service member is built before the
// constructor body sets them.
struct Hub {
  test::TemporaryHome home;
  QTemporaryDir served;
  test::LoopbackHttpServer server;
  ASRBenchmarkService service;

  Hub() {
    qputenv("QWEN3_CACHE_DIR", (home.root() + "/qwen3-cache").toUtf8());
    qputenv("COHERE_CACHE_DIR", (home.root() + "/cohere-cache").toUtf8());
  }
  ~Hub() {
    qunsetenv("QWEN3_CACHE_DIR");
    qunsetenv("COHERE_CACHE_DIR");
  }
  // The repository with its weights sent slowly.
  void serveRepository(const QString& repo) {
    const QString folder = served.filePath(repo);
    writeCheckpoint(folder);
    // Exactly two files are served from the folder, config.json and model.safetensors. The next
    // route then replaces the weights answer with the throttled one.
    ASSERT_EQ(test::serveFolderAsHubRepository(server, repo, "main", folder), 2);
    server.route("GET", ("/" + repo + "/resolve/main/model.safetensors").toUtf8(), throttled(weights()));
  }
  // The pinned Core ML files of the Cohere engine, the first one sent slowly.
  void serveCoreMLFiles() {
    for (size_t i = 0; i < coreMLCohereFiles().size(); ++i) {
      // Each file gets its own body of 1 KiB times (i+1) of the letter 'a'+i; for example, i = 2
      // gives 3072 'c's. File 0 instead gets 48 KiB of 'c' sent slowly, so there is time to see
      // speed and bytes while the Core ML part runs.
      const QByteArray body(1024 * (i + 1), char('a' + i));
      const QByteArray path = kCoreMLResolve + coreMLCohereFiles()[i].relativePath.toUtf8();
      server.route("GET", path, i == 0 ? throttled(QByteArray(48 * 1024, 'c')) : HttpResponse::withBody(200, body));
    }
  }
};

}  // namespace

TEST(SpeechHubDownloads, EveryEngineShowsSpeedAndBytesWhileTheBytesArrive) {
  const struct {
    const char* name;
    QString model;
    std::function<void(Hub&)> serve;
  } cases[] = {
      {"qwen", kQwenModel, [](Hub& hub) { hub.serveRepository(kQwenModel); }},
      {"cohere, core ml files first", kCohereModel,
       [](Hub& hub) {
         hub.serveCoreMLFiles();
         hub.serveRepository(kCohereModel);
       }},
  };
  for (const auto& c : cases) {
    Hub hub;
    c.serve(hub);
    // downloadModel returns while the task is still running, so the row's task is already
    // downloading with a known total.
    hub.service.downloadModel(c.model);
    ModelDownloadTask* task = hub.service.downloadTask(c.model);
    ASSERT_TRUE(task && task->isDownloading()) << c.name;
    EXPECT_GT(task->totalBytes(), 0u) << c.name;
    double speed = 0;
    quint64 downloaded = 0;
    // Polls until both a speed and a byte count are seen, or until the download ends first; ending
    // first passes the wait but then fails the checks below.
    ASSERT_TRUE(test::waitUntil([&] {
      if (!task->isDownloading()) return true;
      speed = task->downloadSpeed();
      downloaded = task->downloadedBytes();
      return speed > 0 && downloaded > 0;
    }, 60s)) << c.name;
    EXPECT_GT(speed, 0) << c.name << ": no speed before the download ended";
    EXPECT_GT(downloaded, 0u) << c.name;
    // Fewer bytes than the total shows the values were read mid-transfer, not after it ended.
    EXPECT_LT(downloaded, task->totalBytes()) << c.name;

    ASSERT_TRUE(test::waitUntil([&] { return !task->isDownloading(); }, 60s)) << c.name;
    EXPECT_FALSE(task->error()) << c.name << ": " << task->error().value_or("").toStdString();
    EXPECT_EQ(task->progress(), 1.0) << c.name;
    // After success, the byte count reaches the total exactly.
    EXPECT_EQ(task->downloadedBytes(), task->totalBytes()) << c.name;
    EXPECT_TRUE(hub.service.isModelDownloaded(c.model)) << c.name;
  }
}

TEST(SpeechHubDownloads, CancelStopsTheTransferAndADownloadAfterwardsStartsAfresh) {
  Hub hub;
  hub.serveRepository(kQwenModel);
  hub.service.downloadModel(kQwenModel);
  ModelDownloadTask* task = hub.service.downloadTask(kQwenModel);
  // Cancel is sent only once some progress shows, so the server has started the throttled body.
  ASSERT_TRUE(test::waitUntil([&] { return task->progress() > 0; }, 30s));
  task->cancel();
  // The task stops reporting a download at once, before the server sees the connection drop.
  EXPECT_FALSE(task->isDownloading());
  // A response the server records as aborted shows that the transfer itself stopped, not just the
  // task's state.
  ASSERT_TRUE(test::waitUntil([&] { return hub.server.abortedResponses() > 0; }, 30s))
      << "the transfer went on after Cancel";
  EXPECT_FALSE(hub.service.isModelDownloaded(kQwenModel));

  // The same task object is reused for the second download, which must run to completion and leave
  // the model downloaded.
  hub.service.downloadModel(kQwenModel);
  EXPECT_TRUE(task->isDownloading());
  ASSERT_TRUE(test::waitUntil([&] { return !task->isDownloading(); }, 60s));
  EXPECT_FALSE(task->error()) << task->error().value_or("").toStdString();
  EXPECT_TRUE(hub.service.isModelDownloaded(kQwenModel));
}
