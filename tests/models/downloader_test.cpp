// The hub downloader against a loopback hub: listing, selection, parallel transfers with
// redirects, progress, skipping, the error texts, cancellation and unsafe listings.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "foundation/DownloadManifest.h"
#include "foundation/ModelDownloadTask.h"
#include "models/ParallelHubDownloader.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;
namespace hub = parlwise::ParallelHubDownloader;

namespace {

// The seed makes the content repeat from run to run, so each seed names one body.
QByteArray randomBytes(qsizetype size, quint32 seed) {
  QByteArray data(size, Qt::Uninitialized);
  QRandomGenerator gen(seed);
  gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
  return data;
}

// The file above 50 MB, made once per run.
const QByteArray& largeFile() {
  // Static, so the 52 MiB body is built once and shared by every test that uses it.
  static const QByteArray data = randomBytes(52 * 1024 * 1024 + 3, 7);
  return data;
}

QByteArray sha256(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

// Returns an empty array when the file cannot be opened; that never equals a real digest, so a
// missing file fails the comparison.
QByteArray fileSha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result();
}

// Every file below `dir`, hidden ones included, relative and sorted.
// Every file below `dir`, hidden ones included, but the download record (checked on its own).
QStringList filesBelow(const QString& dir) {
  QStringList out;
  // Hidden is included so part files named with a leading dot are listed.
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = QDir(dir).relativeFilePath(it.next());
    // Leaving the download record out lets tests expect an empty folder even when a record exists;
    // download_manifest::read checks the record on its own.
    if (path != QLatin1String(download_manifest::kFileName)) out << path;
  }
  out.sort();
  return out;
}

struct Progress {
  std::vector<double> fractions;
  // The handler captures this, so the Progress must outlive the download. The second argument is
  // ignored.
  hub::ProgressHandler handler() {
    return [this](double f, std::optional<double>) { fractions.push_back(f); };
  }
  // True when the fractions never decrease; equal neighbours pass.
  bool monotone() const { return std::is_sorted(fractions.begin(), fractions.end()); }
};

// A loopback hub serving repository "acme/tiny" at revision "main"; the large file is
// redirected to a second server standing in for the storage host.
class HubFixture : public ::testing::Test {
 protected:
  static constexpr const char* kRepo = "acme/tiny";

  void SetUp() override {
    ASSERT_TRUE(dest_.isValid());
    serveRepository();
  }

  // Rebuilds files_ and every route, so a test can call it again to undo the route changes of an
  // earlier case.
  void serveRepository() {
    // HF_ENDPOINT sends the downloader's requests to the loopback hub.
    qputenv("HF_ENDPOINT", (hub_.baseUrl() + "/").toUtf8());
    // Tests index these entries by position: files_[0] is config.json and files_[3] is README.md.
    files_ = {
        {"config.json", R"({"model_type":"tiny"})"},
        {"weights/model.safetensors", largeFile()},
        {"weights/nested/deep/tokenizer.json", randomBytes(4096, 8)},
        {"README.md", "# tiny"},
    };
    QJsonArray listing;
    // The listing also names a directory, which must not become a file.
    listing.append(QJsonObject{{"type", "directory"}, {"path", "weights"}});
    for (const auto& [path, body] : files_) {
      listing.append(QJsonObject{{"type", "file"}, {"path", path}, {"size", double(body.size())}});
      if (path == "weights/model.safetensors") {
        // The hub answers the large file with a redirect to the storage server. Downloads must
        // follow it, and the storage server's request count shows whether the body was fetched.
        storage_.route("GET", "/blobs/large", HttpResponse::withBody(200, body));
        serve(path, HttpResponse::redirect(storage_.url("/blobs/large").toEncoded()));
      } else {
        serve(path, HttpResponse::withBody(200, body));
      }
    }
    setListing(listing);
  }

  // Unsetting the variable keeps it from reaching the next test, including the invalid-URL value
  // one case sets.
  void TearDown() override { qunsetenv("HF_ENDPOINT"); }

