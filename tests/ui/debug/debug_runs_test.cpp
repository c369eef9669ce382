// The Debug page's runs through its view-model against a tiny generated model: a benchmark end
// to end and on its failure path, the keigo check, a page left while its run goes on, and the
// user's texts kept out of the log.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "AnsweringModel.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "TestSupport.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "refinement/LLMService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "ui/debug/DebugPageModel.h"

using namespace parlwise;
using namespace parlwise::ui;
using test::await;

namespace {

// Catalog ID under which the tiny answering model is written and loaded; the tests compare result
// IDs and labels against it, and the reload test looks its repository and GGUF file name up in
// LlamaCppCatalog.
const QString kModel = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";

// Members are built in declaration order: home first, so settings and model files land in a
// temporary home; clock before llm, which is built on it; model last, because make() reads every
// other member. Destruction runs in reverse, so the page model goes before the services it refers
// to.
struct Page {
  test::TemporaryHome home;
  // A manual clock, so idle unloading happens only when a test advances it, as the reload test
  // does with kIdleUnloadDelay.
  ManualClock clock;
  SettingsManager settings;
  AppState state;
  LLMService llm{clock};
  ASRBenchmarkService asr;
  // The run state is shared with the page model and held here as well, so a run can be awaited and
  // read after the page model is reset, and replaced to stand for a fresh page.
  std::shared_ptr<DebugPageState> runs = std::make_shared<DebugPageState>();
  // Counts calls of the restart callback handed to the page model in make().
  int restarts = 0;
  // Must stay the last member: its initialiser calls make(), which uses every member above it.
  std::unique_ptr<DebugPageModel> model = make();

  // Builds a page model over this Page's services and its current runs pointer, so calling it
  // after runs is replaced gives a page bound to the new state; the empty braces fill one
  // DebugPageServices slot with nothing.
  std::unique_ptr<DebugPageModel> make() {
    return std::make_unique<DebugPageModel>(
        DebugPageServices{settings, llm, asr, state, [this] { ++restarts; }, {}, runs});
  }
  // The tiny model answers every prompt with `answer`, whose tokens must all differ.
  std::string loadAnsweringModel(const QString& answer) {
    // The answer is passed with a leading space; a non-empty return describes why the model could
    // not be written and is handed straight back to the caller.
    const QString problem = test::writeAnsweringModel(kModel, qUtf8Printable(" " + answer));
    if (!problem.isEmpty()) return problem.toStdString();
    // Success is judged afterwards by loadedModelID rather than by the awaited result.
    await(llm.loadModel(kModel, true));
    // An empty string means loaded, so callers assert equality with "".
    return llm.loadedModelID() == kModel ? "" : "not loaded";
  }
};

}  // namespace

