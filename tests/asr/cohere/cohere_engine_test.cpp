// The cohere engine against a loopback model hub: fetch into an empty cache, load, transcribe;
// and the failures a user sees: no model, a repository the hub lacks, a checkpoint missing a tensor.
#include "asr/cohere/CohereTranscribeEngine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "CohereCheckpoints.h"
#include "LogCapture.h"
#include "LoopbackHub.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"

namespace parlwise {
namespace {

const QString kRepo = QStringLiteral("orvelund/cohere-transcribe-03-2026-mlx-fp16");

template <typename T>
QString errorOf(QCoro::Task<T>&& task) {
  try {
    test::await(std::move(task));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

struct Cache {
  QTemporaryDir dir;
  Cache() { qputenv("COHERE_CACHE_DIR", dir.path().toUtf8()); }
  ~Cache() { qunsetenv("COHERE_CACHE_DIR"); }
};

TEST(CohereEngine, FetchesLoadsAndTranscribesFromAnEmptyCache) {
  Cache cache;
  QTemporaryDir work;
  test::makeCohereCheckpoint(work.path(), {"--seed", "2", "--dtype", "float16", "--sentence-pieces", "_Hello,_world,."});
  test::LoopbackHttpServer hub;
  ASSERT_GT(test::serveFolderAsHubRepository(hub, kRepo, "main", work.path()), 0);

  CohereTranscribeEngine engine;
  EXPECT_EQ(errorOf(engine.transcribe({}, "en")), "Cohere Transcribe model is not loaded.");
  EXPECT_FALSE(engine.isModelDownloaded(kRepo));
  test::await(engine.load(kRepo));
  EXPECT_FALSE(engine.isLoading());
  EXPECT_EQ(engine.progress(), 1.0);
  EXPECT_EQ(engine.loadedModelLabel(), "2B FP16");
  EXPECT_TRUE(QFile::exists(cache.dir.filePath("models/" + kRepo + "/tokenizer.model")));
  {
    test::LogCapture log;
    EXPECT_EQ(test::await(engine.transcribe(test::noise(16000, 0.1f, 1), "en")), "Hello world.");
    // The transcript stays out of the log unless debug logging is on.
    EXPECT_EQ(log.count("[Cohere] ASR output: <private>"), 1);
    EXPECT_EQ(log.countStartingWith("[Cohere] ASR output: Hello"), 0);
  }

  engine.unload();
  EXPECT_FALSE(engine.loadedModelID());
  EXPECT_EQ(errorOf(engine.transcribe({}, "en")), "Cohere Transcribe model is not loaded.");
  engine.deleteModel(kRepo);
  EXPECT_FALSE(engine.isModelDownloaded(kRepo));
}

TEST(CohereEngine, FailedLoadsLeaveTheirErrorAndNoHalfModel) {
  Cache cache;
  test::LoopbackHttpServer hub;
  QTemporaryDir empty;
  test::serveFolderAsHubRepository(hub, "someone/else", "main", empty.path());
  CohereTranscribeEngine engine;
  const QString missing = errorOf(engine.load(kRepo));
  EXPECT_TRUE(missing.startsWith("Failed to download Cohere model: " + kRepo + ": ")) << missing.toStdString();
  EXPECT_EQ(engine.error(), missing);
  EXPECT_FALSE(engine.isLoading());
  EXPECT_FALSE(engine.isModelDownloaded(kRepo));

  // A checkpoint without one of its tensors names it, and nothing is loaded.
  QTemporaryDir work;
  test::makeCohereCheckpoint(work.path(), {"--seed", "3"});
  const QString weights = work.filePath("model.safetensors");
  test::runReference("cohere_reference.py", {"drop-tensor", weights, "encoder.layers.0.conv.batch_norm.running_var"});
  test::LoopbackHttpServer hub2;
  test::serveFolderAsHubRepository(hub2, kRepo, "main", work.path());
  const QString broken = errorOf(engine.load(kRepo));
  EXPECT_TRUE(broken.contains("encoder.layers.0.conv.batch_norm.running_var")) << broken.toStdString();
  EXPECT_FALSE(engine.loadedModelID());
}

}  // namespace
}  // namespace parlwise