  QByteArray treePath(const QString& prefix = {}) const {
    // For example, the prefix "sub" gives "/api/models/acme/tiny/tree/main/sub".
    return QByteArray("/api/models/") + kRepo + "/tree/main" + (prefix.isEmpty() ? "" : "/" + prefix.toUtf8());
  }
  // Takes a path that is already percent-encoded, for example "sub/with%20space%231%3F.bin".
  QByteArray resolvePath(const QByteArray& encodedPath) const {
    return QByteArray("/") + kRepo + "/resolve/main/" + encodedPath;
  }
  QString resolveURL(const QByteArray& encodedPath) const { return hub_.baseUrl() + resolvePath(encodedPath); }
  void serve(const QString& path, HttpResponse response) { hub_.route("GET", resolvePath(path.toUtf8()), response); }
  void setListing(const QJsonArray& listing, const QString& prefix = {}) {
    hub_.route("GET", treePath(prefix), HttpResponse::json(QJsonDocument(listing).toJson()));
  }
  // The listing names only "config.json", with this body's size.
  QByteArray listOnlyConfig(const QByteArray& body) {
    // The body of files_[0] is replaced, so later hash checks compare against the new body.
    files_[0].second = body;
    QJsonArray listing;
    listing.append(QJsonObject{{"type", "file"}, {"path", "config.json"}, {"size", double(body.size())}});
    setListing(listing);
    return body;
  }
  int resolveRequests() const {
    int n = 0;
    // Counts requests for every file's resolve path, not just one file's.
    for (const auto& r : hub_.requests()) n += r.path.contains("/resolve/") ? 1 : 0;
    return n;
  }

  void download(const QStringList& globs, Progress* progress = nullptr, std::optional<QString> prefix = std::nullopt,
                CancellationToken cancel = {}) {
    // Waits for the download to finish and rethrows its error, if any.
    await(hub::download(kRepo, "main", globs, prefix, dest_.path(), progress ? progress->handler() : hub::ProgressHandler{},
                        cancel));
  }
  // The description of the HubDownloadError the download throws.
  QString failure(const QStringList& globs, std::optional<QString> prefix = std::nullopt) {
    try {
      download(globs, nullptr, prefix);
    } catch (const HubDownloadError& e) {
      return e.description();
    }
    // Reached only when the download ends without an error.
    return "no error";
  }

  LoopbackHttpServer hub_;
  LoopbackHttpServer storage_;
  QTemporaryDir dest_;
  std::vector<std::pair<QString, QByteArray>> files_;
};

}  // namespace

TEST_F(HubFixture, PlacesTheSelectedFilesWithTheirBytesAndReportsProgressToTheEnd) {
  Progress progress;
  // README.md matches neither glob, while the nested tokenizer matches "**.json".
  download({"**.json", "**.safetensors"}, &progress);

  EXPECT_EQ(filesBelow(dest_.path()),
            QStringList({"config.json", "weights/model.safetensors", "weights/nested/deep/tokenizer.json"}));
  for (const auto& [path, body] : files_) {
    if (path == "README.md") continue;
    EXPECT_EQ(fileSha256(dest_.filePath(path)), sha256(body)) << path.toStdString();
  }
  ASSERT_FALSE(progress.fractions.empty());
  EXPECT_TRUE(progress.monotone());
  EXPECT_DOUBLE_EQ(progress.fractions.back(), 1.0);
  // One storage request means the large file came through the redirect exactly once.
  EXPECT_EQ(storage_.requestCount("/blobs/large"), 1);
  const auto listing = hub_.requests().front();
  EXPECT_EQ(listing.path, treePath());
  // The first hub request is the recursive listing of the whole tree.
  EXPECT_EQ(listing.query, "recursive=true");
}

