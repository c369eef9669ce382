// Throughput of a repository download (8 files, 200 MB) from a loopback hub, against curl
// fetching the same files in parallel from the same server.
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include "LoopbackHttpServer.h"
#include "models/ParallelHubDownloader.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

constexpr int kFiles = 8;
// Eight files of 25,000,000 bytes make 200 MB per iteration, and the size divides by 4, so the
// quint32 fill covers every byte of the body.
constexpr qsizetype kFileSize = 25 * 1000 * 1000;

// A loopback server with one route per file, each serving a copy of one random body, and a JSON
// tree listing that gives every file's path and size.
struct Hub {
  LoopbackHttpServer server;
  QStringList paths;

  Hub() {
    QJsonArray listing;
    QByteArray body(kFileSize, Qt::Uninitialized);
    QRandomGenerator gen(1);
    gen.fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
    for (int i = 0; i < kFiles; ++i) {
      const QString path = QStringLiteral("model-%1-of-8.safetensors").arg(i + 1);
      body[0] = char(i);  // distinct files, shared pages otherwise
      server.route("GET", "/acme/big/resolve/main/" + path.toUtf8(), HttpResponse::withBody(200, body));
      listing.append(QJsonObject{{"type", "file"}, {"path", path}, {"size", double(body.size())}});
      paths << path;
    }
    server.route("GET", "/api/models/acme/big/tree/main", HttpResponse::json(QJsonDocument(listing).toJson()));
    // HF_ENDPOINT holds the server's base URL plus a trailing slash, and it stays set for the rest
    // of the process.
    qputenv("HF_ENDPOINT", (server.baseUrl() + "/").toUtf8());
  }
};

// The hub is built on first use and kept until exit, so neither benchmark builds its 200 MB of
// routes inside a timed loop.
Hub& hub() {
  static Hub h;
  return h;
}

void BM_ParallelHubDownloader(benchmark::State& state) {
  // This call only builds the hub before timing starts.
  hub();
  for (auto _ : state) {
    QTemporaryDir dest;
    // A real event loop, as in the application: polling helpers would idle between events.
    QEventLoop loop;
    // The coroutine quits the loop whether the download ends or throws, and an exception marks the
    // benchmark skipped instead of leaving the loop running forever.
    auto run = [&]() -> QCoro::Task<> {
      try {
        co_await ParallelHubDownloader::download("acme/big", "main", {}, std::nullopt, dest.path());
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
      }
      loop.quit();
    };
    // task has to outlive loop.exec, because the coroutine resumes inside that loop.
    auto task = run();
    loop.exec();
  }
  // Each iteration moves 8 × 25,000,000 = 200,000,000 bytes, and that figure is reported as
  // throughput.
  state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}

void BM_CurlParallel(benchmark::State& state) {
  Hub& h = hub();
  for (auto _ : state) {
    QTemporaryDir dest;
    // --parallel-max equals the file count, so curl can fetch all eight files at once.
    QStringList args{"--silent", "--fail", "--parallel", "--parallel-max", QString::number(kFiles)};
    for (const QString& path : h.paths)
      args << "-o" << dest.filePath(path) << h.server.baseUrl() + "/acme/big/resolve/main/" + path;
    QProcess curl;
    curl.start("curl", args);
    curl.waitForFinished(-1);
    if (curl.exitCode() != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}

}  // namespace

// Real time is used because the work runs in the event loop or in curl's process. Each benchmark
// runs for at least 2 s.
BENCHMARK(BM_ParallelHubDownloader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
