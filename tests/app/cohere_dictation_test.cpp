// Dictations through the real application with the Cohere engine: a crafted tiny checkpoint
// whose greedy decoding is a known sentence for any audio, served by a loopback model hub, is
// fetched into an empty cache by the start-up load of the model the settings select, and the
// held key's recording is pasted as that sentence, once per chunk of a long recording.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cmath>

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

struct CraftedCohere {
  QTemporaryDir work;
  LoopbackHttpServer hub;
  QProcessEnvironment env;
  explicit CraftedCohere(const TemporaryHome& home) {
    const QString checkpoint = work.filePath("crafted");
    runReference("cohere_reference.py", {"make-checkpoint", "--out", checkpoint, "--seed", "7", "--dtype", "float16",
                                         "--sentence-pieces", "_Hello,_world,."});
    EXPECT_GT(serveFolderAsHubRepository(hub, kRepo, "main", checkpoint), 0);
    env.insert("HF_ENDPOINT", hub.baseUrl());
    env.insert("COHERE_CACHE_DIR", home.root() + "/cohere-cache");
  }
};

// Seconds of a 16-bit PCM WAV.
double wavSeconds(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray header = f.read(44);
  if (header.size() < 44) return 0;
  const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(header.constData() + at); };
  const quint32 bytesPerSecond = u32(28);
  return bytesPerSecond ? double(f.size() - 44) / bytesPerSecond : 0;
}

TEST(CohereDictation, ASelectedCohereModelIsFetchedLoadedAndDictatesItsSentence) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  CraftedCohere model(home);
  const CraftedDictation run = dictateWithCraftedModel(home, "cohere", kRepo, model.env, "Cohere loaded: " + kRepo.toUtf8());
  ASSERT_TRUE(run.loaded) << run.appOutput.constData();
  const std::optional<QString> arrived = run.pasted;
  ASSERT_TRUE(arrived) << run.appOutput.constData();
  EXPECT_EQ(arrived->trimmed(), kSentence) << run.appOutput.constData();
  // The transcript reaches the log only with debug logging on.
  EXPECT_TRUE(run.appOutput.contains("[Cohere] ASR output: <private>")) << run.appOutput.constData();
  EXPECT_TRUE(QFile::exists(home.root() + "/cohere-cache/models/" + kRepo + "/tokenizer.model"));
}

// A minute of speech is cut into chunks of at most 7 s; each chunk's sentence reaches the field.
TEST(CohereDictation, AMinuteLongDictationKeepsEveryChunksText) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  CraftedCohere model(home);
  const QString wav = model.work.filePath("minute.wav");
  QStringList text(20, QStringLiteral("The quick brown fox jumps over the lazy dog."));
  ASSERT_TRUE(renderSpeech(text.join(' '), wav, 160));
  const double seconds = wavSeconds(wav);
  ASSERT_GE(seconds, 60.0);
  const CraftedDictation run = dictateWithCraftedModel(home, "cohere", kRepo, model.env, "Cohere loaded: " + kRepo.toUtf8(), wav);
  ASSERT_TRUE(run.loaded) << run.appOutput.constData();
  ASSERT_TRUE(run.pasted) << run.appOutput.constData();
  const QString pasted = run.pasted->trimmed();
  const qsizetype chunks = pasted.count(QStringLiteral("Hello world"));
  // Every chunk holds at most 7 s, so a recording this long has at least this many.
  EXPECT_GE(chunks, qsizetype(std::ceil(seconds / 7.0))) << pasted.toStdString();
  QStringList expected(chunks, QStringLiteral("Hello world"));
  EXPECT_EQ(pasted, expected.join(' ') + ".");
}