TEST_F(HubFixture, ASecondRunTransfersOnlyFilesWhoseSizeDiffers) {
  download({});
  hub_.clearRequests();
  storage_.clearRequests();
  {
    QFile stale(dest_.filePath("config.json"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    // "{}" is 2 bytes, which differs from the listed size, so only config.json must be fetched
    // again; the files whose sizes match are skipped.
    stale.write("{}");
  }

  Progress progress;
  download({}, &progress);

  EXPECT_EQ(resolveRequests(), 1);
  EXPECT_EQ(hub_.requestCount(resolvePath("config.json")), 1);
  EXPECT_EQ(storage_.requestCount("/blobs/large"), 0);
  EXPECT_EQ(fileSha256(dest_.filePath("config.json")), sha256(files_[0].second));
  ASSERT_FALSE(progress.fractions.empty());
  // Progress still reaches 1.0 even though most of the bytes were already on disk.
  EXPECT_DOUBLE_EQ(progress.fractions.back(), 1.0);
}

TEST_F(HubFixture, FailuresCarryTheirTexts) {
  // The URL in the listing errors includes the recursive query.
  const QString tree = hub_.baseUrl() + treePath() + "?recursive=true";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QStringList globs;
    QString expected;
  };
  // The "empty listing" case expects the glob list after the colon to be empty. In the last case
  // HF_ENDPOINT "not a url/" is joined straight to the API path.
  const std::vector<Case> cases = {
      {"listing 401", [&] { hub_.route("GET", treePath(), HttpResponse::withBody(401, "no")); }, {}, "HTTP 401 for " + tree},
      {"listing 500", [&] { hub_.route("GET", treePath(), HttpResponse::withBody(500, "boom")); }, {}, "HTTP 500 for " + tree},
      {"listing not an array", [&] { hub_.route("GET", treePath(), HttpResponse::json(R"({"error":"x"})")); }, {},
       "Invalid JSON response from " + tree},
      {"listing of non-objects", [&] { hub_.route("GET", treePath(), HttpResponse::json(R"([1, 2])")); }, {},
       "Invalid JSON response from " + tree},
      {"no match", [] {}, {"*.gguf", "tokenizer.model"}, "No files matched globs: *.gguf, tokenizer.model"},
      {"empty listing", [&] { hub_.route("GET", treePath(), HttpResponse::json("[]")); }, {}, "No files matched globs: "},
      {"file 404", [&] { serve("config.json", HttpResponse::withBody(404, "missing")); }, {"config.json"},
       "HTTP 404 for " + resolveURL("config.json")},
      {"redirected file 500", [&] { storage_.route("GET", "/blobs/large", HttpResponse::withBody(500, "")); }, {"weights/*.safetensors"},
       "HTTP 500 for " + resolveURL("weights/model.safetensors")},
      {"invalid base address", [] { qputenv("HF_ENDPOINT", "not a url/"); }, {},
       "Invalid URL: not a url/api/models/acme/tiny/tree/main?recursive=true"},
  };
  for (const auto& c : cases) {
    // Each case starts from the full set of routes, so an earlier case's broken route cannot carry
    // over.
    serveRepository();
    c.arrange();
    EXPECT_EQ(failure(c.globs), c.expected) << c.name;
    // No case may leave a file behind.
    EXPECT_TRUE(filesBelow(dest_.path()).isEmpty()) << c.name;
  }
}

TEST_F(HubFixture, AListingThatIsNotJSONIsReportedAsSuch) {
  // A 200 answer with an HTML body must be typed as malformed JSON and carry the listing URL.
  hub_.route("GET", treePath(), HttpResponse::withBody(200, "<html>rate limited</html>", "text/html"));
  try {
    download({});
    FAIL() << "no error";
  } catch (const HubDownloadError& e) {
    EXPECT_EQ(e.errorCase(), HubDownloadError::Case::malformedJSON);
    EXPECT_EQ(e.url(), hub_.baseUrl() + treePath() + "?recursive=true");
  }
}

TEST_F(HubFixture, AListingFailureCreatesNoFolder) {
  hub_.route("GET", treePath(), HttpResponse::withBody(401, ""));
  const QString target = dest_.filePath("not/yet");
  // The target lies two levels below dest_, and a failed listing must throw before either level is
  // created.
  EXPECT_THROW(await(hub::download(kRepo, "main", {}, std::nullopt, target)), HubDownloadError);
  EXPECT_FALSE(QFileInfo::exists(dest_.filePath("not")));
}

TEST_F(HubFixture, ABodyShorterThanItsLengthLeavesNothingBehind) {
  // The answer promises 100 bytes and sends fewer, which must end as a network failure that leaves
  // no file.
  serve("config.json", HttpResponse::truncated("{\"model", 100));
  try {
    download({"config.json"});
    FAIL() << "a truncated body passed for a whole file";
  } catch (const HubDownloadError& e) {
    EXPECT_EQ(e.errorCase(), HubDownloadError::Case::networkFailed);
    EXPECT_EQ(e.url(), resolveURL("config.json"));
  }
  EXPECT_TRUE(filesBelow(dest_.path()).isEmpty());
}

// A connection that closes early is a failure whatever the answer announced: no length, a
// consistent but short one, or chunks that stop.
TEST_F(HubFixture, AFileShorterThanTheListingFailsAtOnceAndLeavesNothing) {
  // The listing gives this 64 KiB body's full size.
  const QByteArray body = listOnlyConfig(randomBytes(64 * 1024, 5));
  const struct {
    const char* name;
    HttpResponse response;
  } cases[] = {
      {"no Content-Length", HttpResponse::cut(body, body.size() / 2)},
      {"short Content-Length", HttpResponse::withBody(200, body.left(body.size() / 2))},
      {"chunked, cut after the first chunk", HttpResponse::cut(body, 4096, 4096)},
  };
  for (const auto& c : cases) {
    serve("config.json", c.response);
    QElapsedTimer clock;
    clock.start();
    try {
      download({"config.json"});
      ADD_FAILURE() << c.name << ": a short file passed for a whole one";
    } catch (const HubDownloadError& e) {
      EXPECT_EQ(e.errorCase(), HubDownloadError::Case::networkFailed) << c.name;
      EXPECT_EQ(e.url(), resolveURL("config.json")) << c.name;
    }
    // Well before the idle time-out of two minutes.
    EXPECT_LT(clock.elapsed(), 60'000) << c.name;
    EXPECT_EQ(filesBelow(dest_.path()), QStringList()) << c.name;
    // No download record may be left for the failed run.
    EXPECT_FALSE(download_manifest::read(dest_.path())) << c.name;
  }
}

namespace {

// Wrapping the download lets the test poll `done` while the transfer runs. error becomes the
// failure's description, or "no error" on success.
QCoro::Task<> noteFailure(QCoro::Task<> task, QString& error, bool& done) {
  try {
    co_await std::move(task);
    error = "no error";
  } catch (const HubDownloadError& e) {
    error = e.description();
  }
  done = true;
}

// Sums the sizes of part files, so the stall case can wait until some body bytes have reached
// disk.
qint64 partFileBytes(const QString& dir) {
  qint64 bytes = 0;
  for (const QString& path : filesBelow(dir))
    if (path.endsWith(".incomplete")) bytes += QFileInfo(QDir(dir).filePath(path)).size();
  return bytes;
}

}  // namespace

// A peer that goes quiet is given up at the idle time-out, which runs on the download's clock:
// one that accepts and answers nothing, one that sends its headers and then stalls mid-body.
TEST_F(HubFixture, ATransferThatReceivesNothingFailsAtTheIdleTimeoutAndTheNextAttemptSucceeds) {
  const QByteArray body = listOnlyConfig(randomBytes(64 * 1024, 9));
  HttpResponse silent = HttpResponse::withBody(200, body);
  // heldUntil "never" makes the server accept the request and never answer it.
  silent.heldUntil = "never";
  const struct {
    const char* name;
    HttpResponse response;
    bool bytesFirst;
  } cases[] = {
      {"accepts, then sends nothing", silent, false},
      {"headers, then stalls mid-body", HttpResponse::slow(body, 4096, 1h), true},
  };
  for (const auto& c : cases) {
    hub_.clearRequests();
    serve("config.json", c.response);
    ManualClock clock;
    QString error;
    bool done = false;
    // The ManualClock is the download's clock, so the idle time-out advances only through
    // clock.advance and not with wall time.
    auto running = noteFailure(hub::download(kRepo, "main", {"config.json"}, std::nullopt, dest_.path(), {}, {}, clock),
                               error, done);
    // Waiting until the request has arrived makes the clock advance start while a transfer is in
    // flight.
    ASSERT_TRUE(waitUntil([&] { return hub_.requestCount(resolvePath("config.json")) == 1; }, 30s)) << c.name;
    if (c.bytesFirst) {
      ASSERT_TRUE(waitUntil([&] { return partFileBytes(dest_.path()) > 0; }, 30s)) << c.name;
    }

    // 119 s is one short of the 120 s time-out. The 200 ms wait is only there to show that the
    // download has not ended.
    clock.advance(119s);
    waitUntil([&] { return done; }, 200ms);
    EXPECT_FALSE(done) << c.name << ": given up before the idle time-out";
    // 119 + 2 = 121 s passes the time-out.
    clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30s)) << c.name << ": still waiting after the idle time-out";
    EXPECT_EQ(error, "Download of " + resolveURL("config.json") + " failed: No data arrived for 120 seconds.") << c.name;
    EXPECT_EQ(filesBelow(dest_.path()), QStringList()) << c.name;
    EXPECT_FALSE(download_manifest::read(dest_.path())) << c.name;

    serve("config.json", HttpResponse::withBody(200, body));
    // The same clock and a normal answer must now succeed and write the record.
    await(hub::download(kRepo, "main", {"config.json"}, std::nullopt, dest_.path(), {}, {}, clock));
    EXPECT_EQ(fileSha256(dest_.filePath("config.json")), sha256(body)) << c.name;
    EXPECT_TRUE(download_manifest::read(dest_.path())) << c.name;
    // The file and the record are removed so the next case starts from an empty folder.
    QFile::remove(dest_.filePath("config.json"));
    QFile::remove(dest_.filePath(download_manifest::kFileName));
  }
}

