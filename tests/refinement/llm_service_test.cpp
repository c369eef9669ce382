// The language-model service: catalog questions, the model life of llama.cpp models (idle
// unload on a manual clock, deferral behind a running inference, background and synchronous
// reloads with their generations) and the refinement and chat paths over tiny real models.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "AnsweringModel.h"
#include "LogCapture.h"
#include "LoopbackHub.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "TaskOutcome.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/UserDefaultsStore.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppEngine.h"

using namespace parlwise;
using namespace std::chrono_literals;
using test::await;
using test::Outcome;
using test::track;

// The table pins migrateModelID: retired identifiers become the refiner, while empty, current
// catalog and unknown identifiers pass through unchanged. Prefix alone does not decide, as the
// 1.7B row shows, and only version v0.1 of the older refiner is migrated.
TEST(LLMServiceMigrateModelID, Table) {
  const QString refiner = QStringLiteral("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");
  const struct {
    QString stored;
    QString migrated;
  } cases[] = {
      {"", ""},
      {"apple-intelligence", "apple-intelligence"},
      // In the catalog, though it starts with the retired prefix "mlx-community/Qwen3-1".
      {"mlx-community/Qwen3-1.7B-4bit", "mlx-community/Qwen3-1.7B-4bit"},
      {"mlx-community/Qwen3-4B-4bit", refiner},
      {"mlx-community/Qwen3-4B-4bit-DWQ", refiner},
      {"mlx-community/Qwen3-0.6B-4bit", refiner},
      {"mlx-community/Qwen3-8B-4bit", refiner},
      {"mlx-community/sarashina2.2-3b", refiner},
      {"mlx-community/calm3-22b-chat", refiner},
      {"parlwise/refiner-1.7b-v0.1", refiner},
      {"parlwise/refiner-1.7b-v0.2", "parlwise/refiner-1.7b-v0.2"},
      {"mlx-community/Qwen3-4B-Instruct-2507-4bit", "mlx-community/Qwen3-4B-Instruct-2507-4bit"},
      {"someone/unknown-model", "someone/unknown-model"},
  };
  for (const auto& c : cases) EXPECT_EQ(LLMService::migrateModelID(c.stored), c.migrated) << c.stored.toStdString();
}

// parseSizeString uses decimal units, so "2.3 GB" gives 2.3 × 10^9 = 2,300,000,000. It ignores
// leading blanks and a tilde, and it accepts lowercase units and a missing space. It returns 0 for
// empty text, a binary unit such as GiB, a unit with no number, or a malformed number.
TEST(ParseSizeString, Table) {
  const struct {
    QString text;
    uint64_t bytes;
  } cases[] = {
      {"2.3 GB", 2'300'000'000},      {"12.7 GB", 12'700'000'000}, {"4 GB", 4'000'000'000},
      {" \t~1 gb ", 1'000'000'000},   {"512 kb", 512'000},         {"~400MB", 400'000'000},
      {"1 TB", 1'000'000'000'000},    {"", 0},                     {"2 GiB", 0},
      {"GB", 0},                      {"1.2.3 GB", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSizeString(c.text), c.bytes) << c.text.toStdString();
}

namespace {

// The default identifier for modelPath and writeAnswering, so most tests load the same tiny
// answering model from its catalog location.
const QString kModel = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";

// Exposes the identifier for the routing cases that no load can reach here.
class PresetLLMService : public LLMService {
 public:
  using LLMService::LLMService;
  using LLMService::setLoadedModelID;
};

// The service shares the manual clock, so idle unloads fire only when a test calls clock_.advance.
// The members are built in declaration order, which lets analytics_ and service_ take references
// to the members declared above them.
class LLMServiceTest : public ::testing::Test {
 protected:
  // Analytics is configured to write JSON lines under the temporary home, and events() reads that
  // file back to check what was reported.
  void SetUp() override { analyticsClient_.configure(home_.root() + "/analytics.jsonl", true); }

  // The catalog row is dereferenced directly, so the identifier must be a catalog entry; the path
  // is the repository directory joined with the GGUF file name.
  static QString modelPath(const QString& id = kModel) {
    const auto row = LlamaCppCatalog::modelInfo(id);
    return LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + "/" + row->ggufFilename;
  }

  // Any non-empty result from writeAnsweringModel is treated as the failure message. A failed
  // ASSERT inside this void helper returns only from the helper.
  static void writeAnswering(const char* answer) { ASSERT_EQ(test::writeAnsweringModel(kModel, answer), ""); }

  // The parameters of every event of that name, in order.
  QList<QVariantMap> events(const QString& name) const {
    QList<QVariantMap> out;
    QFile f(home_.root() + "/analytics.jsonl");
    // A missing file means nothing was reported yet, so the result is an empty list.
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
      // Lines that are not JSON objects, such as the empty piece after the final newline, parse to
      // an empty object whose event never matches.
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("event").toString() == name) out.append(o.value("parameters").toObject().toVariantMap());
    }
    return out;
  }

  // Advancing by exactly kIdleUnloadDelay fires the idle unload. This leaves the state the reload
  // tests start from: no engine, but the identifier is still remembered.
  void loadAndIdleUnload() {
    await(service_.loadModel(kModel, true));
    clock_.advance(LLMService::kIdleUnloadDelay);
    ASSERT_FALSE(service_.llamaCppEngine());
    ASSERT_EQ(service_.loadedModelID(), kModel);
  }

  test::TemporaryHome home_;
  ManualClock clock_;
  UserDefaultsStore store_{home_.configHome() + "/defaults.json"};
  AnalyticsClient analyticsClient_;
  AnalyticsService analytics_{analyticsClient_, store_, clock_};
  PresetLLMService service_{clock_, &analytics_};
};

}  // namespace

