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
#include "SpeechFixtures.h"
#include "TestSupport.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>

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
  {
    QDir().mkpath(home.configHome() + "/Parlwise");
    QFile defaults(home.configHome() + "/Parlwise/defaults.json");
    ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
    defaults.write(QStringLiteral(R"({"hasLaunchedBefore": true, "onboardingCompleted": true, "selectedLanguage": "en", "selectedASREngine": "qwen", "selectedASRModelName": "%1",
                                      "useLLMRefinement": false})")
                       .arg(kRepo)
                       .toUtf8());
  }
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LANG", "en_US.UTF-8");
  env.remove("LC_ALL");
  env.remove("LC_MESSAGES");
  env.insert("HF_ENDPOINT", hub.baseUrl());
  env.insert("QWEN3_CACHE_DIR", home.root() + "/qwen3-cache");

  Child app(qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise", env);
  ASSERT_TRUE(waitUntil([&] { return app.output.contains("Qwen3-ASR loaded: " + kRepo.toUtf8()); }, 120s))
      << app.output.constData();
  waitUntil([] { return false; }, 500ms);

  Child field(PARLWISE_PASTE_TARGET, QProcessEnvironment::systemEnvironment());
  ASSERT_TRUE(waitUntil([&] { return field.output.contains("READY"); }, 10s));

  sendKey(XK_F5, true);
  waitUntil([] { return false; }, 500ms);
  ASSERT_TRUE(playIntoMicrophone(spokenSentences().front().wav));
  waitUntil([] { return false; }, 300ms);
  sendKey(XK_F5, false);

  const std::optional<QString> arrived = waitForFieldText(field.output, 60s);
  ASSERT_TRUE(arrived) << app.output.constData();
  EXPECT_EQ(arrived->trimmed(), kSentence) << app.output.constData();
  EXPECT_TRUE(app.output.contains("[Qwen3-ASR] transcribe language=")) << app.output.constData();
  EXPECT_TRUE(QFile::exists(home.root() + "/qwen3-cache/models/" + kRepo + "/config.json"));
}