// The record of a finished download is written once every file is in, and goes when the
// next download of those files starts; part files of an interrupted run go then too.
TEST_F(HubFixture, TheDownloadRecordIsWrittenLastAndDroppedWhenTheFilesAreFetchedAgain) {
  download({"config.json", "README.md"});
  const auto recorded = download_manifest::read(dest_.path());
  ASSERT_TRUE(recorded);
  // The record maps each relative path to its size.
  EXPECT_EQ(*recorded, (download_manifest::Files{{"README.md", files_[3].second.size()},
                                                  {"config.json", files_[0].second.size()}}));

  // A stale part file and a README truncated to 2 bytes, followed by a delayed 500, show what a
  // failed refetch clears. The record goes, the part file and the truncated README go, and
  // config.json stays.
  ASSERT_TRUE(test::writeFile(dest_.filePath(".README.md.5eed1e55.incomplete"), "partial"));
  ASSERT_TRUE(QFile(dest_.filePath("README.md")).resize(2));
  HttpResponse late = HttpResponse::withBody(500, "");
  late.delay = 500ms;
  serve("README.md", late);
  EXPECT_EQ(failure({"config.json", "README.md"}), "HTTP 500 for " + resolveURL("README.md"));
  EXPECT_FALSE(download_manifest::read(dest_.path())) << "a failed download left the folder recorded as whole";
  EXPECT_EQ(filesBelow(dest_.path()), QStringList({"config.json"}));

  // A part file of another file, left by an interrupted run, must be gone once the next full
  // download finishes.
  ASSERT_TRUE(test::writeFile(dest_.filePath("weights/.model.safetensors.0badf00d.incomplete"), "partial"));
  serve("README.md", HttpResponse::withBody(200, files_[3].second));
  download({"config.json", "README.md", "weights/model.safetensors"});
  EXPECT_EQ(filesBelow(dest_.path()), QStringList({"README.md", "config.json", "weights/model.safetensors"}));
  const auto again = download_manifest::read(dest_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keys(), QStringList({"README.md", "config.json", "weights/model.safetensors"}));
  // filesWhole compares the files on disk with the record.
  EXPECT_TRUE(download_manifest::filesWhole(dest_.path(), *again));
}

