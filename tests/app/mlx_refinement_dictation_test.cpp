// One dictation through the real application refined by an MLX language model: a crafted
// Qwen3-ASR checkpoint hears a known sentence, a crafted MLX checkpoint that a loopback hub
// serves is fetched, converted into GGUF and run by llama.cpp, and its answer is what the paste
// carries. A checkpoint that cannot be converted still lets the raw dictation through.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "ReferenceScripts.h"
#include "TestSupport.h"
#include "refinement/mlx/MlxCheckpointConverter.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>
#include "CraftedModelDictation.h"

using namespace parlwise::test;

namespace {

const QString kAsrRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString kLlmRepo = QStringLiteral("mlx-community/Qwen3-1.7B-4bit");
const QString kSentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");
// Only the punctuation differs: the output check refuses words the dictation did not have.
const QString kRefined = QStringLiteral("The quick brown fox jumps over the lazy dog!");

struct RefinementCase {
  const char* name;
  QStringList checkpointOptions;
  QString pasted;
  bool converted;
};

class MlxRefinementDictation : public ::testing::TestWithParam<RefinementCase> {};

TEST_P(MlxRefinementDictation, ThePasteCarriesTheModelsAnswerOrTheRawText) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  const RefinementCase& c = GetParam();
  const QString asrTokenizer = qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE");
  TemporaryHome home;
  QTemporaryDir work;
  QByteArray failure;
  const QString asr = craftQwen3ASRCheckpoint(work.filePath("asr"), kSentence, &failure);
  ASSERT_FALSE(asr.isEmpty()) << failure.toStdString();
  const QString llm = work.filePath("llm");
  runReference("make_mlx_lm_checkpoint.py",
               QStringList{"--arch", "qwen3", "--bits", "16", "--layers", "1", "--out", llm, "--tokenizer-dir",
                           asrTokenizer + "/models", "--vocab-size", "151936", "--crafted-answer", kRefined} +
                   c.checkpointOptions);
  LoopbackHttpServer hub;
  ASSERT_GT(serveFolderAsHubRepository(hub, kAsrRepo, "main", asr), 0);
  ASSERT_GT(serveFolderAsHubRepository(hub, kLlmRepo, "main", llm), 0);
  QProcessEnvironment env;
  env.insert("HF_ENDPOINT", hub.baseUrl());
  env.insert("QWEN3_CACHE_DIR", home.root() + "/qwen3-cache");

  const CraftedDictation run =
      dictateWithCraftedModel(home, "qwen", kAsrRepo, env, "Qwen3-ASR loaded: " + kAsrRepo.toUtf8(), {}, kLlmRepo);
  ASSERT_TRUE(run.loaded) << run.appOutput.constData();
  ASSERT_TRUE(run.pasted) << run.appOutput.constData();
  EXPECT_EQ(run.pasted->trimmed(), c.pasted) << run.appOutput.constData();
  const bool converted =
      QFile::exists(home.cacheHome() + "/models/" + kLlmRepo + "/" + parlwise::refinement::mlx::kConvertedGgufName);
  EXPECT_EQ(converted, c.converted);
  if (!c.converted)
    EXPECT_TRUE(run.appOutput.contains("Failed to load model " + kLlmRepo.toUtf8())) << run.appOutput.constData();
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, MlxRefinementDictation,
    ::testing::Values(RefinementCase{"answering", {}, kRefined, true},
                      // A weight missing: the model never loads, the dictation is not lost.
                      RefinementCase{"unconvertible", {"--drop", "model.layers.0.mlp.up_proj.weight"}, kSentence, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
