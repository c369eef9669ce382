// The orphan scans over real folders in a temporary caches folder, and deletion.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.h"
#include "catalog/EngineRegistry.h"
#include "models/ModelCacheScanner.h"
#include "models/ModelFiles.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

using namespace parlwise;
using namespace parlwise::test;
namespace scanner = parlwise::ModelCacheScanner;
using Kind = scanner::Kind;

namespace {

// ASSERT_TRUE inside a void helper ends only this helper, not the test. The size written is the
// size the scanner should report.
void writeFile(const QString& path, qsizetype size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(size, 'x'));
}

// Each llama.cpp catalog entry is passed as its repository and file name, so those files count as
// known.
QList<scanner::OrphanEntry> scanLLM() {
  QList<scanner::GGUFModelFile> gguf;
  for (const LlamaCppModelInfo& m : LlamaCppCatalog::catalog()) gguf.append({m.hfRepoID, m.ggufFilename});
  return scanner::scanOrphanedLLMCaches(gguf);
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
  // The expected lists are compared index by index, so their order is the scan's order. The LLM
  // scan reports the flattened folder of a catalog model, while the speech scan keeps both its
  // flat and nested forms. A catalog repository holding only a file that is not in the catalog is
  // an orphan. A folder whose only files are hidden or empty weighs 0 and is not reported, but a
  // hidden folder holding a visible file is.
  const std::vector<Case> cases = {
      {"missing root", {}, scanLLM, Kind::llm, {}},
      {"two levels: catalog model dropped, old model reported",
       {{"models/mlx-community/Qwen3-1.7B-4bit/model.safetensors", 10}, {"models/mlx-community/Old-Model/config.json", 7}},
       scanLLM, Kind::llm, {{"mlx-community/Old-Model", "models/mlx-community/Old-Model", 7}}},
      {"model files directly under the root's child",
       {{"models/flat-model/model.safetensors", 5}, {"models/mlx-community_Qwen3-1.7B-4bit/x.safetensors", 2}},
       scanLLM, Kind::llm,
       {{"flat-model", "models/flat-model", 5}, {"mlx-community_Qwen3-1.7B-4bit", "models/mlx-community_Qwen3-1.7B-4bit", 2}}},
      {"GGUF models are found one repository at a time",
       {{"models/someone/gguf-model/x.gguf", 4}, {"models/someone/other/y.gguf", 3}},
       scanLLM, Kind::llm, {{"someone/gguf-model", "models/someone/gguf-model", 4}, {"someone/other", "models/someone/other", 3}}},
      {"the built-in refiner is kept, an old file of its neighbour reported",
       {{"models/morvane/Parlwise-Refiner-2B-v0.1/refiner-2b-v0.1-Q4_K_M.gguf", 12},
        {"models/morvane/Old-Refiner/old.gguf", 5}},
       scanLLM, Kind::llm, {{"morvane/Old-Refiner", "models/morvane/Old-Refiner", 5}}},
      {"a catalog repository without any catalog file is an orphan",
       {{"models/unsloth/Qwen3.5-9B-GGUF/Qwen3.5-9B-Q2_K.gguf", 3}},
       scanLLM, Kind::llm, {{"unsloth/Qwen3.5-9B-GGUF", "models/unsloth/Qwen3.5-9B-GGUF", 3}}},
      {"a model still downloading keeps its owner folder",
       {{"models/mlx-community/Qwen3-1.7B-4bit/config.json", 3}}, scanLLM, Kind::llm, {}},
      {"hidden files and empty folders weigh nothing",
       {{"models/ghost/.hidden", 9}, {"models/empty/.keep/.x", 0}}, scanLLM, Kind::llm, {}},
      {"a hidden folder is a folder like any other",
       {{"models/.partial/w.bin", 3}}, scanLLM, Kind::llm, {{".partial", "models/.partial", 3}}},
      {"speech: both layouts of a catalog model are kept, orphans beside them found",
       {{"qwen3-speech/models/mlx-community/Qwen3-ASR-1.7B-8bit/model.safetensors", 6},
        {"qwen3-speech/models/mlx-community/Qwen3-ASR-Old/model.safetensors", 4},
        {"qwen3-speech/mlx-community_Qwen3-ASR-1.7B-8bit/model.safetensors", 6},
        {"qwen3-speech/old-flat/model.safetensors", 2},
        {"qwen3-speech/mlx-community_Qwen3-ASR-0.6B-4bit/config.json", 1}},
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
    // Each case gets its own cache home, so files from one case never reach another.
    TemporaryHome home;
    for (const auto& [path, size] : c.files) writeFile(home.cacheHome() + "/" + path, size);
    std::vector<Expected> got;
    for (const auto& e : c.scan()) {
      EXPECT_EQ(e.kind, c.kind) << c.name;
      // The directory is made relative to the cache home, so the expectations do not depend on
      // where the temporary folder lies.
      got.push_back({e.id, QDir(home.cacheHome()).relativeFilePath(e.directory), e.size});
    }
    // ASSERT stops here on a count mismatch; otherwise the loop below would index past the shorter
    // list.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id) << c.name;
      EXPECT_EQ(got[i].directory, c.expected[i].directory) << c.name;
      EXPECT_EQ(got[i].size, c.expected[i].size) << c.name;
    }
  }
}

