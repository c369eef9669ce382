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
  TemporaryHome home;
  QTemporaryDir work;
  QByteArray failure;
  const QString checkpoint = craftQwen3ASRCheckpoint(work.path(), kSentence, &failure);
  ASSERT_FALSE(checkpoint.isEmpty()) << failure.toStdString();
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