TEST_F(HubFixture, TheFirstFailedFileStopsTheOthersAndKeepsFinishedOnes) {
  // 1 MiB sent in 4096-byte pieces every 50 ms is 256 pieces, about 12.8 s, so the tokenizer is
  // still running when README.md fails at 1 s.
  serve("weights/nested/deep/tokenizer.json", HttpResponse::slow(randomBytes(1 << 20, 3), 4096, 50ms));
  // The failure comes after the small file is complete and while the slow one is running.
  HttpResponse late = HttpResponse::withBody(404, "");
  late.delay = 1000ms;
  serve("README.md", late);

  EXPECT_EQ(failure({"config.json", "README.md", "weights/**/tokenizer.json"}), "HTTP 404 for " + resolveURL("README.md"));
  // Only the finished config.json stays; the tokenizer's partial file does not.
  EXPECT_EQ(filesBelow(dest_.path()), QStringList({"config.json"}));
  // The server sees the slow transfer's response cut off.
  EXPECT_TRUE(waitUntil([&] { return hub_.abortedResponses() >= 1; }));
}

TEST_F(HubFixture, CancellingMidTransferAbortsEveryTransfer) {
  serve("config.json", HttpResponse::slow(randomBytes(1 << 20, 1), 4096, 50ms));
  serve("README.md", HttpResponse::slow(randomBytes(1 << 20, 2), 4096, 50ms));
  // Cancelled the way the model lists do it: through the download task's handle.
  ModelDownloadTask task(kRepo);
  task.setTask(std::make_shared<CancellationToken>());
  task.setIsDownloading(true);
  auto handler = [&](double f, std::optional<double>) {
    task.setProgress(f);
    // Cancels at the first positive fraction, while both slow transfers are still running.
    if (f > 0) task.cancel();
  };
  EXPECT_THROW(await(hub::download(kRepo, "main", {"config.json", "README.md"}, std::nullopt, dest_.path(), handler,
                                   *task.task())),
               CancellationError);
  // Cancelling through the task also clears its downloading flag.
  EXPECT_FALSE(task.isDownloading());
  EXPECT_TRUE(filesBelow(dest_.path()).isEmpty());
  // Both slow responses must be cut off.
  EXPECT_TRUE(waitUntil([&] { return hub_.abortedResponses() == 2; }));
}