// With no identifier there is no engine kind and nothing is available, yet the provider name still
// reads "MLX LLM". Only a llamacpp/ identifier arms the idle unload.
TEST_F(LLMServiceTest, RoutingByIdentifier) {
  const struct {
    std::optional<QString> id;
    std::optional<LLMEngineKind> kind;
    QString providerName;
    bool armsIdleUnload;
  } cases[] = {
      {std::nullopt, std::nullopt, "MLX LLM", false},
      {"llamacpp/anything", LLMEngineKind::llamaCpp, "llama.cpp", true},
      {"apple-intelligence", LLMEngineKind::mlx, "MLX LLM", false},
      {"mlx-community/Qwen3-1.7B-4bit", LLMEngineKind::mlx, "MLX LLM", false},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    const std::string label = c.id.value_or("none").toStdString();
    // This sets the identifier without loading anything, which only PresetLLMService exposes.
    service_.setLoadedModelID(c.id);
    EXPECT_EQ(service_.activeEngineKind(), c.kind) << label;
    EXPECT_EQ(service_.providerName(), c.providerName) << label;
    EXPECT_EQ(service_.isAvailable(), c.id.has_value()) << label;
    // Schedule and cancel are called for all four cases, but each is logged once (checked below),
    // so both log only when the llama.cpp timer is really armed.
    service_.scheduleIdleUnload();
    EXPECT_EQ(service_.hasIdleUnloadPending(), c.armsIdleUnload) << label;
    service_.cancelIdleUnload("test");
  }
  EXPECT_EQ(log.count("[LLM-IDLE] Scheduled in 60.0s"), 1);
  EXPECT_EQ(log.count("[LLM-IDLE] Cancelled (test)"), 1);
}

// A path-like identifier is rejected as not an identifier, and an unknown llamacpp/ identifier
// fails the catalog lookup. In both cases the thrown text equals error(), and the log hides the
// reason as <private>.
TEST_F(LLMServiceTest, FailedLoadsLeaveNoModelAndAReadableError) {
  const struct {
    QString id;
    QString error;
    QString logLine;
  } cases[] = {
      {"../../outside/model", "Not a model identifier: ../../outside/model",
       "Failed to load model ../../outside/model: <private>"},
      {"llamacpp/Nope", "Unknown llama.cpp model: llamacpp/Nope",
       "Failed to load llama.cpp model llamacpp/Nope: <private>"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    // The catch keeps the loop going; FAIL is reached only if a bad identifier loaded.
    try {
      await(service_.loadModel(c.id, true));
      FAIL() << "loaded " << c.id.toStdString();
    } catch (const std::exception& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.error);
    }
    EXPECT_FALSE(service_.loadedModelID());
    EXPECT_FALSE(service_.isLoading());
    EXPECT_EQ(service_.error(), c.error);
    EXPECT_EQ(log.count(c.logLine), 1);
  }
}

