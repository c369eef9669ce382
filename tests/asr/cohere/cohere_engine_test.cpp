// The cohere engine against a loopback model hub: fetch into an empty cache, load, transcribe;
// and the failures a user sees: no model, a repository the hub lacks, a checkpoint missing a tensor.
#include "asr/cohere/CohereTranscribeEngine.h"

#include "asr/cohere/coreml/CoreMLCohereDownload.h"
#include "asr/cohere/coreml/CoreMLCoherePipeline.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "CohereCheckpoints.h"
#include "LogCapture.h"
#include "LoopbackHub.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "TinyCoreMLCohere.h"
#include "asr/cohere/CohereTokenizer.h"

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

// The Core ML packages of a crafted checkpoint in the Core ML cache folder, loaded with their
// own dimensions through the backend seam (the shipped dimensions are the default).
struct CoreMLFiles {
  QTemporaryDir work;
  CoreMLCohereDimensions dims;
  explicit CoreMLFiles(const QString& checkpoint) {
    const CohereTokenizer tokenizer(checkpoint.toStdString());
    QDir().mkpath(CohereTranscribeEngine::coreMLCacheDirectory());
    dims = test::writeTinyCoreMLCohere(checkpoint, CohereTranscribeEngine::coreMLCacheDirectory(), 800,
                                       tokenizer.buildPromptTokens("en", true), tokenizer.idOf(tokenizer.eosToken()));
  }
  CohereBackend backend() const {
    CohereBackend b = CohereBackend::pipeline();
    b.loadCoreML = [dims = dims](QString, QString folder) -> QCoro::Task<std::shared_ptr<CoreMLCoherePipeline>> {
      co_return std::shared_ptr<CoreMLCoherePipeline>(CoreMLCoherePipeline::load(
          folder + "/cohere_encoder.mlpackage", folder + "/cohere_decoder_stateful.mlpackage", folder + "/vocab.json",
          CohereFeatureExtractor(CoherePreprocessorConfig::defaults()), dims));
    };
    return b;
  }
};

TEST(CohereEngine, PrefersTheCoreMLBackEndWhenItsFilesArePresent) {
  test::TemporaryHome home;
  Cache cache;
  QTemporaryDir work;
  test::makeCohereCheckpoint(work.path(), {"--seed", "4", "--sentence-pieces", "_Hello,_world,."});
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, kRepo, "main", work.path());
  const CoreMLFiles files(work.path());
  EXPECT_EQ(CohereTranscribeEngine::coreMLCacheDirectory(), home.cacheHome() + "/cohere-transcribe/coreml-q8");
  CohereTranscribeEngine engine(files.backend());

  // Without "vocab.json" the Core ML files are incomplete: the tensor-layer model is loaded.
  const QString vocab = CohereTranscribeEngine::coreMLCacheDirectory() + "/vocab.json";
  ASSERT_TRUE(QFile::rename(vocab, vocab + ".aside"));
  test::await(engine.load(kRepo));
  EXPECT_FALSE(engine.usesCoreML());

  ASSERT_TRUE(QFile::rename(vocab + ".aside", vocab));
  {
    test::LogCapture log;
    test::await(engine.load(kRepo));
    EXPECT_EQ(log.count("Loading CoreML backend (MLX skipped)"), 1);
    EXPECT_EQ(log.count("Using default preprocessor config (no config.json found)"), 0);  // the model folder has one
  }
  EXPECT_TRUE(engine.usesCoreML());
  EXPECT_EQ(engine.loadedModelLabel(), "2B FP16");
  {
    // Both back ends are loaded now; the Core ML one transcribes.
    test::LogCapture log;
    EXPECT_EQ(test::await(engine.transcribe(test::noise(16000 * 5, 0.1f, 2), "en")), "Hello world.");
    EXPECT_EQ(log.countStartingWith("Mel features: "), 1);
  }

  engine.unload();
  EXPECT_FALSE(engine.usesCoreML());
  engine.deleteModel(kRepo);
  EXPECT_FALSE(QFileInfo::exists(CohereTranscribeEngine::coreMLCacheDirectory()));
  EXPECT_FALSE(engine.isModelDownloaded(kRepo));
}

TEST(CohereEngine, DownloadFetchesTheCoreMLFilesBeforeTheRepository) {
  test::TemporaryHome home;
  Cache cache;
  QTemporaryDir work;
  test::makeCohereCheckpoint(work.path(), {"--seed", "3"});
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, kRepo, "main", work.path());
  // The pinned Core ML repository lacks the encoder weights: the download stops there.
  const QString pinned = "/FluidInference/cohere-transcribe-03-2026-coreml/resolve/5445ab86485cb1ec1c3d6d1839f5631fbaa77e21/q8/";
  for (const auto& file : coreMLCohereFiles())
    if (!file.relativePath.endsWith("weight.bin")) hub.route("GET", (pinned + file.relativePath).toUtf8(), test::HttpResponse::withBody(200, "x"));
  CohereTranscribeEngine engine;
  std::vector<double> reports;
  EXPECT_EQ(errorOf(engine.downloadModel(kRepo, [&](double f, std::optional<double>) { reports.push_back(f); }, {})), "Download failed (HTTP 404): weight.bin");
  EXPECT_FALSE(engine.isModelDownloaded(kRepo));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 0.0);
  for (double f : reports) EXPECT_LE(f, 0.9);

  // Served whole, the Core ML files alone make the model count as downloaded.
  for (const auto& file : coreMLCohereFiles()) hub.route("GET", (pinned + file.relativePath).toUtf8(), test::HttpResponse::withBody(200, "x"));
  reports.clear();
  test::await(engine.downloadModel(kRepo, [&](double f, std::optional<double>) { reports.push_back(f); }, {}));
  EXPECT_TRUE(isCoreMLCohereDownloaded(CohereTranscribeEngine::coreMLCacheDirectory()));
  EXPECT_TRUE(engine.isModelDownloaded(kRepo));
  ASSERT_FALSE(reports.empty());
  EXPECT_GE(reports.back(), 0.9);
}

}  // namespace
}  // namespace parlwise
