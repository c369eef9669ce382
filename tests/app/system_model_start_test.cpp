// A start of the real application with the system language model selected for text
// formatting: installed, it refines the dictation; absent, the start says why and the dictation
// is pasted as it was heard.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "AnsweringModel.h"
#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "TestSupport.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>
#include "CraftedModelDictation.h"

using namespace parlwise::test;

namespace {

const QString kAsrRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString kSentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");
// Only the punctuation differs: the output check refuses words the dictation did not have.
const char kRefined[] = "The quick brown fox jumps over the lazy dog!";
// The answering model is keyed to the ChatML prompt that this catalog model shares with the
// system model's template.
const QString kChatMLModel = QStringLiteral("llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M");

struct StartCase {
  const char* name;
  bool installed;
  QString pasted;
  QByteArray loadError;  // the start's report of the language model; empty: none
};

class SystemModelStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SystemModelStart, TheDictationIsRefinedByTheSystemModelOrPastedAsHeard) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  const StartCase& c = GetParam();
  TemporaryHome home;
  QTemporaryDir work;
  QByteArray failure;
  const QString asr = craftQwen3ASRCheckpoint(work.filePath("asr"), kSentence, &failure);
  ASSERT_FALSE(asr.isEmpty()) << failure.toStdString();
  if (c.installed)
    ASSERT_EQ(writeAnsweringModel(kChatMLModel, kRefined, home.dataHome() + "/parlwise/system-language-model.gguf"),
              "");
  LoopbackHttpServer hub;
  ASSERT_GT(serveFolderAsHubRepository(hub, kAsrRepo, "main", asr), 0);
  QProcessEnvironment env;
  env.insert("HF_ENDPOINT", hub.baseUrl());
  env.insert("QWEN3_CACHE_DIR", home.root() + "/qwen3-cache");

  const CraftedDictation run = dictateWithCraftedModel(home, "qwen", kAsrRepo, env,
                                                       "Qwen3-ASR loaded: " + kAsrRepo.toUtf8(), {},
                                                       "apple-intelligence", false);
  ASSERT_TRUE(run.loaded) << run.appOutput.constData();
  ASSERT_TRUE(run.pasted) << run.appOutput.constData();
  EXPECT_EQ(run.pasted->trimmed(), c.pasted) << run.appOutput.constData();
  EXPECT_FALSE(run.appOutput.contains("Not a model identifier")) << run.appOutput.constData();
  if (c.loadError.isEmpty())
    EXPECT_FALSE(run.appOutput.contains("Failed to auto-load LLM model")) << run.appOutput.constData();
  else
    EXPECT_TRUE(run.appOutput.contains("Failed to auto-load LLM model apple-intelligence: " + c.loadError))
        << run.appOutput.constData();
}

INSTANTIATE_TEST_SUITE_P(
    SystemModel, SystemModelStart,
    ::testing::Values(StartCase{"installed", true, QString::fromUtf8(kRefined), {}},
                      StartCase{"absent", false, kSentence, "No system language model is installed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