// The two steps of 59s and 1s show that the unload fires exactly when the delay is reached. It
// drops the engine and resets memoryAfterLoad to 0, but keeps the identifier, so isAvailable stays
// true.
TEST_F(LLMServiceTest, IdleLlamaCppModelIsUnloadedAfterSixtySecondsAndKeepsItsIdentifier) {
  writeAnswering(" Hello world");
  test::LogCapture log;
  await(service_.loadModel(kModel, true));
  EXPECT_EQ(service_.loadedModelID(), kModel);
  ASSERT_TRUE(service_.llamaCppEngine());
  EXPECT_FALSE(service_.isLoading());
  EXPECT_GT(service_.memoryAfterLoad(), 0);
  EXPECT_EQ(log.count("LlamaCpp model loaded: " + kModel), 1);
  EXPECT_TRUE(service_.hasIdleUnloadPending());

  clock_.advance(59s);
  EXPECT_TRUE(service_.llamaCppEngine());
  clock_.advance(1s);
  EXPECT_FALSE(service_.llamaCppEngine());
  EXPECT_FALSE(service_.hasIdleUnloadPending());
  EXPECT_EQ(service_.loadedModelID(), kModel);
  EXPECT_TRUE(service_.isAvailable());
  EXPECT_EQ(service_.memoryAfterLoad(), 0);
  EXPECT_EQ(log.countStartingWith("[LLM-IDLE] Unload done: " + kModel + " in 0.0ms, mem "), 1);
}

// In each of three ways an engine can be taken away mid-inference, the running refinement must
// finish on the old engine and still be reported.
TEST_F(LLMServiceTest, UnloadsWaitForTheRunningInference) {
  writeAnswering(" Hello world");
  enum class Unload { idle, manual, replacedByLoad };
  for (const Unload kind : {Unload::idle, Unload::manual, Unload::replacedByLoad}) {
    SCOPED_TRACE(int(kind));
    await(service_.loadModel(kModel, true));
    // Captured to check whether the installed engine changed and to test the old engine after the
    // deferred unload.
    const auto engine = service_.llamaCppEngine();
    const LLMServiceMetrics before = service_.metrics();
    test::LogCapture log;
    Outcome<QString> refined;
    // track starts the refinement and fills refined when it ends. The inference runs
    // asynchronously, so it is still pending here.
    auto task = track(service_.refineText("hello world", {}, "en", {}), refined);
    ASSERT_FALSE(refined.done);
    switch (kind) {
      case Unload::idle:
        service_.scheduleIdleUnload();  // the refinement disarmed it
        clock_.advance(LLMService::kIdleUnloadDelay);
        // An idle unload only defers and keeps the identifier, while a manual unload clears the
        // identifier at once and defers just the engine cleanup.
        EXPECT_EQ(log.count("[LLM-IDLE] Unload deferred until active inference finishes: " + kModel), 1);
        EXPECT_EQ(service_.loadedModelID(), kModel);
        break;
      case Unload::manual:
        service_.unloadModel(true);
        EXPECT_EQ(log.count("[LLM] llama.cpp unload deferred; state cleanup waits for active inference"), 1);
        EXPECT_FALSE(service_.loadedModelID());
        break;
      case Unload::replacedByLoad:
        // A new load installs a new engine immediately while the old one is still running.
        await(service_.loadModel(kModel, true));
        EXPECT_NE(service_.llamaCppEngine(), engine);
        break;
    }
    // For idle and manual unloads the old engine stays installed until its inference ends.
    if (kind != Unload::replacedByLoad) {
      EXPECT_EQ(service_.llamaCppEngine(), engine);
    }

    ASSERT_TRUE(test::waitUntil([&] { return refined.done; }));
    EXPECT_EQ(refined.value, QString("Hello world"));
    // The finished inference belongs to an engine that is no longer current. Its metrics and idle
    // re-arm are skipped, which is why metrics() still equals the snapshot taken before.
    EXPECT_EQ(log.count("[LLM] Skipped stale llama.cpp metrics/idle update"), 1);
    EXPECT_EQ(service_.metrics(), before);
    EXPECT_FALSE(engine->isAvailable());
    switch (kind) {
      case Unload::idle:
        EXPECT_FALSE(service_.llamaCppEngine());
        EXPECT_EQ(log.countStartingWith("[LLM-IDLE] Unload done: " + kModel), 1);
        break;
      case Unload::manual:
        EXPECT_FALSE(service_.llamaCppEngine());
        break;
      case Unload::replacedByLoad:
        EXPECT_TRUE(service_.llamaCppEngine()->isAvailable());
        EXPECT_EQ(log.count("[LLM] llama.cpp unload completed for stale engine (manual deferred unload)"), 1);
        break;
    }
    // Reported all the same.
    ASSERT_FALSE(events("llm_refinement_completed").isEmpty());
    EXPECT_EQ(events("llm_refinement_completed").back().value("model_id"), kModel);
    // Each iteration ends without a model, so the next one starts from a fresh load.
    service_.unloadModel(true);
  }
}

