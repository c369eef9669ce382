// Where Qwen3 checkpoints live and when their weights count as complete, on real folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "TestSupport.h"
#include "asr/Qwen3ModelFiles.h"

using namespace parlwise;
using parlwise::test::writeFile;

namespace {

struct CacheDirVariable : test::ScopedEnvironmentVariable {
  explicit CacheDirVariable(const std::optional<QByteArray>& value) : ScopedEnvironmentVariable("QWEN3_CACHE_DIR", value) {}
};

const QString repo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");

}  // namespace

TEST(Qwen3CacheRoot, BlankVariableFallsBackAndASetOneIsUsedAsGiven) {
  test::TemporaryHome home;
  const QString fallback = home.cacheHome() + "/qwen3-speech";
  const struct {
    std::optional<QByteArray> variable;
    QString root;
  } cases[] = {
      {std::nullopt, fallback},
      {QByteArray("   "), fallback},
      {QByteArray(" \n"), fallback},
      {QByteArray("/srv/models "), "/srv/models "},
  };
  for (const auto& c : cases) {
    CacheDirVariable variable(c.variable);
    EXPECT_EQ(qwen3CacheRoot(), c.root);
  }
}

TEST(Qwen3ModelDirectory, PrefersACompleteFlatFolderElseCreatesTheHubFolder) {
  test::TemporaryHome home;
  CacheDirVariable variable(std::nullopt);
  const QString root = home.cacheHome() + "/qwen3-speech";
  const QString hub = root + "/models/" + repo;

  EXPECT_EQ(qwen3ModelDirectory(repo), hub);
  EXPECT_TRUE(QFileInfo(hub).isDir());

  const QString otherRepo = QStringLiteral("mlx-community/Qwen3-ASR-1.7B-8bit");
  const QString flat = root + "/mlx-community_Qwen3-ASR-1.7B-8bit";
  writeFile(flat + "/model.safetensors");
  EXPECT_EQ(qwen3ModelDirectory(otherRepo), flat);
  EXPECT_FALSE(QFileInfo::exists(root + "/models/" + otherRepo));
}

TEST(Qwen3ModelDirectory, FailsWithATypedErrorWhenTheFolderCannotBeMade) {
  test::TemporaryHome home;
  writeFile(home.root() + "/blocker");
  CacheDirVariable variable(QFile::encodeName(home.root() + "/blocker"));
  try {
    qwen3ModelDirectory(repo);
    FAIL() << "no error";
  } catch (const Qwen3DownloadError& e) {
    EXPECT_EQ(e.code(), Qwen3DownloadError::Code::folderNotCreated);
    EXPECT_TRUE(e.description().startsWith("Could not create the model folder: "));
  }
}

TEST(SafetensorsWeightsComplete, Table) {
  const QByteArray twoShards = R"({"weight_map": {"a": "s1.safetensors", "b": "s2.safetensors", "c": "s1.safetensors"}})";
  const struct {
    const char* name;
    QStringList files;
    QByteArray index;
    bool complete;
  } cases[] = {
      {"both shards", {"s1.safetensors", "s2.safetensors"}, twoShards, true},
      {"one shard missing", {"s1.safetensors"}, twoShards, false},
      {"shard is a folder", {"s1.safetensors", "s2.safetensors/x"}, twoShards, false},
      {"empty weight map", {"s1.safetensors"}, R"({"weight_map": {}})", false},
      {"index not an object", {"s1.safetensors"}, "[]", false},
      {"no index, one weights file", {"model.safetensors"}, {}, true},
      {"config only", {"config.json"}, {}, false},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    for (const QString& f : c.files) writeFile(dir.filePath(f));
    if (!c.index.isEmpty()) writeFile(dir.filePath("model.safetensors.index.json"), c.index);
    EXPECT_EQ(safetensorsWeightsComplete(dir.path()), c.complete) << c.name;
  }
}
