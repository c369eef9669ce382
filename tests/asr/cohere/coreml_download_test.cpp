// The pinned Core ML download against a loopback hub: seven files one after another, a refused
// file that stops the run and is resumed from, an answer without a Content-Length, and a body
// that ends before its Content-Length, which must never pass for a whole file.
#include "asr/cohere/coreml/CoreMLCohereDownload.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "models/HubDownloadError.h"

namespace parlwise {
namespace {

using test::HttpResponse;

// Path prefix under which the loopback hub serves each pinned file. Hub::path appends a file's
// relativePath to it, so the routes and the paths checked in the request log are built the same
// way.
const QByteArray kResolve = "/FluidInference/cohere-transcribe-03-2026-coreml/resolve/5445ab86485cb1ec1c3d6d1839f5631fbaa77e21/q8/";

// Gives each file its own body: the text "file N" followed by 40*(N+1) copies of the N-th letter.
// For example, index 2 gives "file 2" plus 120 'c's, so a file written from the wrong answer shows
// up in a content comparison.
QByteArray bodyOf(int index) { return QByteArray("file ") + QByteArray::number(index) + QByteArray(40 * (index + 1), char('a' + index)); }

// Answers every pinned file with 200 and its bodyOf content. Tests call serve() again to break a
// single file, and they rely on a later route for a path taking the place of the earlier one.
struct Hub {
  test::LoopbackHttpServer server;
  Hub() {
    // HF_ENDPOINT is process-wide, so each Hub points it at its own server's port before any
    // download starts.
    qputenv("HF_ENDPOINT", (server.baseUrl() + "/").toUtf8());
    // Routes a healthy answer for every entry of coreMLCohereFiles(), so a test only has to
    // override the file it wants to break.
    for (int i = 0; i < int(coreMLCohereFiles().size()); ++i) serve(i, HttpResponse::withBody(200, bodyOf(i)));
  }
  void serve(int index, HttpResponse response) { server.route("GET", path(index), std::move(response)); }
  static QByteArray path(int index) { return kResolve + coreMLCohereFiles()[size_t(index)].relativePath.toUtf8(); }
};

// Holds the fraction of each progress report in call order, plus the error text, which stays empty
// when the download succeeded.
struct Outcome {
  std::vector<double> progress;
  QString error;
};

// Awaits one download into folder and turns a thrown exception into Outcome::error instead of
// failing the test, so callers can check both the progress log and the failure. The progress
// callback's second argument is ignored.
Outcome download(const QString& folder) {
  Outcome run;
  try {
    test::await(downloadCoreMLCohereModels(folder, [&](double f, std::optional<double>) { run.progress.push_back(f); }));
  } catch (const std::exception& e) {
    run.error = QString::fromUtf8(e.what());
  }
  return run;
}

// Lists files ending in .incomplete anywhere below folder, hidden ones included, because part
// files may be dot-named.
QStringList partialFiles(const QString& folder) {
  QStringList found;
  for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
    if (const QString p = it.next(); p.endsWith(".incomplete")) found << p;
  return found;
}

// Passes when reports never go backwards and never exceed 1.0; equal consecutive reports are
// allowed.
void expectRising(const std::vector<double>& progress) {
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << "at report " << i;
  for (double f : progress) EXPECT_LE(f, 1.0);
}

TEST(CoreMLCohereDownload, FetchesTheSevenPinnedFilesInOrderAndThenSkipsThem) {
  // Progress fractions in these tests are computed against this fixed total, not against the small
  // bodies served here.
  EXPECT_EQ(coreMLCohereTotalBytes(), 2106641234u);
  Hub hub;
  QTemporaryDir dest;
  // An empty temporary folder does not count as downloaded.
  EXPECT_FALSE(isCoreMLCohereDownloaded(dest.path()));
  const Outcome first = download(dest.path());
  ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
  ASSERT_TRUE(isCoreMLCohereDownloaded(dest.path()));
  // Each of the seven files must hold exactly the body its route sent.
  for (int i = 0; i < 7; ++i) {
    QFile f(QDir(dest.path()).filePath(coreMLCohereFiles()[size_t(i)].relativePath));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bodyOf(i));
  }
  const auto requests = hub.server.requests();
  // Exactly one request per file, in table order, with no retries and no other request.
  ASSERT_EQ(requests.size(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(requests[i].path, Hub::path(i));
  ASSERT_FALSE(first.progress.empty());
  // The last report is exactly 1.0 even though the served bodies are far smaller than the total.
  EXPECT_EQ(first.progress.back(), 1.0);
  expectRising(first.progress);

  // The second run over the complete folder must short-circuit: it reports 1.0 once, logs once and
  // sends no request.
  hub.server.clearRequests();
  test::LogCapture log;
  const Outcome again = download(dest.path());
  EXPECT_TRUE(again.error.isEmpty());
  EXPECT_EQ(again.progress, std::vector<double>{1.0});
  EXPECT_EQ(log.count("CoreML models already downloaded"), 1);
  EXPECT_TRUE(hub.server.requests().isEmpty());

  // Deleting the cache removes the destination folder itself, not only its files.
  deleteCoreMLCohereCache(dest.path());
  EXPECT_FALSE(QFileInfo::exists(dest.path()));
  EXPECT_NO_THROW(deleteCoreMLCohereCache(dest.path()));  // a missing folder is no error
}

TEST(CoreMLCohereDownload, ARefusedThirdFileStopsTheRunWhichResumesThere) {
  Hub hub;
  // File 2, counting from zero, is refused with 404; files 0 and 1 stay healthy.
  hub.serve(2, HttpResponse::withBody(404, "no such file"));
  QTemporaryDir dest;
  // An empty file is no finished file: it is fetched again.
  QDir().mkpath(dest.filePath("cohere_encoder.mlpackage"));
  ASSERT_TRUE(test::writeFile(dest.filePath("cohere_encoder.mlpackage/Manifest.json"), ""));
  try {
    test::await(downloadCoreMLCohereModels(dest.path()));
    // Reached only if the download returned normally.
    FAIL() << "a refused file must fail the download";
  } catch (const CoreMLDownloadError& e) {
    EXPECT_EQ(e.code(), CoreMLDownloadErrorCode::httpError);
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.description(), "Download failed (HTTP 404): weight.bin");
  }
  // A nonzero size for file 0 shows the run replaced it rather than keeping the planted empty
  // file.
  EXPECT_TRUE(QFileInfo(dest.filePath(coreMLCohereFiles()[0].relativePath)).size() > 0);
  // Files fetched before the failure stay in place; the refused file leaves nothing behind.
  EXPECT_TRUE(QFileInfo::exists(dest.filePath(coreMLCohereFiles()[1].relativePath)));
  EXPECT_FALSE(QFileInfo::exists(dest.filePath(coreMLCohereFiles()[2].relativePath)));
  EXPECT_EQ(hub.server.requests().size(), 3);  // nothing after the refused file
  // No part file survives the failure; the join lists any leftovers in the failure message.
  EXPECT_TRUE(partialFiles(dest.path()).isEmpty()) << partialFiles(dest.path()).join(", ").toStdString();

  hub.server.clearRequests();
  // The same path is re-routed to a healthy answer while the earlier files stay on disk.
  hub.serve(2, HttpResponse::withBody(200, bodyOf(2)));
  const Outcome resumed = download(dest.path());
  ASSERT_TRUE(resumed.error.isEmpty()) << resumed.error.toStdString();
  const auto requests = hub.server.requests();
  // Five requests, for files 2 to 6 only: files 0 and 1 are taken as finished and are not fetched
  // again.
  ASSERT_EQ(requests.size(), 5);
  EXPECT_EQ(requests.front().path, Hub::path(2));
  // The two files already there count at their table sizes from the first report on.
  const double firstTwo = double(617 + 1400000) / double(coreMLCohereTotalBytes());
  ASSERT_GE(resumed.progress.size(), 2u);
  // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the second report must credit
  // both files exactly.
  EXPECT_DOUBLE_EQ(resumed.progress[1], firstTwo);
  expectRising(resumed.progress);
}

TEST(CoreMLCohereDownload, AnAnswerWithoutContentLengthIsMeasuredAgainstTheTableSize) {
  Hub hub;
  // Chunked: no Content-Length. The manifest's 617 table bytes are exceeded, its share caps.
  const QByteArray manifest(2000, 'm');
  // Sends the 2000 bytes in four 500-byte pieces 5 ms apart, so several progress reports fall
  // inside this one file.
  hub.serve(0, HttpResponse::slow(manifest, 500, std::chrono::milliseconds(5)));
  QTemporaryDir dest;
  const Outcome run = download(dest.path());
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString();
  QFile f(dest.filePath(coreMLCohereFiles()[0].relativePath));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The whole body is kept even though it is larger than the table size; only the progress share
  // is capped.
  EXPECT_EQ(f.readAll(), manifest);
  // Uncapped, the manifest's reports would run past its share towards the second file's.
  const double manifestShare = 617.0 / double(coreMLCohereTotalBytes());
  const double secondFileStart = manifestShare + 0.5 * 1400000.0 / double(coreMLCohereTotalBytes());
  for (double p : run.progress) EXPECT_FALSE(p > manifestShare + 1e-15 && p < secondFileStart) << p;
  expectRising(run.progress);
}

TEST(CoreMLCohereDownload, ABodyShorterThanItsContentLengthNeverBecomesTheFile) {
  Hub hub;
  // File 1 is answered with a body that ends before its declared Content-Length.
  hub.serve(1, HttpResponse::truncated(bodyOf(1), 1000));
  QTemporaryDir dest;
  try {
    test::await(downloadCoreMLCohereModels(dest.path()));
    FAIL() << "a truncated body must fail the download";
  } catch (const HubDownloadError& e) {
    EXPECT_EQ(e.errorCase(), HubDownloadError::Case::networkFailed);
  }
  EXPECT_TRUE(QFileInfo::exists(dest.filePath(coreMLCohereFiles()[0].relativePath)));
  // The short body is never moved into place: file 1 is absent, file 0 before it is kept, and the
  // folder does not count as downloaded.
  EXPECT_FALSE(QFileInfo::exists(dest.filePath(coreMLCohereFiles()[1].relativePath)));
  EXPECT_TRUE(partialFiles(dest.path()).isEmpty());
  EXPECT_FALSE(isCoreMLCohereDownloaded(dest.path()));
}

}  // namespace
}  // namespace parlwise