TEST(DebugBenchmark, RunsTheTestInputThroughTheLoadedModelAndKeepsTheTextsOutOfTheLog) {
  Page page;
  // Run before any model is loaded: it must add no result.
  page.model->runBenchmark();
  EXPECT_TRUE(page.runs->benchmarkResults().isEmpty()) << "no model, no run";
  const QString answer = QString::fromUtf8("今日は晴れです。");
  ASSERT_EQ(page.loadAnsweringModel(answer), "");
  EXPECT_EQ(page.model->activeOptions(), "fillers");
  // Text that matches no preset turns the selection to Custom (-1); the count is in characters, 8
  // for these eight kana and kanji.
  page.model->setTestInput(QString::fromUtf8("えーと今日は晴れ"));
  EXPECT_EQ(page.model->selectedPreset(), -1);
  EXPECT_EQ(page.model->testInputCountText(), "8 chars");
  // The leading space, the ideographic comma and the trailing empty pieces leave two words, Qwen3
  // and Qwen3.5, as the result's hintWords confirm below.
  page.model->setHintWords(QString::fromUtf8(" Qwen3 、Qwen3.5,,"));
  EXPECT_EQ(page.model->hintWordCountText(), "2 words");

  // Capture starts here so only the lines of the real run are counted.
  test::LogCapture log;
  page.model->runBenchmark();
  // The run is asynchronous: isRunning is already true when runBenchmark returns.
  EXPECT_TRUE(page.model->isRunning());
  ASSERT_TRUE(test::waitUntil([&] { return !page.model->isRunning(); }));
  ASSERT_EQ(page.runs->benchmarkResults().size(), 1);
  const LLMBenchmarkResult& r = page.runs->benchmarkResults().front();
  EXPECT_EQ(r.modelID, kModel);
  EXPECT_EQ(r.modelLabel, modelLabel(kModel));
  EXPECT_EQ(r.optionsLabel, "fillers");
  EXPECT_EQ(r.hintWords, QStringList({"Qwen3", "Qwen3.5"}));
  EXPECT_EQ(r.inputLength, 8);
  EXPECT_EQ(r.output, answer);
  EXPECT_GT(r.promptTokens, 0);
  EXPECT_GT(r.generationTokens, 0);
  EXPECT_FALSE(r.stopReason.isEmpty());
  // After the run the LLM is marked inactive again and an idle unload is scheduled.
  EXPECT_FALSE(page.llm.userActive()) << "marked inactive again";
  EXPECT_TRUE(page.llm.hasIdleUnloadPending());

  // The model label, options and lengths are logged in clear, while hint words, input and output
  // appear only as <private>.
  EXPECT_EQ(log.count("[Benchmark] Model: " + r.modelLabel + ", Options: [fillers]"), 1);
  EXPECT_EQ(log.count("[Benchmark] HintWords: <private>"), 1);
  EXPECT_EQ(log.count("[Benchmark] Input (8 chars): '<private>'"), 1);
  EXPECT_EQ(log.count("[Benchmark] Output (8 chars): '<private>'"), 1);
  // Equal input and output lengths, 8 and 8, give a 0.0% reduction.
  EXPECT_EQ(log.count(QString::fromUtf8("[Benchmark] 8 → 8 chars (0.0% reduction)")), 1);
  // Guards that the raw input text never reaches the log.
  EXPECT_EQ(log.countStartingWith(QString::fromUtf8("[Benchmark] Input (8 chars): 'えーと")), 0);

  const QVariantMap row = page.model->benchmarkRows().front().toMap();
  EXPECT_EQ(row["options"].toString(), "Options: fillers");
  EXPECT_EQ(row["lengthChange"].toString(), QString::fromUtf8("8 → 8 chars (0.0% reduction)"));
  // Copying one result puts exactly benchmarkReport of it on the clipboard and logs the singular
  // "result".
  page.model->copyBenchmarkReport(0);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), benchmarkReport(r));
  EXPECT_EQ(log.countStartingWith("[Benchmark] Copied 1 result to pasteboard ("), 1);
  page.model->clearBenchmarkResults();
  EXPECT_TRUE(page.model->benchmarkRows().isEmpty());
  // With no results, copying all leaves an empty clipboard and still logs, with the plural
  // "results" and 0 chars.
  page.model->copyAllBenchmarkReports();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
  EXPECT_EQ(log.count("[Benchmark] Copied 0 results to pasteboard (0 chars)"), 1);
}

// The model was unloaded for idleness and its file is gone, with nothing on the hub to fetch:
// the reload fails and the run records the error with zero figures.
TEST(DebugBenchmark, AFailedReloadBecomesAnErrorRow) {
  Page page;
  ASSERT_EQ(page.loadAnsweringModel("Ok."), "");
  // Advancing the manual clock by the idle delay unloads the model; a null engine() confirms it.
  page.clock.advance(LLMService::kIdleUnloadDelay);
  ASSERT_FALSE(page.llm.engine());
  const auto entry = LlamaCppCatalog::modelInfo(kModel);
  // With the GGUF file removed, the next run has to fetch it again before it can load.
  ASSERT_TRUE(QFile::remove(LlamaCppCatalog::repositoryDirectory(entry->hfRepoID) + "/" + entry->ggufFilename));
  QTemporaryDir empty;
  test::LoopbackHttpServer hub;
  // The hub serves an empty folder for the model's repository, so the fetch finds nothing and the
  // reload fails.
  test::serveFolderAsHubRepository(hub, entry->hfRepoID, "main", empty.path());

  test::LogCapture log;
  page.model->runBenchmark();
  ASSERT_TRUE(test::waitUntil([&] { return !page.model->isRunning(); }));
  ASSERT_EQ(page.runs->benchmarkResults().size(), 1);
  const LLMBenchmarkResult& r = page.runs->benchmarkResults().front();
  // A failed run still yields one row: the message sits in output behind "Error: ", with zero
  // tokens, zero time and an empty stop reason.
  EXPECT_TRUE(r.output.startsWith("Error: ")) << r.output.toStdString();
  EXPECT_EQ(r.promptTokens, 0);
  EXPECT_EQ(r.processingTime, 0);
  EXPECT_EQ(r.stopReason, "");
  EXPECT_EQ(log.count("[Benchmark] Error: <private>"), 1);
  // The report still renders its Prefill row, filled with zeros.
  EXPECT_TRUE(benchmarkReport(r).contains("| Prefill  | 0 | 0.000 | 0.0 |"));
}

// Leaving the page drops only the page: the run finishes into the state it holds.
TEST(DebugBenchmark, ARunOutlivesThePageThatStartedIt) {
  Page page;
  ASSERT_EQ(page.loadAnsweringModel("Ok."), "");
  page.model->runBenchmark();
  // The shared state, not the page model, tracks the run.
  ASSERT_TRUE(page.runs->isRunning());
  // Destroying the page model does not cancel the run; it completes into runs.
  page.model.reset();
  ASSERT_TRUE(test::waitUntil([&] { return !page.runs->isRunning(); }));
  EXPECT_EQ(page.runs->benchmarkResults().size(), 1);
  // A new page starts afresh.
  page.runs = std::make_shared<DebugPageState>();
  page.model = page.make();
  EXPECT_TRUE(page.model->benchmarkRows().isEmpty());
  EXPECT_EQ(page.model->selectedPreset(), 0);
  EXPECT_EQ(page.model->testInput(), benchmarkPresets()[0].text);
}

