// The speech-recognition service: engine choice, hand-over of the dictation's context, the
// registry's rows, and the downloads and deletion of speech models.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>

#include "ScriptedSpeechEngine.h"
#include "TestSupport.h"
#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/qwen3/QwenASREngine.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/ModelDownloadTask.h"

using namespace parlwise;
using test::ScriptedSpeechEngine;

namespace {

// The registry maps this 0.6B 4-bit identifier to the qwen engine. The lowercase spelling of the
// same identifier, tried below, maps to nothing.
const QString kQwenModel = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString kCohereModel = QStringLiteral("orvelund/cohere-transcribe-03-2026-mlx-fp16");

// Gives each ASREngine value its own scripted engine and hands all three to one service. A test
// can then see which engine a service call reached by reading that engine's counters (calls,
// unloads, loads).
struct ThreeEngines {
  std::shared_ptr<ScriptedSpeechEngine> qwen = std::make_shared<ScriptedSpeechEngine>(ASREngine::qwen);
  std::shared_ptr<ScriptedSpeechEngine> cohere = std::make_shared<ScriptedSpeechEngine>(ASREngine::cohere);
  std::shared_ptr<ScriptedSpeechEngine> coreML = std::make_shared<ScriptedSpeechEngine>(ASREngine::qwenCoreML);
  ASRBenchmarkService service{ASRBenchmarkService::Engines{
      {ASREngine::qwen, qwen}, {ASREngine::cohere, cohere}, {ASREngine::qwenCoreML, coreML}}};
  // Any value other than qwen and cohere falls through to the Core ML engine.
  ScriptedSpeechEngine& of(ASREngine e) {
    return e == ASREngine::qwen ? *qwen : e == ASREngine::cohere ? *cohere : *coreML;
  }
};

// Rethrows a captured failure to read its message, so tests can compare the service's exact
// wording. It expects a non-null pointer that holds a std::exception.
QString describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

// Drives the task to its end through test::await and returns what it threw, or nullptr when it
// completed. One call then tells both whether a request failed and, through describe, how.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
  try {
    test::await(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// Engine IDs match exactly. "Qwen" and the empty string find no row, and neither does "apple_v2",
// because only these three engines have rows.
TEST(EngineRegistry, KnowsTheOwnEnginesAndWhichCatalogHoldsAModel) {
  const struct {
    QString engineID;
    std::optional<ASREngine> engine;
  } engines[] = {{"qwen", ASREngine::qwen}, {"cohere", ASREngine::cohere}, {"qwen_coreml", ASREngine::qwenCoreML},
                 {"apple_v2", std::nullopt}, {"", std::nullopt}, {"Qwen", std::nullopt}};
  for (const auto& c : engines) {
    const EngineRow* row = EngineRegistry::rowForEngineID(c.engineID);
    EXPECT_EQ(row ? std::optional(row->engine) : std::nullopt, c.engine) << c.engineID.toStdString();
  }
  // Model lookup is case-sensitive: the lowercase form of kQwenModel finds no row. So does an ID
  // that sits in no catalog.
  const struct {
    QString modelID;
    std::optional<ASREngine> engine;
  } models[] = {{kQwenModel, ASREngine::qwen},
                {kCohereModel, ASREngine::cohere},
                {"qwen3-asr-coreml-1.7b", ASREngine::qwenCoreML},
                {"mlx-community/qwen3-asr-0.6b-4bit", std::nullopt},
                {"someone/else", std::nullopt}};
  for (const auto& c : models) {
    const EngineRow* row = EngineRegistry::rowForModel(c.modelID);
    EXPECT_EQ(row ? std::optional(row->engine) : std::nullopt, c.engine) << c.modelID.toStdString();
  }
  EXPECT_EQ(EngineRegistry::row(ASREngine::qwen).defaultModelID, "mlx-community/Qwen3-ASR-1.7B-bf16");
  EXPECT_EQ(EngineRegistry::row(ASREngine::qwen).catalog.size(), 10);
  EXPECT_EQ(EngineRegistry::row(ASREngine::qwen).model("mlx-community/Qwen3-ASR-1.7B-8bit")->sizeHint, "~2.5GB");
  EXPECT_EQ(EngineRegistry::row(ASREngine::cohere).defaultModelID, kCohereModel);
  // The Core ML row does not download from the hub. That is why the Downloads tests expect its
  // identifiers to be refused rather than transferred.
  EXPECT_FALSE(EngineRegistry::row(ASREngine::qwenCoreML).downloadsFromHub);
}

TEST(ASRBenchmarkService, TranscribesThroughTheActiveEngineOnly) {
  ThreeEngines e;
  // A loaded model is not enough: the owner of the load must make its engine active.
  test::await(e.qwen->load(kQwenModel));
  // With no engine made active, the service fails with its own not-loaded message. It never calls
  // the qwen engine, even though that engine holds a model.
  const auto none = failureOf(e.service.transcribe({0.1f}, "en"));
  ASSERT_TRUE(none);
  EXPECT_EQ(describe(none), "ASR model is not loaded.");
  EXPECT_EQ(e.qwen->calls, 0);

  // For each engine in turn, the service passes the samples and the language through untouched and
  // returns the engine's answer as is. It also relays the engine's failure.
  for (const ASREngine which : {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML}) {
    e.service.setActiveEngine(which);
    e.of(which).answer = "";  // returned as is, empty too
    EXPECT_EQ(test::await(e.service.transcribe({0.1f, 0.2f}, "zh-Hans")), "");
    EXPECT_EQ(e.of(which).lastLanguage, "zh-Hans");
    EXPECT_EQ(e.of(which).lastSampleCount, 2u);
    // The other engines are given qwen's wording too. This shows the service relays whatever
    // message the active engine throws instead of writing its own.
    e.of(which).failure = "Qwen3-ASR model is not loaded.";
    EXPECT_EQ(describe(failureOf(e.service.transcribe({0.1f}, "en"))), "Qwen3-ASR model is not loaded.");
  }
  // Each engine gets two calls, one answer and one failure, which gives 3 × 2 = 6. The call made
  // before any activation adds none.
  EXPECT_EQ(e.qwen->calls + e.cohere->calls + e.coreML->calls, 6);
}

// Each row gives the active engine before the call, which unload is called, the engines that must
// see exactly one unload, and the active engine afterwards. An unload aimed at an engine that is
// not active still reaches it, but leaves the active one in place.
TEST(ASRBenchmarkService, UnloadsCallTheirEngineAndClearOnlyTheirOwnActiveCase) {
  enum class Call { qwen, cohere, coreML, all };
  const struct {
    std::optional<ASREngine> active;
    Call call;
    std::vector<ASREngine> unloaded;
    std::optional<ASREngine> activeAfter;
  } cases[] = {
      {ASREngine::qwen, Call::qwen, {ASREngine::qwen}, std::nullopt},
      {ASREngine::qwen, Call::cohere, {ASREngine::cohere}, ASREngine::qwen},
      {ASREngine::cohere, Call::coreML, {ASREngine::qwenCoreML}, ASREngine::cohere},
      {ASREngine::qwenCoreML, Call::coreML, {ASREngine::qwenCoreML}, std::nullopt},
      {ASREngine::cohere, Call::all, {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML}, std::nullopt},
      {std::nullopt, Call::all, {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML}, std::nullopt},
  };
  // Fresh engines and a fresh service per row, so unload counts and notifications start from zero.
  for (const auto& c : cases) {
    ThreeEngines e;
    e.service.setActiveEngine(c.active);
    int notifications = 0;
    // Connected after setActiveEngine, so the initial activation is not counted. Only a change
    // made by the unload is counted.
    QObject::connect(&e.service, &ASRBenchmarkService::activeEngineChanged, [&] { ++notifications; });
    switch (c.call) {
      case Call::qwen: e.service.unloadQwen(); break;
      case Call::cohere: e.service.unloadCohere(); break;
      case Call::coreML: e.service.unloadQwenCoreML(); break;
      case Call::all: e.service.unloadAll(); break;
    }
    for (const ASREngine which : {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML}) {
      const bool expected = std::find(c.unloaded.begin(), c.unloaded.end(), which) != c.unloaded.end();
      EXPECT_EQ(e.of(which).unloads, expected ? 1 : 0);
    }
    EXPECT_EQ(e.service.activeEngine(), c.activeAfter);
    // One notification exactly when the unload cleared the active engine, and none otherwise. For
    // example, unloadAll with nothing active stays silent.
    EXPECT_EQ(notifications, c.active != c.activeAfter ? 1 : 0);
  }
}

// Activation waits for the engine's load to succeed. Its model label then becomes the service's
// active label.
TEST(ASRBenchmarkService, LoadEngineActivatesOnlyAfterASuccessfulLoad) {
  ThreeEngines e;
  test::await(e.service.loadEngine(ASREngine::cohere, kCohereModel));
  EXPECT_EQ(e.service.activeEngine(), ASREngine::cohere);
  EXPECT_EQ(e.service.activeModelLabel(), "2B FP16");

  // Every load unloads all first, so a failure leaves nothing active.
  e.qwen->loadFailure = "weights unreadable";
  EXPECT_EQ(describe(failureOf(e.service.loadEngine(ASREngine::qwen, kQwenModel))), "weights unreadable");
  EXPECT_FALSE(e.service.activeEngine());
  // Two cohere unloads: one from cohere's own successful load and one from the failed qwen load,
  // since every load first unloads all engines.
  EXPECT_EQ(e.cohere->unloads, 2);

  // An engine this build lacks fails before anything changes.
  ASRBenchmarkService qwenOnly{ASRBenchmarkService::Engines{{ASREngine::qwen, e.qwen}}};
  e.qwen->loadFailure.reset();
  test::await(qwenOnly.loadEngine(ASREngine::qwen, kQwenModel));
  // Taken after qwen's own load, so the failing cohere request can be shown to unload nothing at
  // all.
  const int unloads = e.qwen->unloads;
  EXPECT_EQ(describe(failureOf(qwenOnly.loadEngine(ASREngine::cohere, kCohereModel))),
            "Cohere Transcribe module is not available in this build.");
  EXPECT_EQ(qwenOnly.activeEngine(), ASREngine::qwen);
  EXPECT_EQ(e.qwen->unloads, unloads);
}

namespace {

// Holds the outcome of a load left running in the background: whether it ended, and its failure
// message, which stays empty on success.
struct Ended {
  bool done = false;
  QString error;
};

// Awaits the task and stores how it ended instead of letting the exception escape. Several loads
// can then be started without awaiting each. `out` is written when the task ends, so it must
// outlive the task; here it lives until waitUntil sees done.
QCoro::Task<> follow(QCoro::Task<> task, Ended& out) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    out.error = QString::fromUtf8(e.what());
  }
  out.done = true;
}

}  // namespace

// Several parts of the application answer one choice with a load; loads are one at a time,
// the same model is loaded once, and a newer choice or an unload overtakes a running load.
TEST(ASRBenchmarkService, LoadsAreOneAtATimeAndTheLastChoiceWins) {
  ThreeEngines e;
  // Shared by both beforeLoad hooks. While it is true, every qwen and cohere load sleeps in 5 ms
  // steps and stays in progress, so later requests arrive while a load is still running.
  bool hold = true;
  auto holding = [&]() -> QCoro::Task<> {
    while (hold) {
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
  };
  e.qwen->beforeLoad = holding;
  e.cohere->beforeLoad = holding;
  const QString otherQwen = QStringLiteral("mlx-community/Qwen3-ASR-1.7B-8bit");

  // The same model asked for while it loads: one load serves both.
  Ended first, second;
  follow(e.service.loadEngine(ASREngine::qwen, kQwenModel), first);
  // Both identical requests are made before the first load can finish, because hold is still true.
  follow(e.service.loadEngine(ASREngine::qwen, kQwenModel), second);
  hold = false;
  ASSERT_TRUE(test::waitUntil([&] { return first.done && second.done; }));
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(second.error, "");
  // The engine saw a single load for the two requests, and both followers ended without error.
  EXPECT_EQ(e.qwen->loads, QStringList{kQwenModel});
  EXPECT_EQ(e.service.activeEngine(), ASREngine::qwen);
  // Already active: nothing is loaded again.
  test::await(e.service.loadEngine(ASREngine::qwen, kQwenModel));
  EXPECT_EQ(e.qwen->loads.size(), 1);

  // Another model, then another engine, asked for while the first still loads: the first
  // ends, gives way, and only the last choice is active.
  hold = true;
  Ended older, newer;
  follow(e.service.loadEngine(ASREngine::qwen, otherQwen), older);
  follow(e.service.loadEngine(ASREngine::cohere, kCohereModel), newer);
  // While the qwen load is held, the cohere request has not reached its engine: loads run one at a
  // time.
  EXPECT_EQ(e.cohere->loads, QStringList()) << "a load began while another ran";
  hold = false;
  ASSERT_TRUE(test::waitUntil([&] { return older.done && newer.done; }));
  // The overtaken request fails with its model's label in the message, "1.7B 8-bit" for otherQwen.
  // The message is given only once its load has ended.
  EXPECT_EQ(older.error, "The load of 1.7B 8-bit was replaced by a newer choice.");
  EXPECT_EQ(newer.error, "");
  EXPECT_EQ(e.service.activeEngine(), ASREngine::cohere);
  // The model the overtaken request did load was unloaded again, so only cohere holds a model.
  EXPECT_FALSE(e.qwen->loadedModelID());
  EXPECT_EQ(e.cohere->loadedModelID(), kCohereModel);

  // An unload while a load runs (the built-in engine chosen) leaves nothing active.
  hold = true;
  Ended overtaken;
  follow(e.service.loadEngine(ASREngine::qwen, kQwenModel), overtaken);
  // An unloadAll during a running load counts as a newer choice, just as another loadEngine does.
  e.service.unloadAll();
  hold = false;
  ASSERT_TRUE(test::waitUntil([&] { return overtaken.done; }));
  EXPECT_TRUE(overtaken.error.endsWith("was replaced by a newer choice.")) << overtaken.error.toStdString();
  EXPECT_FALSE(e.service.activeEngine());
  EXPECT_FALSE(e.qwen->loadedModelID());
}

TEST(ASRBenchmarkService, PassesHintWordsAndOptionsToTheQwenEngineOnEveryAssignment) {
  // A real QwenASREngine with a default backend, so the test reads the hints and options that the
  // engine itself stores.
  auto qwen = std::make_shared<QwenASREngine>(QwenASRBackend{});
  ASRBenchmarkService service{ASRBenchmarkService::Engines{{ASREngine::qwen, qwen}}};
  int serviceNotifications = 0;
  QObject::connect(&service, &ASRBenchmarkService::promptHintWordsChanged, [&] { ++serviceNotifications; });
  // The second call brings the same words. The service emits no second notification, yet it still
  // hands the words to the engine, which was cleared in between.
  service.setPromptHintWords({"Parlwise", "ggml"});
  qwen->setContextHintWords({});
  service.setPromptHintWords({"Parlwise", "ggml"});
  EXPECT_EQ(serviceNotifications, 1);
  EXPECT_EQ(qwen->contextHintWords(), (QStringList{"Parlwise", "ggml"})) << "passed on although unchanged";

  LLMRefinementOptions options;
  options.convertToKeigo = true;
  // Options are handed to the engine, and std::nullopt clears them there too.
  service.setRefinementOptions(options);
  ASSERT_TRUE(qwen->refinementOptions());
  EXPECT_TRUE(qwen->refinementOptions()->convertToKeigo);
  service.setRefinementOptions(std::nullopt);
  EXPECT_FALSE(qwen->refinementOptions());
}

namespace {

// An engine whose downloads are scripted: progress reports, then success or a failure.
class DownloadingEngine : public ScriptedSpeechEngine, public SpeechModelStore {
 public:
  using ScriptedSpeechEngine::ScriptedSpeechEngine;
  // Records the ID and reports 0.25, then waits while holdDownload is set. After that it reports
  // 0.5 and throws downloadFailure if one is set. The cancellation token is ignored. The engine
  // never reports 1.0, so the final value after success comes from the service.
  QCoro::Task<> downloadModel(QString modelID, ParallelHubDownloader::ProgressHandler progress,
                              CancellationToken) override {
    downloads << modelID;
    progress(0.25, std::nullopt);
    while (holdDownload) {
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    progress(0.5, std::nullopt);
    if (downloadFailure) throw std::runtime_error(*downloadFailure);
  }
  // Presence is read from `present` only. Deletion only records the ID and touches no files.
  bool isModelDownloaded(const QString& modelID) const override { return present.contains(modelID); }
  void deleteModel(const QString& modelID) override { deleted << modelID; }

  QStringList downloads, deleted, present;
  std::optional<std::string> downloadFailure;
  bool holdDownload = false;
};

// A temporary home and a service holding only the downloading qwen engine. Analytics is written to
// a JSON Lines file in the data folder so download events can be counted. The cohere and Core ML
// engines are absent, which produces the refusals tested below.
struct Downloads : ::testing::Test {
  test::TemporaryHome home;
  std::shared_ptr<DownloadingEngine> qwen = std::make_shared<DownloadingEngine>(ASREngine::qwen);
  ASRBenchmarkService service{ASRBenchmarkService::Engines{{ASREngine::qwen, qwen}}};
  QString analyticsPath = home.dataHome() + "/analytics.jsonl";

  // AnalyticsClient::shared() is one instance for the whole process. So each test turns collection
  // on toward its own file and turns it off again in the destructor.
  Downloads() { AnalyticsClient::shared().configure(analyticsPath, true); }
  ~Downloads() override { AnalyticsClient::shared().setCollectionEnabled(false); }

  QList<QJsonObject> downloadEvents() {
    QList<QJsonObject> events;
    QFile f(analyticsPath);
    if (!f.open(QIODevice::ReadOnly)) return events;
    // One JSON object per line. A line that does not parse yields an empty object and is skipped.
    // The event name is accepted under either "name" or "event".
    for (const QByteArray& line : f.readAll().split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("name").toString() == "model_download" || o.value("event").toString() == "model_download")
        events << o;
    }
    return events;
  }
  // Dereferences without a check, so call it only after downloadModel has created the entry for
  // that ID.
  ModelDownloadTask& task(const QString& id) { return *service.downloadTask(id); }
  // True once the entry exists and has stopped downloading, whether it succeeded or failed.
  bool finished(const QString& id) {
    return test::waitUntil([&] { return service.downloadTask(id) && !service.downloadTask(id)->isDownloading(); });
  }
};

}  // namespace

TEST_F(Downloads, ACatalogModelDownloadsThroughItsEngineWithProgressAndOneEvent) {
  qwen->holdDownload = true;
  service.downloadModel(kQwenModel);
  ModelDownloadTask& t = task(kQwenModel);
  EXPECT_TRUE(t.isDownloading());
  EXPECT_EQ(t.totalBytes(), 400'000'000u);
  ASSERT_TRUE(test::waitUntil([&] { return t.progress() == 0.25; }));
  // Downloaded bytes follow progress times total: 0.25 × 400,000,000 = 100,000,000.
  EXPECT_EQ(t.downloadedBytes(), 100'000'000u);
  // A second request while it runs changes nothing.
  service.downloadModel(kQwenModel);
  EXPECT_EQ(qwen->downloads.size(), 1);
  qwen->holdDownload = false;
  ASSERT_TRUE(finished(kQwenModel));
  // The engine last reported 0.5, yet a success leaves the task at 1.0 with downloaded bytes equal
  // to the total.
  EXPECT_EQ(t.progress(), 1.0);
  EXPECT_EQ(t.downloadedBytes(), t.totalBytes());
  EXPECT_FALSE(t.error());
  const auto events = downloadEvents();
  // A single model_download event, even though a second request was made while the download ran.
  ASSERT_EQ(events.size(), 1);
  EXPECT_NE(QJsonDocument(events[0]).toJson().indexOf("\"~400MB\""), -1);
}

TEST_F(Downloads, AFailureIsRecordedAndTheNextAttemptStartsAfreshOnTheSameEntry) {
  qwen->downloadFailure = "Failed to download: hub unreachable";
  service.downloadModel(kQwenModel);
  ASSERT_TRUE(finished(kQwenModel));
  ModelDownloadTask* first = service.downloadTask(kQwenModel);
  EXPECT_EQ(first->error(), "Failed to download: hub unreachable");
  qwen->downloadFailure.reset();
  qwen->holdDownload = true;
  service.downloadModel(kQwenModel);
  // The retry reuses the same task object. Its error is cleared and it downloads again. Each
  // attempt writes its own event, hence two.
  EXPECT_EQ(service.downloadTask(kQwenModel), first);
  EXPECT_FALSE(first->error());
  EXPECT_TRUE(first->isDownloading());
  qwen->holdDownload = false;
  ASSERT_TRUE(finished(kQwenModel));
  EXPECT_EQ(downloadEvents().size(), 2);
}

// Three refusals: an identifier whose engine does not download from the hub, one in no catalog,
// and one whose engine this service lacks. Each still gets a task entry that ends at once holding
// the error.
TEST_F(Downloads, IdentifiersThatNoHubEngineServesAreRefusedWithoutATransfer) {
  const struct {
    QString id;
    QString error;
  } cases[] = {
      {"qwen3-asr-coreml-0.6b",
       "Online download not yet supported. Place model files in the app cache (qwen3-asr-parlwise/)."},
      {"someone/unknown-model", "Unknown speech model: someone/unknown-model"},
      {kCohereModel, "Cohere Transcribe module is not available in this build."},
  };
  for (const auto& c : cases) {
    service.downloadModel(c.id);
    ASSERT_TRUE(finished(c.id)) << c.id.toStdString();
    EXPECT_EQ(task(c.id).error(), c.error) << c.id.toStdString();
  }
  // None of these identifiers reached the qwen engine's download.
  EXPECT_TRUE(qwen->downloads.isEmpty());
  // Only the attempted transfer (the engine this build lacks) counts as a download event.
  EXPECT_EQ(downloadEvents().size(), 1);
}

// Presence and deletion are routed by catalog. A model whose engine is absent, or that sits in no
// catalog, reads as not downloaded, and deleting it does nothing and does not throw.
TEST_F(Downloads, PresenceAndDeletionGoToTheEngineOfTheCatalogThatHoldsTheModel) {
  qwen->present << kQwenModel;
  EXPECT_TRUE(service.isModelDownloaded(kQwenModel));
  EXPECT_FALSE(service.isModelDownloaded("mlx-community/Qwen3-ASR-1.7B-8bit"));
  EXPECT_FALSE(service.isModelDownloaded(kCohereModel)) << "its engine is not in this build";
  EXPECT_FALSE(service.isModelDownloaded("someone/unknown-model"));
  service.deleteModel(kQwenModel);
  EXPECT_NO_THROW(service.deleteModel("someone/unknown-model"));
  EXPECT_NO_THROW(service.deleteModel(kCohereModel));
  EXPECT_EQ(qwen->deleted, QStringList{kQwenModel});
}

// The real engine looks in the folder named by QWEN3_CACHE_DIR. A complete checkpoint stub in a
// folder named after the ID, with its slash written as an underscore, counts as downloaded. A lone
// config.json under models/ does not.
TEST(QwenModelPresence, CompleteWeightsInTheCacheFolderCount) {
  test::TemporaryHome home;
  const QString root = home.root() + "/qwen-cache";
  qputenv("QWEN3_CACHE_DIR", root.toUtf8());
  QwenASREngine engine{QwenASRBackend{}};
  ASSERT_TRUE(test::writeCheckpointStub(root + "/mlx-community_Qwen3-ASR-0.6B-4bit"));
  ASSERT_TRUE(test::writeFile(root + "/models/mlx-community/Qwen3-ASR-0.6B-8bit/config.json"));
  EXPECT_TRUE(engine.isModelDownloaded(kQwenModel));
  EXPECT_FALSE(engine.isModelDownloaded("mlx-community/Qwen3-ASR-0.6B-8bit"));
  qunsetenv("QWEN3_CACHE_DIR");
}
