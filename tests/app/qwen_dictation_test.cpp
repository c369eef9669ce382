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
#include "DamagedConfig.h"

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

// A checkpoint in the cache with one bad number in its config.json: the application starts,
// says why the load failed, and a dictation with the held key fails cleanly instead of killing
// the process (a head count of 0 divided by zero at start-up, 3 aborted in the first dictation,
// a window of 0 divided by zero in it).
TEST(QwenDictation, ADamagedCachedCheckpointFailsItsLoadAndTheAppKeepsRunning) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  QTemporaryDir work;
  QByteArray failure;
  const QString checkpoint = craftQwen3ASRCheckpoint(work.path(), kSentence, &failure);
  ASSERT_FALSE(checkpoint.isEmpty()) << failure.toStdString();
  struct Case {
    const char* field;
    int value;
    const char* reason;
  } cases[] = {{"encoder_attention_heads", 0, "config.json: encoder_attention_heads must divide d_model"},
               {"encoder_attention_heads", 3, "config.json: encoder_attention_heads must divide d_model"},
               {"n_window", 0, "config.json: n_window must be 50"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + std::string(" = ") + std::to_string(c.value));
    TemporaryHome home;
    const QString cached = home.root() + "/qwen3-cache/models/" + kRepo;
    ASSERT_TRUE(QDir().mkpath(cached));
    for (const QString& name : QDir(checkpoint).entryList(QDir::Files))
      ASSERT_TRUE(QFile::copy(checkpoint + "/" + name, cached + "/" + name));
    DamagedConfig config(cached + "/config.json");
    config.set(QStringLiteral("thinker_config/audio_config/") + c.field, c.value);
    config.keepDamaged();

    LoopbackHttpServer hub;  // nothing to fetch: the cached folder is used
    QProcessEnvironment env;
    env.insert("HF_ENDPOINT", hub.baseUrl());
    env.insert("QWEN3_CACHE_DIR", home.root() + "/qwen3-cache");
    const CraftedDictation run =
        dictateWithCraftedModel(home, "qwen", kRepo, env, "Failed to load Qwen3-ASR model", {}, {}, true, 10s);
    ASSERT_TRUE(run.loaded) << run.appOutput.constData();
    EXPECT_TRUE(run.appOutput.contains(c.reason)) << run.appOutput.constData();
    EXPECT_TRUE(run.appOutput.contains("stopRecording called")) << run.appOutput.constData();
    EXPECT_FALSE(run.pasted.has_value());
    EXPECT_FALSE(run.appOutput.contains("[Qwen3-ASR] transcribe language=")) << run.appOutput.constData();
    EXPECT_TRUE(run.stillRunning) << run.appOutput.constData();
  }
}
