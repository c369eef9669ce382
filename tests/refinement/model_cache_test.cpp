// The language-model catalog's files: cache folders (only owner/name identifiers, never a way
// out of the cache), downloads from a loopback hub with progress, the disk check and the
// usage event, the listing of cached models and their deletion.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "TestSupport.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/DownloadManifest.h"
#include "foundation/ModelDownloadTask.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

using namespace parlwise;

namespace {

// Parent folders are created first, so nested paths such as "extra/weights.bin" work; the file
// holds exactly `size` bytes, which is what cachedModels later sums. The ASSERT only returns from
// this helper, not from the test.
void writeBytes(const QString& path, qint64 size) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(size, 'x'));
}

// Members initialise in declaration order, so `home` exists before `models` and `analyticsPath`
// read its folders. `models` is the root that modelCacheDirectory resolves into.
struct ModelCache : ::testing::Test {
  test::TemporaryHome home;
  QString models = home.cacheHome() + "/models";
  QString analyticsPath = home.dataHome() + "/analytics.jsonl";
  LLMService service;

  // The shared analytics client writes to this test's file with collection on. The destructor
  // switches collection off again because the shared client outlives the fixture.
  ModelCache() { AnalyticsClient::shared().configure(analyticsPath, true); }
  ~ModelCache() override { AnalyticsClient::shared().setCollectionEnabled(false); }

  // Each line of the JSON-lines log is one event. A line that does not parse, including the empty
  // piece after the final newline, gives an empty object and fails the name check. A missing file
  // gives an empty list, so "no event" reads as size 0.
  QList<QVariantMap> downloadEvents() {
    QList<QVariantMap> events;
    QFile f(analyticsPath);
    if (!f.open(QIODevice::ReadOnly)) return events;
    for (const QByteArray& line : f.readAll().split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("event").toString() == "model_download") events << o.value("parameters").toObject().toVariantMap();
    }
    return events;
  }
  // The task must exist and have stopped downloading. The result is waitUntil's, so an ASSERT_TRUE
  // on it stops the test when the wait does not succeed.
  bool finished(const QString& id) {
    return test::waitUntil([&] { return service.downloadTask(id) && !service.downloadTask(id)->isDownloading(); });
  }
};

}  // namespace

TEST_F(ModelCache, OnlyOwnerSlashNameIdentifiersHaveAFolder) {
  EXPECT_EQ(LLMService::modelCacheDirectory("mlx-community/Qwen3-1.7B-4bit").value(),
            models + "/mlx-community/Qwen3-1.7B-4bit");
  EXPECT_EQ(LLMService::modelCacheDirectory("llamacpp/Qwen3.5-9B-Q4_K_M").value(),
            models + "/llamacpp/Qwen3.5-9B-Q4_K_M");
  // The refused forms are: empty, no slash, a ".." segment, an absolute path, three segments, an
  // empty segment, a leading dot, a space, a backslash and a trailing slash. Each must give an
  // empty optional.
  for (const QString bad : QStringList{"", "apple-intelligence", "../outside", "owner/..", "owner/../../etc", "/etc/passwd",
                            "owner/name/extra", "owner//name", ".hidden/name", "owner/na me", "owner\\name",
                            "owner/name/"})
    EXPECT_FALSE(LLMService::modelCacheDirectory(bad)) << bad.toStdString();

  // An owner folder that links out of the cache is no way out either.
  QTemporaryDir elsewhere;
  // The cache root must exist before a link can be made inside it. "linked/model" is well formed,
  // but its owner folder resolves outside the cache.
  QDir().mkpath(models);
  ASSERT_TRUE(QFile::link(elsewhere.path(), models + "/linked"));
  EXPECT_FALSE(LLMService::modelCacheDirectory("linked/model"));
}

TEST_F(ModelCache, DeletionRemovesTheModelFolderAndNothingOutsideTheCache) {
  writeBytes(models + "/mlx-community/Qwen3-1.7B-4bit/model.safetensors", 10);
  writeBytes(models + "/mlx-community/other/config.json", 10);
  // Only the named model folder goes; the sibling under the same owner is checked right after.
  LLMService::deleteModelCache("mlx-community/Qwen3-1.7B-4bit");
  EXPECT_FALSE(QFileInfo::exists(models + "/mlx-community/Qwen3-1.7B-4bit"));
  EXPECT_TRUE(QFileInfo::exists(models + "/mlx-community/other/config.json"));

  // A path from the settings is refused, and what it names stays.
  QTemporaryDir outside;
  writeBytes(outside.filePath("keep.txt"), 3);
  // There are three refused forms: an absolute path, a relative one climbing out through "..", and
  // a bare owner that names a whole owner folder. Each throws, and the kept file and the sibling
  // model survive.
  for (const QString& bad : QStringList{outside.path(), "../" + QDir(home.root()).relativeFilePath(outside.path()), "mlx-community"})
    EXPECT_THROW(LLMService::deleteModelCache(bad), LLMServiceError) << bad.toStdString();
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.txt")));
  EXPECT_TRUE(QFileInfo::exists(models + "/mlx-community/other/config.json"));

  // A model folder that links out of the cache is refused too; what it points at stays.
  ASSERT_TRUE(QFile::link(outside.path(), models + "/mlx-community/linked-model"));
  EXPECT_THROW(LLMService::deleteModelCache("mlx-community/linked-model"), LLMServiceError);
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.txt")));
}