// The tiny model's short answer fails the output check, so each sample comes back as it was
// sent: the run still goes through all three with keigo forced on.
TEST(DebugKeigo, VerifiesTheThreeSamplesAndCopiesTheReports) {
  Page page;
  // This short answer fails the output check, so each result's output is the sample's own text.
  ASSERT_EQ(page.loadAnsweringModel(QString::fromUtf8("承知致します。")), "");
  test::LogCapture log;
  page.model->runKeigoVerification();
  EXPECT_TRUE(page.model->isKeigoVerifying());
  // A second call while verifying is ignored; a duplicate run would show up in the size check
  // below.
  page.model->runKeigoVerification();  // the button is disabled meanwhile
  ASSERT_TRUE(test::waitUntil([&] { return !page.model->isKeigoVerifying(); }));
  const QList<KeigoVerificationResult>& results = page.runs->keigoResults();
  ASSERT_EQ(results.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].sampleLabel, keigoSamples()[i].label);
    EXPECT_EQ(results[i].output, keigoSamples()[i].text);
    EXPECT_FALSE(results[i].isError);
  }
  const PassRate rate = keigoPassRate(results);
  // keigoPassRate counts 11 checks over the three results; the page model's text must match
  // passRateText for the same figures.
  EXPECT_EQ(rate.total, 11);
  EXPECT_EQ(page.model->keigoPassRate()["text"].toString(), passRateText(rate.passed, 11, rate.percent()));
  EXPECT_EQ(log.count("[Keigo] In:  <private>"), 3);
  EXPECT_EQ(log.count("[Keigo] Out: <private>"), 3);
  // The first row carries four indicators.
  EXPECT_EQ(page.model->keigoRows()[0].toMap()["indicators"].toList().size(), 4);
  EXPECT_FALSE(page.llm.userActive());

  page.model->copyAllKeigoResults();
  const QString report = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(report.startsWith("# Business Style (Keigo) Verification Report\n\n- **Model**: " + modelLabel(kModel) +
                                " (`" + kModel + "`)"));
  EXPECT_TRUE(report.contains(QStringLiteral("- **Pass Rate**: %1 / 11 (%2%)\n- **Sample Count**: 3")
                                  .arg(rate.passed)
                                  .arg(rate.percent())));
  // Three separators for the three samples.
  EXPECT_EQ(report.count("\n\n---\n\n"), 3);
  EXPECT_EQ(log.countStartingWith("[Keigo] Copied 3 results to pasteboard ("), 1);
  page.model->clearKeigoResults();
  EXPECT_TRUE(page.model->keigoRows().isEmpty());
}

TEST(DebugSwitches, TogglesWriteTheirKeysAndOnboardingIsHandedOn) {
  Page page;
  // A stored string "yes" is not a Boolean, so the getter falls back to false.
  UserDefaultsStore::shared().set("showArchivedLLMModels", QStringLiteral("yes"));
  EXPECT_FALSE(page.model->showArchivedModels()) << "not a Boolean";
  EXPECT_FALSE(page.model->useSpeculativeDecoding());
  // The setters write their UserDefaultsStore keys, read back below with a false default.
  page.model->setShowArchivedModels(true);
  page.model->setUseSpeculativeDecoding(true);
  EXPECT_TRUE(UserDefaultsStore::shared().boolForKey("showArchivedLLMModels", false));
  EXPECT_TRUE(UserDefaultsStore::shared().boolForKey("useSpeculativeDecoding", false));
  EXPECT_TRUE(page.model->archivedModelsCaption().endsWith(" archived model(s) available for re-testing."));
  // restartOnboarding only calls the callback given in make(), counted in restarts.
  page.model->restartOnboarding();
  EXPECT_EQ(page.restarts, 1);

  // Presets and the editor stay in step; "Custom" keeps the text.
  page.model->setSelectedPreset(3);
  EXPECT_EQ(page.model->testInput(), benchmarkPresets()[3].text);
  // Editing the text away from the preset turns the selection to Custom (-1).
  page.model->setTestInput(benchmarkPresets()[3].text + "x");
  EXPECT_EQ(page.model->selectedPreset(), -1);
  // Matching another preset's text does not select that preset.
  page.model->setTestInput(benchmarkPresets()[1].text);
  EXPECT_EQ(page.model->selectedPreset(), -1) << "typing a preset's text keeps Custom";
  // Choosing Custom leaves the editor text as it was.
  page.model->setSelectedPreset(-1);
  EXPECT_EQ(page.model->testInput(), benchmarkPresets()[1].text);
}
