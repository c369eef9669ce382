// Where Qwen3 checkpoints live and when their weights count as complete, on real folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "TestSupport.h"
#include "asr/Qwen3ModelFiles.h"
#include "ml/ConvertedTensorCache.h"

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
  ASSERT_TRUE(test::writeCheckpointStub(flat));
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

// Folders without a download record, as earlier versions left them: the configuration and
// tokenizer files must be there and every weights file the checkpoint names must have a
// header that fits it; other files are not looked at.
TEST(SafetensorsWeightsComplete, Table) {
  const QByteArray twoShards = R"({"weight_map": {"a": "s1.safetensors", "b": "s2.safetensors", "c": "s1.safetensors"}})";
  const QStringList tokenizer = {"config.json", "vocab.json", "merges.txt"};
  const QString converted = ml::ConvertedTensorCache::kFileName;
  const struct {
    const char* name;
    QStringList files;  // weights as whole stubs, other files as "{}"
    QByteArray index;
    QStringList damaged;  // written as bytes that are no safetensors file
    bool complete;
  } cases[] = {
      {"both shards", tokenizer + QStringList{"s1.safetensors", "s2.safetensors"}, twoShards, {}, true},
      {"one shard missing", tokenizer + QStringList{"s1.safetensors"}, twoShards, {}, false},
      {"shard is a folder", tokenizer + QStringList{"s1.safetensors", "s2.safetensors/x"}, twoShards, {}, false},
      {"a shard cut short", tokenizer + QStringList{"s1.safetensors"}, twoShards, {"s2.safetensors"}, false},
      {"empty weight map", tokenizer + QStringList{"s1.safetensors"}, R"({"weight_map": {}})", {}, false},
      {"index not an object", tokenizer + QStringList{"s1.safetensors"}, "[]", {}, false},
      {"index naming a shard outside", tokenizer + QStringList{"s1.safetensors"},
       R"({"weight_map": {"a": "../s1.safetensors"}})", {}, false},
      {"no index, one weights file", tokenizer + QStringList{"model.safetensors"}, {}, {}, true},
      {"no index, weights cut short", tokenizer, {}, {"model.safetensors"}, false},
      {"a stray weights name beside them", tokenizer + QStringList{"model.safetensors"}, {},
       {"..\\..\\escape3.safetensors"}, true},
      {"vocab.json missing", {"config.json", "merges.txt", "model.safetensors"}, {}, {}, false},
      {"config only", {"config.json"}, {}, {}, false},
      // The file of converted tensors a load keeps beside the weights is none of them.
      {"converted tensors instead of the weights", tokenizer, {}, {converted}, false},
      {"converted tensors and a shard missing", tokenizer + QStringList{"s1.safetensors"}, twoShards, {converted}, false},
      {"converted tensors beside whole weights", tokenizer + QStringList{"model.safetensors"}, {}, {converted}, true},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    for (const QString& f : c.files) {
      if (f.endsWith(".safetensors")) {
        ASSERT_TRUE(test::writeSafetensorsStub(dir.filePath(f))) << c.name;
      } else {
        writeFile(dir.filePath(f), "{}");
      }
    }
    for (const QString& f : c.damaged) writeFile(dir.filePath(f), "not a safetensors file");
    if (!c.index.isEmpty()) writeFile(dir.filePath("model.safetensors.index.json"), c.index);
    EXPECT_EQ(safetensorsWeightsComplete(dir.path()), c.complete) << c.name;
    // Found whole, the folder is recorded; asked again, the record answers.
    EXPECT_EQ(QFileInfo::exists(dir.filePath(".download-manifest.json")), c.complete) << c.name;
    EXPECT_EQ(safetensorsWeightsComplete(dir.path()), c.complete) << c.name;
  }
}

// A recorded folder counts while every recorded file keeps its size, whatever else it holds.
TEST(SafetensorsWeightsComplete, ARecordedFolderCountsWhileItsFilesKeepTheirSizes) {
  QTemporaryDir dir;
  ASSERT_TRUE(test::writeCheckpointStub(dir.path()));
  ASSERT_TRUE(safetensorsWeightsComplete(dir.path()));
  writeFile(dir.filePath("extra.safetensors"), "not weights");
  EXPECT_TRUE(safetensorsWeightsComplete(dir.path()));
  ASSERT_TRUE(QFile(dir.filePath("vocab.json")).resize(1));
  EXPECT_FALSE(safetensorsWeightsComplete(dir.path()));
}