TEST_F(ModelCache, CachedModelsListsCatalogRowsWithBytesInCatalogOrder) {
  writeBytes(models + "/mlx-community/gemma-4-e2b-it-4bit/model.safetensors", 7);   // archived
  writeBytes(models + "/mlx-community/Qwen3-1.7B-4bit/model.safetensors", 5);      // available
  writeBytes(models + "/mlx-community/Qwen3-1.7B-4bit/sub/config.json", 3);
  QDir().mkpath(models + "/mlx-community/Qwen3.5-2B-MLX-4bit");                   // empty
  writeBytes(models + "/mlx-community/not-in-any-catalog/model.safetensors", 9);
  // Qwen totals 5 + 3 = 8, counting the file in its subfolder. The empty Qwen3.5 folder and the
  // uncatalogued folder are left out, and the archived gemma row still appears. The expected order
  // is the catalog's, not the order of writing.
  const QList<QPair<QString, quint64>> expected = {{"mlx-community/Qwen3-1.7B-4bit", 8},
                                                   {"mlx-community/gemma-4-e2b-it-4bit", 7}};
  EXPECT_EQ(LLMService::cachedModels(), expected);
}

TEST_F(ModelCache, AnMLXModelDownloadsItsModelFilesWithProgressAndOneEvent) {
  const QString id = "mlx-community/Qwen3-1.7B-4bit";
  QTemporaryDir repo;
  writeBytes(repo.filePath("config.json"), 20);
  writeBytes(repo.filePath("model.safetensors"), 4000);
  writeBytes(repo.filePath("tokenizer.json"), 30);
  writeBytes(repo.filePath("README.md"), 10);        // not a model file
  writeBytes(repo.filePath("extra/weights.bin"), 10);  // nor this
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, id, "main", repo.path());

  test::LogCapture log;
  // Of the five served files, only the three model files are expected on disk. README.md and
  // extra/weights.bin must stay on the hub.
  service.downloadModel(id);
  ModelDownloadTask* task = service.downloadTask(id);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->isDownloading());
  // The total is the catalog figure of 1,000,000,000 bytes, not the 4,050 bytes (20 + 4000 + 30)
  // actually served. Progress is measured against that figure.
  EXPECT_EQ(task->totalBytes(), 1'000'000'000u);
  // A second request for the same id while the first runs must not start another download; the
  // single event below checks this.
  service.downloadModel(id);  // ignored while it runs
  ASSERT_TRUE(finished(id));
  EXPECT_FALSE(task->error()) << task->error().value_or("").toStdString();
  EXPECT_EQ(task->progress(), 1.0);
  // Finishing sets the downloaded count to the catalog total, so progress ends at exactly 1.0 even
  // though far fewer bytes arrived.
  EXPECT_EQ(task->downloadedBytes(), task->totalBytes());
  const QString folder = models + "/" + id;
  for (const char* f : {"config.json", "model.safetensors", "tokenizer.json"})
    EXPECT_TRUE(QFileInfo::exists(folder + "/" + f)) << f;
  EXPECT_FALSE(QFileInfo::exists(folder + "/README.md"));

  const auto events = downloadEvents();
  ASSERT_EQ(events.size(), 1);
  EXPECT_EQ(events[0]["model_type"], "llm");
  EXPECT_EQ(events[0]["model_id"], id);
  // "1.0 GB" is the same 1,000,000,000-byte catalog figure, in decimal units.
  EXPECT_EQ(events[0]["size_mb"], "1.0 GB");
  EXPECT_EQ(events[0]["success"], true);
  EXPECT_EQ(LLMService::cachedModels().value(0).first, id);
}

TEST_F(ModelCache, AGgufModelFetchesItsOneFileIntoItsRepositoryFolder) {
  // This row has no size, so the task total is 0 and the event's size text is empty.
  const QString id = "llamacpp/Qwen3.5-0.8B-Q4_K_M";  // archived: no disk check, no size text
  const auto row = LlamaCppCatalog::modelInfo(id);
  ASSERT_TRUE(row);
  QTemporaryDir repo;
  // The repository folder is shared by the catalog's GGUF variants. Only the row's own file may be
  // fetched, and the Q8_0 file must stay on the hub.
  writeBytes(repo.filePath(row->ggufFilename), 2000);
  writeBytes(repo.filePath("other-Q8_0.gguf"), 10);
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, row->hfRepoID, "main", repo.path());

  service.downloadModel(id);
  EXPECT_EQ(service.downloadTask(id)->totalBytes(), 0u);
  ASSERT_TRUE(finished(id));
  EXPECT_FALSE(service.downloadTask(id)->error());
  EXPECT_TRUE(LlamaCppCatalog::isModelDownloaded(id));
  EXPECT_FALSE(QFileInfo::exists(LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + "/other-Q8_0.gguf"));
  const auto events = downloadEvents();
  ASSERT_EQ(events.size(), 1);
  EXPECT_EQ(events[0]["size_mb"], "");
}