TEST_F(LLMServiceTest, RecordingStartReloadsOnceInTheBackground) {
  writeAnswering(" Hello world");
  loadAndIdleUnload();
  test::LogCapture log;
  // The second call starts no second reload, since the log shows one start.
  service_.markUserActive();
  service_.markUserActive();
  EXPECT_EQ(log.count("[LLM-IDLE] BG reload starting: " + kModel), 1);
  EXPECT_TRUE(service_.hasBackgroundReloadInFlight());
  // The reload is tagged with the current generation, which is what lets a later unload mark its
  // result as stale.
  EXPECT_EQ(service_.inFlightReloadGeneration(), service_.reloadGeneration());

  ASSERT_TRUE(test::waitUntil([&] { return !service_.hasBackgroundReloadInFlight(); }));
  EXPECT_TRUE(service_.llamaCppEngine());
  EXPECT_EQ(service_.loadedModelID(), kModel);
  EXPECT_FALSE(service_.isLoading());
  EXPECT_EQ(log.countStartingWith("[LLM-IDLE] BG reload done in "), 1);
  // While the user is active, the reload's completion does not arm the idle timer.
  EXPECT_EQ(log.count("[LLM-IDLE] Schedule skipped (user active)"), 1);
  EXPECT_FALSE(service_.hasIdleUnloadPending());

  // A repeated inactive mark is logged once, and only then is the idle unload armed.
  service_.markUserInactive();
  service_.markUserInactive();
  EXPECT_EQ(log.count("[LLM-IDLE] User inactive"), 1);
  EXPECT_TRUE(service_.hasIdleUnloadPending());
}

// A refinement that starts while the recording's reload runs waits for it, and fails with
// the reload when an unload invalidates it.
TEST_F(LLMServiceTest, RefinementAwaitsTheBackgroundReloadInFlight) {
  writeAnswering(" Hello world");
  for (const bool invalidated : {false, true}) {
    SCOPED_TRACE(invalidated);
    // Every iteration starts from an idle-unloaded model, whatever the previous iteration left
    // behind.
    loadAndIdleUnload();
    test::LogCapture log;
    service_.markUserActive();
    Outcome<QString> refined;
    auto task = track(service_.refineText("hello world", {}, "en", {}), refined);
    // The refinement joins the running reload instead of starting a synchronous one; the success
    // branch checks that no synchronous reload happened.
    EXPECT_EQ(log.count("[LLM-IDLE] Awaiting in-flight background reload"), 1);
    if (invalidated) service_.unloadModel(true);
    ASSERT_TRUE(test::waitUntil([&] { return refined.done; }));
    if (invalidated) {
      EXPECT_EQ(refined.error, "The operation was cancelled.");
      EXPECT_FALSE(service_.llamaCppEngine());
    } else {
      EXPECT_EQ(refined.value, QString("Hello world"));
      EXPECT_EQ(log.count("[LLM-IDLE] Synchronous reload triggered: " + kModel), 0);
    }
    EXPECT_FALSE(service_.hasBackgroundReloadInFlight());
    // Clears the active mark so the next iteration's markUserActive starts a new reload.
    service_.markUserInactive();
  }
}

