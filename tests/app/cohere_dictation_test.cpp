// One dictation through the real application with the Cohere engine: a crafted tiny
// checkpoint whose greedy decoding is a known sentence, served by a loopback model hub, is
// fetched into an empty cache by the start-up load of the model the settings select, and the
// held key's recording is pasted as that sentence.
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

const QString kRepo = QStringLiteral("orvelund/cohere-transcribe-03-2026-mlx-fp16");
const QString kSentence = QStringLiteral("Hello world.");

}  // namespace

TEST(CohereDictation, ASelectedCohereModelIsFetchedLoadedAndDictatesItsSentence) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  QTemporaryDir work;
  const QString checkpoint = work.filePath("crafted");
  runReference("cohere_reference.py", {"make-checkpoint", "--out", checkpoint, "--seed", "7", "--dtype", "float16",
                                       "--sentence-pieces", "_Hello,_world,."});
  LoopbackHttpServer hub;
  ASSERT_GT(serveFolderAsHubRepository(hub, kRepo, "main", checkpoint), 0);
  QProcessEnvironment env;
  env.insert("HF_ENDPOINT", hub.baseUrl());
  env.insert("COHERE_CACHE_DIR", home.root() + "/cohere-cache");
  const CraftedDictation run = dictateWithCraftedModel(home, "cohere", kRepo, env, "Cohere loaded: " + kRepo.toUtf8());
  ASSERT_TRUE(run.loaded) << run.appOutput.constData();
  const std::optional<QString> arrived = run.pasted;
  ASSERT_TRUE(arrived) << run.appOutput.constData();
  EXPECT_EQ(arrived->trimmed(), kSentence) << run.appOutput.constData();
  // The transcript reaches the log only with debug logging on.
  EXPECT_TRUE(run.appOutput.contains("[Cohere] ASR output: <private>")) << run.appOutput.constData();
  EXPECT_TRUE(QFile::exists(home.root() + "/cohere-cache/models/" + kRepo + "/tokenizer.model"));
}