TEST_F(ModelCache, AFailedDownloadKeepsItsEntryAndTheNextRequestReusesIt) {
  const QString id = "mlx-community/Qwen3-1.7B-4bit";
  QTemporaryDir repo;
  writeBytes(repo.filePath("README.md"), 10);  // nothing matches the model files
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, id, "main", repo.path());

  service.downloadModel(id);
  ModelDownloadTask* task = service.downloadTask(id);
  ASSERT_TRUE(finished(id));
  ASSERT_TRUE(task->error());
  // No served file matches the model-file patterns, so the task ends with this error and the event
  // records success as false.
  EXPECT_TRUE(task->error()->startsWith("No files matched globs: ")) << task->error()->toStdString();
  EXPECT_EQ(downloadEvents().value(0)["success"], false);

  writeBytes(repo.filePath("config.json"), 10);
  writeBytes(repo.filePath("model.safetensors"), 10);
  test::serveFolderAsHubRepository(hub, id, "main", repo.path());
  // Asking again reuses the same task object and clears its error at once, before the new download
  // finishes.
  service.downloadModel(id);
  EXPECT_EQ(service.downloadTask(id), task);
  EXPECT_FALSE(task->error());
  ASSERT_TRUE(finished(id));
  EXPECT_FALSE(task->error());
}

TEST_F(ModelCache, AnIdentifierThatIsAPathFailsItsDownloadWithoutWritingAnywhere) {
  QTemporaryDir outside;
  const QString id = outside.path() + "/evil";
  // The id is an absolute path. A task still appears under that id and ends with an error, and
  // nothing is created in the folder it names.
  service.downloadModel(id);
  ASSERT_TRUE(finished(id));
  ASSERT_TRUE(service.downloadTask(id)->error());
  EXPECT_TRUE(QDir(outside.path()).isEmpty());
}

TEST(ModelCacheDiskSpace, TooLittleFreeSpaceRefusesBeforeAnythingIsFetched) {
  test::TemporaryHome home;
  test::SmallTmpfs small;
  // A small tmpfs is needed to run out of space; without one the test is skipped rather than
  // failed.
  if (!small.mounted()) GTEST_SKIP() << small.failure().toStdString();
  LLMService service;
  test::LogCapture log;
  {
    // The home points at the small disk only during the request. The check runs inside
    // downloadModel, since the task is already stopped with its error once the scope ends.
    const test::ScopedHome onSmallDisk(small.path());
    service.downloadModel("mlx-community/Qwen3-1.7B-4bit");
  }
  ModelDownloadTask* task = service.downloadTask("mlx-community/Qwen3-1.7B-4bit");
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->isDownloading());
  ASSERT_TRUE(task->error());
  // The same requirement appears twice: as "1.0 GB" in the user-facing error and as 1000000000
  // bytes in the log line, which is written exactly once.
  EXPECT_TRUE(task->error()->startsWith("Insufficient disk space. Required: 1.0 GB, Available: "))
      << task->error()->toStdString();
  EXPECT_EQ(log.countStartingWith("Insufficient disk space for mlx-community/Qwen3-1.7B-4bit: need 1000000000, have "),
            1);
}

// A checkpoint folder without a download record (an earlier version's, or a download that
// failed late) counts only when its configuration, tokenizer and whole weights are there; the
// record is then written.
TEST_F(ModelCache, APartialCheckpointFolderIsNotDownloaded) {
  const struct {
    const char* name;
    std::function<void(const QString& folder)> damage;
    bool downloaded;
  } cases[] = {
      {"whole", [](const QString&) {}, true},
      {"weights cut short", [](const QString& f) { QFile(f + "/model.safetensors").resize(100); }, false},
      {"configuration missing", [](const QString& f) { QFile::remove(f + "/config.json"); }, false},
      {"tokenizer missing", [](const QString& f) { QFile::remove(f + "/tokenizer.model"); }, false},
      {"weights missing", [](const QString& f) { QFile::remove(f + "/model.safetensors"); }, false},
  };
  // Every case starts from a freshly removed folder, so a download record written by the "whole"
  // case cannot make a later damaged case count. The record must exist exactly when the folder
  // counts as downloaded.
  for (const auto& c : cases) {
    const QString id = "mlx-community/Qwen3-1.7B-4bit";
    const QString folder = models + "/" + id;
    QDir(folder).removeRecursively();
    ASSERT_TRUE(test::writeCheckpointStub(folder)) << c.name;
    c.damage(folder);
    EXPECT_EQ(LLMService::isModelDownloaded(id), c.downloaded) << c.name;
    EXPECT_EQ(QFileInfo::exists(folder + "/" + download_manifest::kFileName), c.downloaded) << c.name;
  }
}