TEST_F(HubFixture, UnsafeListedPathsAreNeverWrittenAndSegmentsAreEncoded) {
  const QByteArray body = "payload";
  QJsonArray listing;
  for (const char* path : {"sub/../../escape.bin", "/etc/absolute.bin", "sub//rooted.bin",
                           "sub/with space#1?.bin", "sub/a/b.bin", "other/c.bin"}) {
    listing.append(QJsonObject{{"type", "file"}, {"path", path}, {"size", double(body.size())}});
  }
  listing.append(QJsonObject{{"type", "file"}, {"path", "sub/nosize.bin"}});
  listing.append(QJsonObject{{"path", "sub/untyped.bin"}});
  // The listing is served only under the prefix "sub".
  setListing(listing, "sub");
  for (const char* encoded : {"sub/with%20space%231%3F.bin", "sub/a/b.bin", "other/c.bin", "sub/nosize.bin"})
    serve(encoded, HttpResponse::withBody(200, body));

  download({}, nullptr, "sub");

  // Paths that climb out, start at the root or hold an empty segment are dropped. An entry without
  // a size is still fetched, and an untyped one is not. Entries under "sub/" are written without
  // the prefix, while "other/c.bin" keeps its path. The name with a space, "#" and "?" is
  // requested in encoded form but written under its plain name.
  EXPECT_EQ(filesBelow(dest_.path()), QStringList({"a/b.bin", "nosize.bin", "other/c.bin", "with space#1?.bin"}));
  EXPECT_EQ(hub_.requests().front().path, treePath("sub"));
  QDir parent(dest_.path());
  parent.cdUp();
  EXPECT_FALSE(QFileInfo::exists(parent.filePath("escape.bin")));
  EXPECT_FALSE(QFileInfo::exists("/etc/absolute.bin"));
  EXPECT_FALSE(QFileInfo::exists("/rooted.bin"));
}

TEST_F(HubFixture, ADestinationThatCannotBeCreatedIsATypedError) {
  QFile blocker(dest_.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  try {
    // A regular file named "file" stands where a folder must be created, so creation fails and the
    // error is typed as a file-system failure.
    await(hub::download(kRepo, "main", {"config.json"}, std::nullopt, dest_.filePath("file/models")));
    FAIL() << "no error";
  } catch (const HubDownloadError& e) {
    EXPECT_EQ(e.errorCase(), HubDownloadError::Case::fileSystemFailed);
  }
}

TEST_F(HubFixture, AFullDiskIsATypedErrorAndRemovesTheTemporaryFile) {
  // A file-size limit makes writes fail the way a full disk does.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // With SIGXFSZ ignored, a write past the 1 MiB limit fails with an error instead of killing the
  // process, so the 52 MiB file hits the limit.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &tight);
  std::optional<HubDownloadError> error;
  try {
    download({"weights/*.safetensors"});
  } catch (const HubDownloadError& e) {
    error = e;
  }
  // The limit and the signal are restored before any assertion, so a failing check cannot leave
  // them set for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), HubDownloadError::Case::fileSystemFailed);
  EXPECT_TRUE(filesBelow(dest_.path()).isEmpty());
}
