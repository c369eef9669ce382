// The file stage of a load against a loopback model hub: three repositories, each fetched only
// when its set is missing, with the stage's progress ranges and its error text.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

#include "LogCapture.h"
#include "LoopbackHub.h"
#include "TalkerCheckpoints.h"
#include "TestSupport.h"
#include "TinyCodecPackages.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"
#include "tts/qwen3/Qwen3TTSModelFiles.h"

namespace parlwise {
namespace {

namespace files = qwen3_tts_model_files;
// The talker repository id, used both to serve the talker folder and to find it in the cache.
const QString kTalkerRepo = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";

// Creates the parent folders first; ASSERT_TRUE in a void helper returns only from the helper when
// the open fails.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// One call of the progress callback: its message and its overall fraction.
struct Report {
  QString message;
  double fraction;
};

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into cache_, and TearDown unsets them, so later tests never resolve
    // into this temporary folder.
    qputenv("QWEN3_TTS_CACHE_DIR", cache_.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (cache_.path() + "/caches").toUtf8());
    const QString talker = test::makeTalkerCheckpoint(repos_, "talker");
    // An extra file in the source repository; the first test expects it absent after the fetch.
    writeFile(talker + "/README.md", "not fetched");
    writeFile(talker + "/vocab.json", "{}");
    writeFile(talker + "/merges.txt", "#version: 0.2\n");
    writeFile(repos_.filePath("codec/config.json"), "{}");
    // Ten bytes: an 8-byte header length of 2 followed by the header {}, so a weights file with no
    // tensors; cutting it to 9 bytes breaks the header.
    writeFile(repos_.filePath("codec/model.safetensors"), QByteArray("\x02\0\0\0\0\0\0\0{}", 10));
    writeFile(repos_.filePath("codec/preprocessor_config.json"), "{}");
    test::writeTinyCodecPackages(repos_.filePath("packages"));
  }
  void TearDown() override {
    qunsetenv("QWEN3_TTS_CACHE_DIR");
    qunsetenv("XDG_CACHE_HOME");
  }
  // Registers the three source folders as hub repositories at revision main; with false the talker
  // is not served, so its download fails.
  void serve(bool withTalker = true) {
    if (withTalker) test::serveFolderAsHubRepository(hub_, kTalkerRepo, "main", repos_.filePath("talker"));
    test::serveFolderAsHubRepository(hub_, kQwen3TTSCodecRepoID, "main", repos_.filePath("codec"));
    test::serveFolderAsHubRepository(hub_, Qwen3TTSModelCache::kCoreMLRepoID, "main", repos_.filePath("packages"));
  }
  // Runs the file stage for the small size, waits for it with test::await, and records every
  // progress call in order.
  files::Folders ensure(std::vector<Report>& reports) {
    return test::await(files::ensure(Qwen3TTSModelSize::small, [&](const QString& m, double f) { reports.push_back({m, f}); }));
  }
  // The source repositories and the cache are separate folders, so a served file never counts as
  // already cached.
  QTemporaryDir cache_, repos_;
  test::LoopbackHttpServer hub_;
};

TEST_F(ModelFiles, MissingSetsAreFetchedWithinTheirProgressRanges) {
  serve();
  std::vector<Report> reports;
  const files::Folders folders = ensure(reports);
  EXPECT_TRUE(QFile::exists(folders.lm + "/model.safetensors"));
  EXPECT_TRUE(QFile::exists(folders.lm + "/config.json"));
  EXPECT_FALSE(QFile::exists(folders.lm + "/README.md"));
  EXPECT_TRUE(QFile::exists(folders.codec + "/preprocessor_config.json"));
  EXPECT_TRUE(Qwen3TTSModelCache::isCoreMLCodecAvailable());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().message, "Downloading LM…");
  EXPECT_DOUBLE_EQ(reports.front().fraction, 0.02);
  // LM reports fall in 0.02–0.5, tokenizer reports in 0.5–0.75 and package reports in 0.75–0.8;
  // the 1e-9 slack absorbs rounding at the shared bounds.
  const std::vector<std::tuple<QString, double, double>> ranges{
      {"Downloading LM…", 0.02, 0.5}, {"Downloading Tokenizer…", 0.5, 0.75}, {"Downloading CoreML packages…", 0.75, 0.8}};
  double last = 0;
  for (const Report& r : reports) {
    bool known = false;
    for (const auto& [message, from, to] : ranges)
      if (r.message == message) {
        known = true;
        EXPECT_GE(r.fraction, from - 1e-9);
        EXPECT_LE(r.fraction, to + 1e-9);
      }
    EXPECT_TRUE(known) << r.message.toStdString();
    // Fractions never go backwards, not even across a change of stage.
    EXPECT_GE(r.fraction, last - 1e-9);
    last = r.fraction;
  }

}

// Recursive copy; the ASSERT on a failed copy returns from this call only.
void copyFolder(const QString& from, const QString& to) {
  QDir().mkpath(to);
  for (const QFileInfo& entry : QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (entry.isDir())
      copyFolder(entry.filePath(), to + "/" + entry.fileName());
    else
      ASSERT_TRUE(QFile::copy(entry.filePath(), to + "/" + entry.fileName()));
  }
}

