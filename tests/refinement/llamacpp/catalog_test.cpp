/*
 * Checks the llama.cpp model catalog against the service model lists, its lookup by exact
 * identifier, where model repositories live under a temporary cache home, when a model counts as
 * downloaded, and the chat prompt it builds for the loaded model. The two helpers place empty or
 * deliberately truncated GGUF files where the catalog looks for them, so each case sets up the
 * files on disk first and only then asks the catalog.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>

#include <optional>

#include "TestSupport.h"
#include "TinyGgufModel.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

using parlwise::LlamaCppCatalog;

namespace {

// Parent folders are made first because QFile::open does not create them; an ASSERT failure inside
// this void helper ends only the helper, not the calling test.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// A whole tiny GGUF at `path`; `keptBytes` cuts it as a broken download would.
void writeGguf(const QString& path, std::optional<qint64> keptBytes = std::nullopt) {
  QDir().mkpath(QFileInfo(path).path());
  ASSERT_EQ(parlwise::test::writeTinyGguf(path), "");
  // Truncating after a complete write leaves a valid header but a short file, the state an
  // interrupted transfer leaves behind.
  if (keptBytes) ASSERT_TRUE(QFile(path).resize(*keptBytes));
}

}  // namespace

// Comparing sets ignores order and duplicates, so the separate count of ten pins how many rows the
// catalog holds.
TEST(LlamaCppCatalog, MatchesTheLlamaCppRowsOfTheServiceCatalogs) {
  QSet<QString> serviceIds;
  for (const auto* list : {&parlwise::llmAvailableModels(), &parlwise::llmArchivedModels()})
    for (const auto& m : *list)
      if (m.id.startsWith("llamacpp/")) serviceIds.insert(m.id);
  QSet<QString> catalogIds;
  for (const auto& row : LlamaCppCatalog::catalog()) catalogIds.insert(row.id);
  EXPECT_EQ(LlamaCppCatalog::catalog().size(), 10u);
  EXPECT_EQ(catalogIds, serviceIds);
}

TEST(LlamaCppCatalog, LooksUpRowsByExactIdentifier) {
  const auto refiner = LlamaCppCatalog::modelInfo("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");
  ASSERT_TRUE(refiner);
  EXPECT_EQ(refiner->hfRepoID, "morvane/Parlwise-Refiner-2B-v0.1");
  EXPECT_EQ(refiner->ggufFilename, "refiner-2b-v0.1-Q4_K_M.gguf");
  EXPECT_EQ(refiner->label, "Parlwise Refiner v0.1 Q4_K_M");
  EXPECT_EQ(refiner->diskSize, "1.2 GB");
  EXPECT_EQ(refiner->activeMemory, "2 GB");

  // Lookup is exact: a differently cased identifier, one without the prefix, and the empty
  // identifier all find nothing.
  EXPECT_FALSE(LlamaCppCatalog::modelInfo("llamacpp/qwen3.5-9b-q4_k_m"));  // case matters
  EXPECT_FALSE(LlamaCppCatalog::modelInfo("Qwen3.5-9B-Q4_K_M"));
  EXPECT_FALSE(LlamaCppCatalog::modelInfo(""));
}

TEST(LlamaCppCatalog, ModelIsDownloadedWhenItsOwnFileIsWhole) {
  parlwise::test::TemporaryHome home;
  const QString repo = home.cacheHome() + "/models/unsloth/Qwen3.5-9B-GGUF";
  // A repository identifier "org/name" maps to cacheHome/models/org/name.
  EXPECT_EQ(LlamaCppCatalog::repositoryDirectory("unsloth/Qwen3.5-9B-GGUF"), repo);
  EXPECT_FALSE(LlamaCppCatalog::isModelDownloaded("llamacpp/Qwen3.5-9B-Q8_0"));

  writeGguf(repo + "/Qwen3.5-9B-Q8_0.gguf");
  // Cut in its tensor data, and empty: what a broken transfer leaves.
  writeGguf(repo + "/Qwen3.5-9B-Q4_K_M.gguf", QFileInfo(repo + "/Qwen3.5-9B-Q8_0.gguf").size() - 100);
  // Three files: one whole, one 100 bytes shorter than the whole one (both come from the same
  // writer, so the sizes line up), and one empty.
  touch(repo + "/Qwen3.5-9B-Q5_K_M.gguf");
  // An MLX repository's folder, complete or not, is not a llama.cpp model.
  touch(home.cacheHome() + "/models/mlx-community/Qwen3.5-9B-MLX-4bit/model.safetensors");

  const struct {
    const char* id;
    bool downloaded;
  } cases[] = {
      {"llamacpp/Qwen3.5-9B-Q8_0", true},
      {"llamacpp/Qwen3.5-9B-Q4_K_M", false},
      {"llamacpp/Qwen3.5-9B-Q5_K_M", false},
      {"llamacpp/Qwen3.5-9B-Q4_K_M", false},  // asked again: nothing recorded it as whole
      {"mlx-community/Qwen3.5-9B-MLX-4bit", false},
      {"llamacpp/Unknown-Model", false},
  };
  // The identifier is streamed into each failure message, so a wrong case names itself.
  for (const auto& c : cases) EXPECT_EQ(LlamaCppCatalog::isModelDownloaded(c.id), c.downloaded) << c.id;

  // Once found whole it is recorded at its size: a file changed later no longer counts.
  ASSERT_TRUE(QFile(repo + "/Qwen3.5-9B-Q8_0.gguf").resize(QFileInfo(repo + "/Qwen3.5-9B-Q8_0.gguf").size() - 1));
  // Trimming a single byte from the file that was accepted earlier is enough to make it count as
  // not downloaded.
  EXPECT_FALSE(LlamaCppCatalog::isModelDownloaded("llamacpp/Qwen3.5-9B-Q8_0"));
}

// Qwen3.5 models and the refiner get an empty, already closed think block after the assistant
// marker; no model or Qwen3 gets the bare assistant marker.
TEST(LlamaCppCatalog, ChatPromptClosesTheThinkBlockForQwen35AndTheRefiner) {
  const QString head =
      "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhello there<|im_end|>\n";
  const QString plain = head + "<|im_start|>assistant\n";
  const QString closed = head + "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  const struct {
    std::optional<QString> loaded;
    QString expected;
  } cases[] = {
      {std::nullopt, plain},
      {QString("llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M"), plain},
      {QString("llamacpp/Qwen3.5-9B-Q4_K_M"), closed},
      {QString("llamacpp/Qwen3.5-2B-self-Q4_K_M"), closed},
      {QString("llamacpp/parlwise-refiner-2b-v1.0-f16"), closed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LlamaCppCatalog::buildChatPrompt("Be brief.", "hello there", c.loaded), c.expected)
        << c.loaded.value_or("(none)").toStdString();

  // Empty system and user texts still produce every marker and newline, with nothing between them.
  EXPECT_EQ(LlamaCppCatalog::buildChatPrompt("", "", std::nullopt),
            "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n");
}
