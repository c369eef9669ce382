// The memory coordinator: one load at a time and the question before memory runs short.
#include <gtest/gtest.h>

#include "ModelSwitchRig.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

// Physical memory 64 GB, so the threshold is 48 GB.
constexpr uint64_t threshold = 48'000'000'000;
// This model counts as 4,000,000,000 bytes. With qwen loaded, threshold − 4 GB active plus 4 GB
// lands exactly on the threshold and asks nothing, while one byte more asks.
const QString mlxLLM = QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit");  // "4 GB"
// After a load, the coordinator names this model by its catalog label "1.7B bf16", not by the
// label the engine had before.
const QString qwenModel = QStringLiteral("mlx-community/Qwen3-ASR-1.7B-bf16");        // "~5 GB"
const QString cohereModel = QStringLiteral("orvelund/cohere-transcribe-03-2026-mlx-fp16");

// The rig is a protected base, so each test gets a fresh home, clock and coordinator and reaches
// llm, asr, coordinator and activeMemory directly.
class Coordinator : public testing::Test, protected ModelSwitchRig {
 protected:
  // An ASSERT failure here returns only from the helper, so callers check the outcome themselves
  // afterwards.
  void answer(bool yes) {
    const auto question = coordinator.memoryConfirmation();
    ASSERT_TRUE(question);
    yes ? question->onConfirm() : question->onCancel();
  }
};

}  // namespace

// The cases show a question only when a speech model is loaded, the language model has a catalog
// size, and active memory plus that size exceeds the threshold; a model outside the catalog and
// the system model never ask.
TEST_F(Coordinator, AsksOnlyWhenAnotherModelWouldPushMemoryPastTheThreshold) {
  const struct {
    const char* name;
    std::optional<ASREngine> speechLoaded;
    uint64_t active;
    QString model;
    bool asks;
  } cases[] = {
      {"exactly at the threshold", ASREngine::qwen, threshold - 4'000'000'000, mlxLLM, false},
      {"one byte over", ASREngine::qwen, threshold - 4'000'000'000 + 1, mlxLLM, true},
      {"no speech model loaded", std::nullopt, threshold, mlxLLM, false},
      {"model in no catalog", ASREngine::cohere, threshold, "someone/other", false},
      {"system model", ASREngine::cohere, threshold, "apple-intelligence", false},
  };
  for (const auto& c : cases) {
    if (c.speechLoaded) loadSpeechEngine(*c.speechLoaded, "1.7B 8-bit");
    activeMemory = c.active;
    Outcome outcome;
    // The load runs synchronously up to its question. With zero load time, it finishes as soon as
    // it is answered, which is why done is checked right after.
    auto running = record(coordinator.loadLLM(c.model), outcome);
    EXPECT_EQ(coordinator.memoryConfirmation() != nullptr, c.asks) << c.name;
    if (c.asks) answer(true);
    EXPECT_TRUE(outcome.done) << c.name;
    EXPECT_EQ(llm.loadedModelID(), c.model) << c.name;
    // Speech engines are unloaded between cases. The language model is not, because each scripted
    // load unloads it first.
    asr.unloadAll();
  }
}

// The question names the label of the loaded speech engine. Yes unloads that engine and loads the
// language model. No ends the load with "Model loading cancelled.", keeps the engine and never
// starts a language-model load.
TEST_F(Coordinator, TheAnswerDecidesWhetherTheOtherModelGoes) {
  // A yes frees the model the question named, the Core ML one included.
  const std::pair<ASREngine, bool> cases[] = {
      {ASREngine::cohere, true}, {ASREngine::cohere, false}, {ASREngine::qwenCoreML, true}};
  for (const auto& [engine, yes] : cases) {
    loadSpeechEngine(engine, "2B FP16");
    // The list is cleared each round, so the check after a no sees only this round's loads.
    llm.loads.clear();
    activeMemory = threshold;
    Outcome outcome;
    auto running = record(coordinator.loadLLM(mlxLLM), outcome);
    const auto question = coordinator.memoryConfirmation();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->message, "Not enough memory to load this model. Unload \"2B FP16\" to free memory?");
    EXPECT_TRUE(coordinator.isLoadingAny());

    answer(yes);
    ASSERT_TRUE(outcome.done);
    EXPECT_FALSE(coordinator.memoryConfirmation());
    EXPECT_FALSE(coordinator.isLoadingAny());
    if (yes) {
      EXPECT_FALSE(outcome.error);
      EXPECT_FALSE(asr.activeEngine());
      EXPECT_EQ(llm.loadedModelID(), mlxLLM);
    } else {
      EXPECT_EQ(outcome.errorText(), "Model loading cancelled.");
      EXPECT_EQ(asr.activeEngine(), engine);
      EXPECT_TRUE(llm.loads.empty());
    }
  }
}

// Here the direction is reversed: a speech load with a language model loaded asks about that model
// by its short name. Yes unloads it, and qwen replaces cohere as the active engine.
TEST_F(Coordinator, ASpeechLoadAsksAboutTheLanguageModelAndReplacesTheSpeechEngine) {
  llm.pretendLoaded(mlxLLM);
  loadSpeechEngine(ASREngine::cohere, "2B FP16");
  activeMemory = threshold;
  Outcome outcome;
  auto running = record(coordinator.loadQwenASR(qwenModel), outcome);
  ASSERT_TRUE(coordinator.memoryConfirmation());
  EXPECT_EQ(coordinator.memoryConfirmation()->message,
            "Not enough memory to load this model. Unload \"Qwen3-4B-2507\" to free memory?");
  answer(true);
  ASSERT_TRUE(outcome.done);
  EXPECT_FALSE(llm.loadedModelID());
  EXPECT_EQ(asr.activeEngine(), ASREngine::qwen);
  EXPECT_EQ(asr.activeModelLabel(), "1.7B bf16") << "the catalog label of the loaded model";
}

// The second load is refused at once, without advancing the clock, in both phases: while the first
// waits for its answer and while its 1 s load runs. The pending question stays the same object.
TEST_F(Coordinator, ASecondLoadIsRefusedWhileOneRuns) {
  // The first waits for its answer, then for its load.
  loadSpeechEngine(ASREngine::qwen, "1.7B 8-bit");
  activeMemory = threshold;
  llm.loadTime = 1s;
  Outcome first;
  auto running = record(coordinator.loadLLM(mlxLLM), first);
  const auto question = coordinator.memoryConfirmation();
  ASSERT_TRUE(question);

  for (int phase = 0; phase < 2; ++phase) {
    Outcome second;
    auto refused = record(coordinator.loadCohereASR(cohereModel), second);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.errorText(), "Another model is currently loading. Please wait.");
    EXPECT_TRUE(coordinator.isLoadingAny());
    if (phase == 0) {
      EXPECT_EQ(coordinator.memoryConfirmation(), question);
      answer(true);
    }
  }
  // Advancing the manual clock by the load time wakes the scripted sleep, and only then does the
  // first load finish.
  clock.advance(1s);
  ASSERT_TRUE(first.done);
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(coordinator.isLoadingAny());
}

