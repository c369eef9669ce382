// The orphan scans over real folders in a temporary caches folder, and deletion.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.h"
#include "models/ModelCacheScanner.h"

using namespace parlwise;
using namespace parlwise::test;
namespace scanner = parlwise::ModelCacheScanner;
using Kind = scanner::Kind;

namespace {

void writeFile(const QString& path, qsizetype size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(size, 'x'));
}

struct Expected {
  QString id;
  QString directory;  // relative to the caches folder
  uint64_t size;
};

}  // namespace

TEST(ModelCacheScanner, ReportsOnlyFoldersNoCatalogKnows) {
  struct Case {
    const char* name;
    std::vector<std::pair<QString, qsizetype>> files;  // relative to the caches folder
    std::function<QList<scanner::OrphanEntry>()> scan;
    Kind kind;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"missing root", {}, scanner::scanOrphanedLLMCaches, Kind::llm, {}},
      {"two levels: catalog model dropped, old model reported",
       {{"models/mlx-community/Qwen3-1.7B-4bit/model.safetensors", 10}, {"models/mlx-community/Old-Model/config.json", 7}},
       scanner::scanOrphanedLLMCaches, Kind::llm, {{"mlx-community/Old-Model", "models/mlx-community/Old-Model", 7}}},
      {"model files directly under the root's child",
       {{"models/flat-model/model.safetensors", 5}, {"models/mlx-community_Qwen3-1.7B-4bit/x.safetensors", 2}},
       scanner::scanOrphanedLLMCaches, Kind::llm,
       {{"flat-model", "models/flat-model", 5}, {"mlx-community_Qwen3-1.7B-4bit", "models/mlx-community_Qwen3-1.7B-4bit", 2}}},
      {"owner folder of GGUF models is one finding",
       {{"models/someone/gguf-model/x.gguf", 4}, {"models/someone/other/y.gguf", 3}},
       scanner::scanOrphanedLLMCaches, Kind::llm, {{"someone", "models/someone", 7}}},
      {"hidden files and empty folders weigh nothing",
       {{"models/ghost/.hidden", 9}, {"models/empty/.keep/.x", 0}}, scanner::scanOrphanedLLMCaches, Kind::llm, {}},
      {"a hidden folder is a folder like any other",
       {{"models/.partial/w.bin", 3}}, scanner::scanOrphanedLLMCaches, Kind::llm, {{".partial", "models/.partial", 3}}},
      {"speech: both layouts of a catalog model are kept, orphans beside them found",
       {{"qwen3-speech/models/mlx-community/Qwen3-ASR-1.7B-8bit/model.safetensors", 6},
        {"qwen3-speech/models/mlx-community/Qwen3-ASR-Old/model.safetensors", 4},
        {"qwen3-speech/mlx-community_Qwen3-ASR-1.7B-8bit/model.safetensors", 6},
        {"qwen3-speech/old-flat/model.safetensors", 2}},
       scanner::scanOrphanedQwenASRCaches, Kind::qwenASR,
       {{"old-flat", "qwen3-speech/old-flat", 2},
        {"mlx-community/Qwen3-ASR-Old", "qwen3-speech/models/mlx-community/Qwen3-ASR-Old", 4}}},
      {"cohere: the Core ML folder and the catalog model are kept",
       {{"cohere-transcribe/coreml-q8/encoder.mlmodelc/weights.bin", 8},
        {"cohere-transcribe/orvelund_cohere-transcribe-03-2026-mlx-fp16/model.safetensors", 5},
        {"cohere-transcribe/retired/model.safetensors", 1}},
       scanner::scanOrphanedCohereASRCaches, Kind::cohereASR, {{"retired", "cohere-transcribe/retired", 1}}},
  };
  for (const auto& c : cases) {
    TemporaryHome home;
    for (const auto& [path, size] : c.files) writeFile(home.cacheHome() + "/" + path, size);
    std::vector<Expected> got;
    for (const auto& e : c.scan()) {
      EXPECT_EQ(e.kind, c.kind) << c.name;
      got.push_back({e.id, QDir(home.cacheHome()).relativeFilePath(e.directory), e.size});
    }
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id) << c.name;
      EXPECT_EQ(got[i].directory, c.expected[i].directory) << c.name;
      EXPECT_EQ(got[i].size, c.expected[i].size) << c.name;
    }
  }
}

TEST(ModelCacheScanner, LinksAreNeitherSizedNorFollowedWhenDeleting) {
  TemporaryHome home;
  QTemporaryDir outside;
  writeFile(outside.filePath("precious/big.safetensors"), 1000);
  writeFile(home.cacheHome() + "/models/old/model.bin", 3);
  ASSERT_TRUE(QFile::link(outside.filePath("precious"), home.cacheHome() + "/models/old/link"));
  ASSERT_TRUE(QFile::link(outside.filePath("precious"), home.cacheHome() + "/models/linked-model"));

  const auto found = scanner::scanOrphanedLLMCaches();
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].id, "old");
  EXPECT_EQ(found[0].size, 3u);

  scanner::deleteOrphans(found[0]);
  EXPECT_FALSE(QFileInfo::exists(home.cacheHome() + "/models/old"));
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("precious/big.safetensors")));
}

TEST(ModelCacheScanner, DeletingAFolderThatIsGoneThrows) {
  TemporaryHome home;
  writeFile(home.cacheHome() + "/models/old/model.bin", 3);
  const auto found = scanner::scanOrphanedLLMCaches();
  ASSERT_EQ(found.size(), 1);
  scanner::deleteOrphans(found[0]);
  EXPECT_THROW(scanner::deleteOrphans(found[0]), ModelCacheScannerError);
}