// One link sits inside an orphan and one stands as a model folder of its own; both point outside
// the caches. The cases expect the linked folder not to be reported, "old" to weigh 3 bytes and
// not 1003, and deletion to leave the outside file in place.
TEST(ModelCacheScanner, LinksAreNeitherSizedNorFollowedWhenDeleting) {
  TemporaryHome home;
  QTemporaryDir outside;
  writeFile(outside.filePath("precious/big.safetensors"), 1000);
  writeFile(home.cacheHome() + "/models/old/model.bin", 3);
  ASSERT_TRUE(QFile::link(outside.filePath("precious"), home.cacheHome() + "/models/old/link"));
  ASSERT_TRUE(QFile::link(outside.filePath("precious"), home.cacheHome() + "/models/linked-model"));

  const auto found = scanLLM();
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
  const auto found = scanLLM();
  ASSERT_EQ(found.size(), 1);
  scanner::deleteOrphans(found[0]);
  // Deleting the same entry again finds no folder and must throw.
  EXPECT_THROW(scanner::deleteOrphans(found[0]), ModelCacheScannerError);
}

// Every model of the built-in lists, laid out as its downloads lay it out, is never offered;
// the orphans placed beside them still are.
TEST(ModelCacheScanner, NoBuiltInModelIsEverOffered) {
  TemporaryHome home;
  const QString caches = home.cacheHome();
  for (const auto* catalog : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& m : *catalog)
      if (!m.id.startsWith("llamacpp/")) writeFile(caches + "/models/" + m.id + "/model.safetensors", 3);
  for (const LlamaCppModelInfo& m : LlamaCppCatalog::catalog())
    writeFile(caches + "/models/" + m.hfRepoID + "/" + m.ggufFilename, 3);
  // Speech models alternate between the flat sanitized folder and the nested models/<id> layout,
  // so both layouts appear across each catalog.
  for (const auto& [engine, root] : {std::pair{ASREngine::qwen, "qwen3-speech"}, {ASREngine::cohere, "cohere-transcribe"}}) {
    bool flat = true;
    for (const SpeechModelEntry& m : EngineRegistry::row(engine).catalog) {
      const QString folder = flat ? sanitizedRepoFolderName(m.id) : "models/" + m.id;
      writeFile(caches + "/" + root + "/" + folder + "/model.safetensors", 3);
      flat = !flat;
    }
  }
  // Two retired LLM folders, one Qwen speech folder and one Cohere folder, which must be the only
  // ones offered.
  writeFile(caches + "/models/mlx-community/Retired-Model/model.safetensors", 4);
  writeFile(caches + "/models/morvane/Parlwise-Refiner-1B/refiner.gguf", 4);
  writeFile(caches + "/qwen3-speech/models/mlx-community/Qwen3-ASR-Retired/model.safetensors", 4);
  writeFile(caches + "/cohere-transcribe/retired-flat/model.safetensors", 4);

  QStringList offered;
  // The expected order follows the order of concatenation: LLM first, then Qwen, then Cohere.
  for (const auto& e : scanLLM() + scanner::scanOrphanedQwenASRCaches() + scanner::scanOrphanedCohereASRCaches())
    offered << QDir(caches).relativeFilePath(e.directory);
  EXPECT_EQ(offered, (QStringList{"models/mlx-community/Retired-Model", "models/morvane/Parlwise-Refiner-1B",
                                  "qwen3-speech/models/mlx-community/Qwen3-ASR-Retired", "cohere-transcribe/retired-flat"}));
}