// A question nobody sees must not hold every later load: it is declined at once, or when
// the window that showed it goes away.
TEST_F(Coordinator, AQuestionNothingShowsIsDeclinedAndLaterLoadsAreAdmitted) {
  // Returning false tells the coordinator that the question could not be shown.
  struct Refusing : MemoryQuestionPresenter {
    bool presentMemoryQuestion(std::shared_ptr<const MemoryConfirmation>) override { return false; }
  } refusing;
  const struct {
    const char* name;
    MemoryQuestionPresenter* presenter;
  } cases[] = {{"no presenter", nullptr}, {"presenter cannot show it", &refusing}};
  for (const auto& c : cases) {
    loadSpeechEngine(ASREngine::cohere, "2B FP16");
    activeMemory = threshold;
    coordinator.setQuestionPresenter(c.presenter);
    Outcome declined;
    auto first = record(coordinator.loadLLM(mlxLLM), declined);
    ASSERT_TRUE(declined.done) << c.name;
    EXPECT_EQ(declined.errorText(), "Model loading cancelled.") << c.name;
    EXPECT_FALSE(coordinator.memoryConfirmation()) << c.name;
    EXPECT_FALSE(coordinator.isLoadingAny()) << c.name;
    EXPECT_EQ(asr.activeEngine(), ASREngine::cohere) << c.name;

    // The declined question has left no load running, so a load that needs no question goes
    // through. Unloading afterwards resets the language model for the next case.
    activeMemory = 0;  // the next load needs no question and goes through
    Outcome next;
    auto second = record(coordinator.loadLLM(mlxLLM), next);
    ASSERT_TRUE(next.done) << c.name;
    EXPECT_FALSE(next.error) << c.name;
    llm.unloadModel(true);
  }

  // A question that was shown stays pending until the presenter is removed. Removing it declines
  // the question and ends the waiting load.
  coordinator.setQuestionPresenter(&presenter);
  activeMemory = threshold;
  Outcome pending;
  auto waiting = record(coordinator.loadLLM(mlxLLM), pending);
  ASSERT_TRUE(coordinator.memoryConfirmation());
  EXPECT_FALSE(pending.done);
  coordinator.setQuestionPresenter(nullptr);
  ASSERT_TRUE(pending.done);
  EXPECT_EQ(pending.errorText(), "Model loading cancelled.");
  EXPECT_FALSE(coordinator.isLoadingAny());
}

// The qwen engine is gone after cohere's scripted failure, so a failed replacement leaves no
// engine active and clears the loading flag.
TEST_F(Coordinator, AFailedSpeechLoadLeavesNoActiveEngine) {
  loadSpeechEngine(ASREngine::qwen, "1.7B 8-bit");
  speechEngines.at(ASREngine::cohere)->loadFailure = "weights unreadable";
  EXPECT_THROW(await(coordinator.loadCohereASR(cohereModel)), std::runtime_error);
  EXPECT_FALSE(asr.activeEngine());
  EXPECT_FALSE(coordinator.isLoadingAny());
}

// With no speech engines and the default memory settings, physical memory is still read as above
// zero. Each speech load fails with moduleNotAvailable naming its module and leaves nothing marked
// as loading.
TEST(CoordinatorWithoutEngines, NamesTheMissingSpeechModule) {
  TemporaryHome home;
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{}};
  LLMService llm;
  MLXEngineCoordinator coordinator(llm, asr);
  EXPECT_GT(coordinator.physicalMemory(), 0u);
  const struct {
    std::function<QCoro::Task<>()> load;
    QString description;
  } cases[] = {
      {[&] { return coordinator.loadQwenASR("q"); }, "Qwen3-ASR module is not available in this build."},
      {[&] { return coordinator.loadCohereASR("c"); }, "Cohere Transcribe module is not available in this build."},
  };
  for (const auto& c : cases) {
    try {
      await(c.load());
      FAIL() << "loaded without an engine";
    } catch (const ASRBenchmarkError& e) {
      EXPECT_EQ(e.code(), ASRBenchmarkError::Code::moduleNotAvailable);
      EXPECT_EQ(e.description(), c.description);
    }
    EXPECT_FALSE(coordinator.isLoadingAny());
  }
}
