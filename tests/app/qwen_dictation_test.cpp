// One dictation through the real application with an own Qwen3-ASR model: a crafted tiny
// checkpoint whose greedy decoding is a known sentence, on the real Qwen3 vocabulary, is
// served by a loopback model hub, downloaded into an empty cache by the start-up load of the
// model the settings select, and the held key's recording is pasted as that sentence.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LoopbackHub.h"
#include "LoopbackHttpServer.h"
#include "ReferenceScripts.h"
#include "TestSupport.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>
#include "CraftedModelDictation.h"

using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString kSentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");



}  // namespace

TEST(QwenDictation, ASelectedQwenModelIsFetchedLoadedAndDictatesItsSentence) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  const QString tokenizer = qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE");
  ASSERT_TRUE(QFile::exists(tokenizer + "/package.json")) << "the Qwen3 tokenizer package is missing";
  TemporaryHome home;
  QTemporaryDir work;
  // The real vocabulary, derived from the package by the tokenizer tests' own step.
  const QString vocabulary = work.filePath("vocabulary");
  QByteArray output;
  ASSERT_EQ(runCommand("/usr/bin/python3",
                       {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3_tokenizer_files.py",
                        tokenizer, vocabulary},
                       &output, 120000),
            0)
      << output.toStdString();
  const QString checkpoint = work.filePath("crafted");
  runReference("make_qwen3_asr_checkpoint.py", {"--out", checkpoint, "--seed", "7", "--n-window-infer", "200",
                                                "--bits", "4", "--crafted", "--tokenizer-dir", vocabulary,
                                                "--sentence", kSentence});
  LoopbackHttpServer hub;
  ASSERT_GT(serveFolderAsHubRepository(hub, kRepo, "main", checkpoint), 0);
  QProcessEnvironment env;
  env.insert("HF_ENDPOINT", hub.baseUrl());
  env.insert("QWEN3_CACHE_DIR", home.root() + "/qwen3-cache");
  const CraftedDictation run = dictateWithCraftedModel(home, "qwen", kRepo, env, "Qwen3-ASR loaded: " + kRepo.toUtf8());
  ASSERT_TRUE(run.loaded) << run.appOutput.constData();
  const std::optional<QString> arrived = run.pasted;
  ASSERT_TRUE(arrived) << run.appOutput.constData();
  EXPECT_EQ(arrived->trimmed(), kSentence) << run.appOutput.constData();
  EXPECT_TRUE(run.appOutput.contains("[Qwen3-ASR] transcribe language=")) << run.appOutput.constData();
  EXPECT_TRUE(QFile::exists(home.root() + "/qwen3-cache/models/" + kRepo + "/config.json"));
}