// A reload caught in its download by an unload: the late engine is dropped, not installed.
TEST_F(LLMServiceTest, UnloadDuringABackgroundReloadMakesItsSuccessStale) {
  writeAnswering(" Hello world");
  loadAndIdleUnload();
  QTemporaryDir repo;
  const auto row = LlamaCppCatalog::modelInfo(kModel);
  // Moving the file away forces the reload to download it from the loopback hub first, which gives
  // the unload a window while isLoading is true.
  ASSERT_TRUE(QFile::rename(modelPath(), repo.filePath(row->ggufFilename)));
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, row->hfRepoID, "main", repo.path());

  test::LogCapture log;
  service_.markUserActive();
  ASSERT_TRUE(test::waitUntil([&] { return service_.isLoading(); }));
  service_.unloadModel(true);
  EXPECT_EQ(log.count("[LLM-IDLE] BG reload invalidated (manual unload)"), 1);
  EXPECT_FALSE(service_.hasBackgroundReloadInFlight());

  // The download still finishes, but the engine it yields is dropped rather than installed.
  ASSERT_TRUE(test::waitUntil([&] { return log.count("[LLM-IDLE] Ignored stale BG reload result: " + kModel) == 1; }));
  EXPECT_TRUE(QFileInfo::exists(modelPath()));  // the download itself went through
  EXPECT_FALSE(service_.llamaCppEngine());
  EXPECT_FALSE(service_.loadedModelID());
  EXPECT_FALSE(service_.error());
  EXPECT_FALSE(service_.isLoading());  // nothing newer is loading
  EXPECT_EQ(log.countStartingWith("[LLM-IDLE] BG reload done"), 0);
}

// With no background reload running, a refinement after an idle unload reloads synchronously and
// re-arms the timer when it finishes.
TEST_F(LLMServiceTest, RefinementAfterIdleUnloadReloadsFirstAndReportsItsRun) {
  writeAnswering(" Hello world.");
  loadAndIdleUnload();
  test::LogCapture log;
  EXPECT_EQ(await(service_.refineText("hello world", {}, "en", {})), "Hello world.");
  EXPECT_EQ(log.count("[LLM-IDLE] Synchronous reload triggered: " + kModel), 1);
  EXPECT_EQ(log.countStartingWith("[LLM-IDLE] Reload done in "), 1);
  EXPECT_TRUE(service_.llamaCppEngine());
  EXPECT_TRUE(service_.hasIdleUnloadPending());  // re-armed by the current result

  const LLMServiceMetrics& m = service_.metrics();
  const LlamaCppRunMetrics& engine = service_.llamaCppEngine()->metrics();
  EXPECT_EQ(m.lastGenerationTokens, engine.lastGenerationTokens);
  EXPECT_GT(m.lastGenerationTokens, 0);
  EXPECT_EQ(m.lastTokenCount(), engine.lastGenerationTokens);
  EXPECT_EQ(m.lastPromptTokens, engine.lastPromptTokens);
  EXPECT_EQ(m.lastStopReason, "eos");
  // Engine phases are in milliseconds and service times are in seconds, so 250 ms of first-token
  // phase reads as 0.25.
  EXPECT_DOUBLE_EQ(m.lastPromptTime(), engine.lastPhaseFirstTokenMs / 1000);
  EXPECT_DOUBLE_EQ(m.lastGenerateTime(), engine.lastPhaseStreamLoopMs / 1000);
  EXPECT_EQ(log.countStartingWith("[llama.cpp] Phase: firstToken="), 1);

  const auto completed = events("llm_refinement_completed");
  ASSERT_EQ(completed.size(), 1);
  EXPECT_EQ(completed[0].value("backend"), "llamacpp");
  EXPECT_EQ(completed[0].value("model_id"), kModel);
  // The model answers " Hello world." and the result is trimmed, so output_chars is 12: five
  // letters, a space, five letters and the full stop.
  EXPECT_EQ(completed[0].value("output_chars").toLongLong(), 12);
  EXPECT_EQ(completed[0].value("output_tokens").toLongLong(), engine.lastGenerationTokens);
  EXPECT_EQ(completed[0].value("validator_outcome"), "valid");
  // Default options report no refinement_option_used events.
  EXPECT_TRUE(events("refinement_option_used").isEmpty());
}

// An answer equal to the input is returned as is but classed as "fallback". Each path names its
// own backend, and the streaming path comes first.
TEST_F(LLMServiceTest, AnAnswerEqualToTheInputIsReportedAsFallback) {
  writeAnswering(" hello world");
  await(service_.loadModel(kModel, true));
  QString streamed;
  EXPECT_EQ(await(service_.refineTextStreaming("hello world", {}, "en", {}, [&](const QString& p) { streamed += p; })),
            "hello world");
  EXPECT_EQ(streamed.trimmed(), "hello world");
  EXPECT_EQ(await(service_.refineText("hello world", {}, "en", {})), "hello world");
  const auto completed = events("llm_refinement_completed");
  ASSERT_EQ(completed.size(), 2);
  EXPECT_EQ(completed[0].value("backend"), "llamacpp_streaming");
  EXPECT_EQ(completed[1].value("backend"), "llamacpp");
  for (const auto& e : completed) EXPECT_EQ(e.value("validator_outcome"), "fallback");
}