// Folder listings are kept for a second, so the sets are placed before anything looks at them.
TEST_F(ModelFiles, SetsAlreadyPresentFetchNothing) {
  serve();
  // On an empty cache localRepoDirectory returns the hub folder and creates it, so the copies land
  // where ensure will look.
  copyFolder(repos_.filePath("talker"), Qwen3TTSModelCache::localRepoDirectory(kTalkerRepo));
  copyFolder(repos_.filePath("codec"), Qwen3TTSModelCache::localRepoDirectory(kQwen3TTSCodecRepoID));
  copyFolder(repos_.filePath("packages"), Qwen3TTSModelCache::coreMLPackagesDirectory());
  // Started only after the copying, so it counts just what ensure logs: one cache hit for each
  // set.
  test::LogCapture log;
  std::vector<Report> reports;
  ensure(reports);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(hub_.requests().isEmpty());
  EXPECT_EQ(log.count("LM cache hit: " + kTalkerRepo), 1);
  EXPECT_EQ(log.count("Tokenizer cache hit"), 1);
  EXPECT_EQ(log.count("CoreML mlpackages cache hit"), 1);
}

// A set cut short or missing a late file, left by an earlier version without a download
// record, is fetched again instead of used; the whole set beside it is kept.
TEST_F(ModelFiles, APartialSetIsFetchedAgain) {
  const struct {
    const char* name;
    QString repo;
    std::function<void(const QString& talker, const QString& codec)> damage;
  } cases[] = {
      {"talker weights cut short", kTalkerRepo,
       [](const QString& talker, const QString&) { QFile(talker + "/model.safetensors").resize(100); }},
      {"talker tokenizer missing", kTalkerRepo,
       [](const QString& talker, const QString&) { QFile::remove(talker + "/merges.txt"); }},
      {"codec weights cut short", kQwen3TTSCodecRepoID,
       [](const QString&, const QString& codec) { QFile(codec + "/model.safetensors").resize(9); }},
  };
  serve();
  // The packages are copied once, so only the talker and codec sets change from row to row.
  copyFolder(repos_.filePath("packages"), Qwen3TTSModelCache::coreMLPackagesDirectory());
  for (const auto& c : cases) {
    const QString talker = Qwen3TTSModelCache::localRepoDirectory(kTalkerRepo);
    const QString codec = Qwen3TTSModelCache::localRepoDirectory(kQwen3TTSCodecRepoID);
    // Both folders are wiped and refilled, so damage from the previous row does not carry over.
    QDir(talker).removeRecursively();
    QDir(codec).removeRecursively();
    copyFolder(repos_.filePath("talker"), talker);
    copyFolder(repos_.filePath("codec"), codec);
    c.damage(talker, codec);
    // The damage must already make the pair count as not downloaded before ensure runs.
    EXPECT_FALSE(Qwen3TTSModelCache::isDownloaded(talker, codec)) << c.name;
    hub_.clearRequests();

    std::vector<Report> reports;
    ensure(reports);
    int repoRequests = 0, otherRequests = 0;
    for (const auto& request : hub_.requests())
      (request.path.contains(c.repo.toUtf8()) ? repoRequests : otherRequests) += 1;
    EXPECT_GT(repoRequests, 0) << c.name;
    EXPECT_EQ(otherRequests, 0) << c.name;
    EXPECT_TRUE(Qwen3TTSModelCache::isDownloaded(talker, codec)) << c.name;
    // The talker weights end at full size both when they were refetched and when they were kept
    // intact beside the damaged codec.
    EXPECT_EQ(QFileInfo(talker + "/model.safetensors").size(), QFileInfo(repos_.filePath("talker/model.safetensors")).size())
        << c.name;
    EXPECT_TRUE(QFile::exists(talker + "/merges.txt")) << c.name;
  }
}

TEST_F(ModelFiles, AFailedTalkerDownloadNamesItsRepositoryAndStops) {
  serve(false);
  std::vector<Report> reports;
  try {
    ensure(reports);
    ADD_FAILURE() << "no error";
  } catch (const Qwen3TTSDownloadError& e) {
    EXPECT_EQ(e.code(), Qwen3TTSDownloadErrorCode::failedToDownload);
    EXPECT_TRUE(e.description().startsWith("Failed to download: " + kTalkerRepo + ": ")) << e.description().toStdString();
  }
  // No request names the tokenizer, so the stage stops at the talker and the codec download never
  // starts.
  for (const auto& request : hub_.requests()) EXPECT_FALSE(request.path.contains("Tokenizer")) << request.path.toStdString();
}

TEST_F(ModelFiles, ATalkerWithAMissingShardIsFetchedAgain) {
  serve();
  const QString talker = Qwen3TTSModelCache::localRepoDirectory(kTalkerRepo);
  writeFile(talker + "/config.json", "{}");
  // The index names two shards, but only the first exists, and it holds one byte, so the folder is
  // not a complete set.
  writeFile(talker + "/model-00001-of-00002.safetensors", "x");
  writeFile(talker + "/model.safetensors.index.json",
            R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}})");
  std::vector<Report> reports;
  ensure(reports);
  EXPECT_TRUE(QFile::exists(talker + "/model.safetensors"));
  // The served repository is fetched again, starting with the LM stage.
  EXPECT_EQ(reports.front().message, "Downloading LM…");
}

}  // namespace
}  // namespace parlwise