// One event is reported per enabled option in a fixed order. The translate option carries its
// target language, and appContext produces no event here.
TEST_F(LLMServiceTest, EveryOptionInUseIsReportedInOrder) {
  writeAnswering(" Hello world");
  await(service_.loadModel(kModel, true));
  LLMRefinementOptions options;
  options.convertToKeigo = true;
  options.removeFillers = true;
  options.compressText = true;
  options.translateToLanguage = "en";
  options.customPrompt = "Be brief.";
  options.styleContext = "Short sentences.";
  options.appContext = AppStyleContext::formalEmail;
  await(service_.refineText("hello world", {}, "ja", options));
  QStringList reported;
  for (const auto& e : events("refinement_option_used")) reported << e.value("option").toString();
  EXPECT_EQ(reported,
            (QStringList{"keigo", "filler_remove", "compress", "translate_en", "custom_prompt", "style_context"}));
}

// With nothing loaded, refinement returns the input, streaming delivers it as a single partial,
// chat gives nullopt, and nothing is reported.
TEST_F(LLMServiceTest, WithoutAModelTextComesBackUnchangedAndChatHasNoAnswer) {
  EXPECT_EQ(await(service_.refineText("hello world", {}, "en", {})), "hello world");
  QStringList partials;
  EXPECT_EQ(await(service_.refineTextStreaming("hello world", {}, "en", {},
                                               [&](const QString& p) { partials << p; })),
            "hello world");
  EXPECT_EQ(partials, QStringList{"hello world"});
  EXPECT_FALSE(await(service_.chat("s", "u", 500)));
  EXPECT_TRUE(events("llm_refinement_completed").isEmpty());
}

TEST_F(LLMServiceTest, ChatRunsOnTheLlamaCppModelAndReArmsTheIdleUnload) {
  writeAnswering(" Hello world");
  await(service_.loadModel(kModel, true));
  service_.cancelIdleUnload("test");
  // The call goes through the TextRefinementProvider base, which LLMService implements.
  TextRefinementProvider& provider = service_;
  EXPECT_EQ(await(provider.chat("s", "u", 500)), QString("Hello world"));
  EXPECT_TRUE(service_.hasIdleUnloadPending());

  // Unloaded while it runs: the answer still comes, the timer stays off.
  test::LogCapture log;
  Outcome<std::optional<QString>> late;
  auto task = track(service_.chat("s", "u", 500), late);
  // Unloading mid-chat still delivers the answer but skips its side effects, so the cancelled
  // timer is not re-armed.
  service_.unloadModel(true);
  ASSERT_TRUE(test::waitUntil([&] { return late.done; }));
  EXPECT_EQ(late.value, std::optional<QString>("Hello world"));
  EXPECT_EQ(log.count("[LLM] Skipped stale llama.cpp chat completion side effects"), 1);
  EXPECT_FALSE(service_.hasIdleUnloadPending());
  EXPECT_TRUE(events("llm_refinement_completed").isEmpty());
}

TEST_F(LLMServiceTest, AFailedReloadFailsTheRefinementAndGivesNoChatAnswer) {
  for (const bool viaChat : {true, false}) {
    SCOPED_TRACE(viaChat);
    // Rewritten on each pass because the previous pass left a broken file.
    writeAnswering(" Hello world");
    loadAndIdleUnload();
    {
      // Overwriting the file with bytes that are not a model makes the next reload fail after the
      // idle unload.
      QFile broken(modelPath());
      ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
      broken.write("not a model");
    }
    test::LogCapture log;
    if (viaChat) {
      // The chat path returns nullopt instead of throwing and logs its own line on top of the
      // reload failure. Either failure clears the identifier and sets error().
      EXPECT_FALSE(await(service_.chat("s", "u", 500)));
      EXPECT_EQ(log.count("[LLM-IDLE] Chat reload failed: <private>"), 1);
    } else {
      EXPECT_ANY_THROW(await(service_.refineText("hello world", {}, "en", {})));
    }
    EXPECT_EQ(log.count("[LLM-IDLE] Reload failed: <private>"), 1);
    EXPECT_TRUE(service_.error());
    EXPECT_FALSE(service_.loadedModelID());
  }
  EXPECT_TRUE(events("llm_refinement_completed").isEmpty());
}
