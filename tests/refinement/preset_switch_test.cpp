// Preset switching over real settings and model folders; the model loads are scripted.
#include <gtest/gtest.h>

#include "AnsweringModel.h"
#include "ModelSwitchRig.h"
#include "foundation/JsonCoding.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

const QString qwenModel = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
const QString cohereModel = QStringLiteral("orvelund/cohere-transcribe-03-2026-mlx-fp16");
const QString mlxLLM = QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit");

class PresetSwitch : public testing::Test, protected ModelSwitchRig {
 protected:
  // The presets live in the settings, so the helpers read and write them there rather than in the
  // switcher.
  void usePresets(const QList<ModelPreset>& list) { settings.setModelPresets(list); }
  QString activeID() const { return settings.activePresetID(); }
};

}  // namespace

TEST_F(PresetSwitch, CyclingPicksTheNextPresetAndWritesItsMigratedModel) {
  downloadMLXModel(mlxLLM);
  ASSERT_EQ(test::writeAnsweringModel("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M", "x"), "");
  const QList<ModelPreset> list = {
      makePreset("One", "apple_v2", "", false, ""),
      makePreset("Two", "cohere", cohereModel, true, "mlx-community/Qwen3-4B-4bit"),
      makePreset("Three", "cohere", cohereModel, true, mlxLLM),
  };
  const struct {
    QString active;
    int expected;
  } cases[] = {
      {json::uuidText(list[0].id), 1},
      {json::uuidText(list[2].id), 0},
      {QUuid::createUuid().toString(), 0},
      {"", 0},
  };
  usePresets(list);
  for (const auto& c : cases) {
    // Each cycle writes the active id, the ASR engine and the mode, but loads nothing, as the
    // empty load lists below confirm.
    settings.setActivePresetID(c.active);
    const auto cycled = presets.cycleToNextPreset();
    ASSERT_TRUE(cycled);
    EXPECT_EQ(*cycled, list[c.expected]);
    EXPECT_EQ(activeID(), json::uuidText(list[c.expected].id));
    EXPECT_EQ(settings.selectedASREngine(), list[c.expected].asrEngine);
    EXPECT_EQ(settings.selectedMode(), "develop");
  }
  settings.setActivePresetID(json::uuidText(list[0].id));
  // The returned preset keeps its stored model ID, while the setting receives the migrated refiner
  // ID whose file was written above.
  EXPECT_EQ(presets.cycleToNextPreset()->llmModelID, "mlx-community/Qwen3-4B-4bit");
  EXPECT_EQ(settings.selectedLLMModelID(), "llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");
  EXPECT_TRUE(speechLoads.empty());
  EXPECT_TRUE(llm.loads.empty());
}

// Cycling onto a preset whose model is missing keeps the settings on the working preset, and
// the next press still moves on past it.
TEST_F(PresetSwitch, CyclingOntoAPresetWithMissingFilesLeavesTheSettingsAlone) {
  downloadMLXModel(mlxLLM);
  const QList<ModelPreset> list = {
      makePreset("One", "cohere", cohereModel, true, mlxLLM),
      makePreset("Missing", "qwen", qwenModel, true, mlxLLM),
      makePreset("Three", "apple_v2", "", false, ""),
  };
  usePresets(list);
  // With no active id, the first cycle picks index 0, as the empty-id case of the previous test
  // shows.
  ASSERT_TRUE(presets.cycleToNextPreset());  // to "One"
  ASSERT_EQ(activeID(), json::uuidText(list[0].id));

  const auto missing = presets.cycleToNextPreset();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->name, "Missing");
  // The active id stays on "One" although "Missing" was returned. The next press still reaches
  // "Three", so the cycle position is kept apart from the active setting.
  EXPECT_EQ(activeID(), json::uuidText(list[0].id));
  EXPECT_EQ(settings.selectedASREngine(), "cohere");
  std::optional<QString> completion;
  // The debounced apply checks files when it fires after 500 ms and only reports the missing
  // model, leaving the engine setting alone.
  presets.scheduleDebouncedApply(*missing, 500ms, {}, [&](std::optional<QString> m) { completion = m; });
  clock.advance(500ms);
  EXPECT_EQ(completion, "Model not downloaded");
  EXPECT_EQ(settings.selectedASREngine(), "cohere");

  EXPECT_EQ(presets.cycleToNextPreset()->name, "Three");
  EXPECT_EQ(activeID(), json::uuidText(list[2].id));
  EXPECT_EQ(settings.selectedASREngine(), "apple_v2");
}

TEST_F(PresetSwitch, CyclingWithoutPresetsChangesNothing) {
  settings.setSelectedASREngine("qwen");
  settings.setActivePresetID("kept");
  // With an empty list the result is an empty optional, and neither the active id nor the engine
  // changes.
  EXPECT_FALSE(presets.cycleToNextPreset());
  EXPECT_EQ(settings.activePresetID(), "kept");
  EXPECT_EQ(settings.selectedASREngine(), "qwen");
}

TEST_F(PresetSwitch, ValidationChecksOnlyTheModelsThatNeedFiles) {
  downloadMLXModel(mlxLLM);
  ASSERT_TRUE(test::writeCheckpointStub(home.cacheHome() + "/qwen3-speech/mlx-community_Qwen3-ASR-1.7B-8bit"));
  ASSERT_EQ(test::writeAnsweringModel("llamacpp/Qwen3.5-9B-Q4_K_M", "x"), "");
  const struct {
    const char* name;
    ModelPreset preset;
    bool refused;
  } cases[] = {
      {"qwen folder missing", makePreset("Q", "qwen", qwenModel, false, ""), true},
      {"qwen complete", makePreset("Q", "qwen", "mlx-community/Qwen3-ASR-1.7B-8bit", false, ""), false},
      {"cohere never checked", makePreset("C", "cohere", cohereModel, false, ""), false},
      {"platform engine", makePreset("P", "apple_v2", "", true, mlxLLM), false},
      {"mlx model missing", makePreset("M", "apple_v2", "", true, "mlx-community/Qwen3.5-2B-MLX-4bit"), true},
      {"mlx model off", makePreset("M", "apple_v2", "", false, "mlx-community/Qwen3.5-2B-MLX-4bit"), false},
      {"system model", makePreset("S", "", "", true, "apple-intelligence"), false},
      {"gguf present", makePreset("G", "", "", true, "llamacpp/Qwen3.5-9B-Q4_K_M"), false},
      // Same repository folder, another file.
      {"gguf missing", makePreset("G", "", "", true, "llamacpp/Qwen3.5-9B-Q8_0"), true},
      {"gguf outside the catalog", makePreset("G", "", "", true, "llamacpp/unknown"), true},
  };
  for (const auto& c : cases) {
    // The engine is reset before every case, so a refused preset shows as "untouched" and an
    // accepted one as overwritten.
    settings.setSelectedASREngine("untouched");
    const auto message = await(presets.applyPreset(c.preset));
    EXPECT_EQ(message, c.refused ? std::optional<QString>("Model not downloaded") : std::nullopt) << c.name;
    EXPECT_EQ(settings.selectedASREngine() == "untouched", c.refused) << c.name;
    EXPECT_FALSE(appState.isPresetSwitching()) << c.name;
  }
}

TEST_F(PresetSwitch, ApplyingWhileASwitchRunsIsIgnored) {
  // The 2 s speech load keeps the first switch running while the second apply arrives.
  speechLoadTime = 2s;
  Outcome first;
  auto running = record(presets.applyPreset(makePreset("Cohere", "cohere", cohereModel, false, "")), first);
  ASSERT_TRUE(appState.isPresetSwitching());

  // The second apply returns no message and writes nothing; the engine setting is still the first
  // preset's "cohere".
  const auto second = await(presets.applyPreset(makePreset("Platform", "apple_v2", "", false, "")));
  EXPECT_FALSE(second);
  EXPECT_EQ(settings.selectedASREngine(), "cohere");

  clock.advance(2s);
  ASSERT_TRUE(first.done);
  EXPECT_EQ(asr.activeEngine(), ASREngine::cohere);
  EXPECT_TRUE(appState.isModelLoaded());
  EXPECT_EQ(appState.statusMessage(), "Ready");
  EXPECT_FALSE(appState.isPresetSwitching());
}

TEST_F(PresetSwitch, TheLanguageModelFollowsThePreset) {
  downloadMLXModel(mlxLLM);
  const struct {
    const char* name;
    bool refinement;
    QString model;
    bool unloaded;
    bool loadsAgain;
  } cases[] = {
      {"refinement off", false, mlxLLM, true, false},
      {"system model", true, "apple-intelligence", true, false},
      {"same model already loaded", true, mlxLLM, false, false},
  };
  for (const auto& c : cases) {
    llm.pretendLoaded(mlxLLM);
    llm.loads.clear();
    const int64_t generation = llm.reloadGeneration();
    EXPECT_FALSE(await(presets.applyPreset(makePreset("P", "apple_v2", "", c.refinement, c.model)))) << c.name;
    EXPECT_EQ(llm.loadedModelID().has_value(), !c.unloaded) << c.name;
    EXPECT_EQ(llm.reloadGeneration() > generation, c.unloaded) << c.name;
    EXPECT_EQ(llm.loads.empty(), !c.loadsAgain) << c.name;
  }
}

TEST_F(PresetSwitch, APlatformEngineUnloadsTheOwnSpeechEngines) {
  for (const ASREngine engine : {ASREngine::qwen, ASREngine::cohere, ASREngine::qwenCoreML}) {
    loadSpeechEngine(engine, "loaded");
    appState.setIsModelLoaded(false);
    EXPECT_FALSE(await(presets.applyPreset(makePreset("P", "apple_v2", "", false, ""))));
    EXPECT_TRUE(appState.isModelLoaded());
    // The Core ML engine is left as it is.
    EXPECT_EQ(asr.activeEngine(), engine == ASREngine::qwenCoreML ? std::optional(engine) : std::nullopt);
  }
}

TEST_F(PresetSwitch, FailedLoadsAreReportedAndTheSwitchStillEnds) {
  downloadMLXModel(mlxLLM);
  llm.failure = "disk on fire";
  speechEngines.at(ASREngine::cohere)->loadFailure = "no cohere today";
  appState.setIsModelLoaded(true);
  // The language-model failure is stored as the load error and the speech failure leaves nothing
  // loaded, yet the status still ends at "Ready".
  EXPECT_FALSE(await(presets.applyPreset(makePreset("P", "cohere", cohereModel, true, mlxLLM))));
  EXPECT_FALSE(appState.isModelLoaded());
  EXPECT_FALSE(asr.activeEngine());
  EXPECT_EQ(appState.llmLoadError(), "disk on fire");
  EXPECT_EQ(appState.statusMessage(), "Ready");

  llm.failure.reset();
  // A later successful load clears the stored error.
  EXPECT_FALSE(await(presets.applyPreset(makePreset("P", "apple_v2", "", true, mlxLLM))));
  EXPECT_FALSE(appState.llmLoadError());
  EXPECT_EQ(llm.loadedModelID(), mlxLLM);
}

TEST_F(PresetSwitch, RapidCyclesWriteEverySettingButSwitchOnce) {
  const QList<ModelPreset> list = {
      makePreset("One", "apple_v2", "", false, ""),
      makePreset("Two", "cohere", cohereModel, false, ""),
      makePreset("Three", "cohere", "cohere/third", false, ""),
      makePreset("Four", "cohere", "cohere/fourth", false, ""),
  };
  usePresets(list);
  settings.setActivePresetID(json::uuidText(list[0].id));
  int writes = 0;
  QObject::connect(&settings, &SettingsManager::activePresetIDChanged, [&] { ++writes; });
  int starts = 0;
  std::vector<std::optional<QString>> completions;

  // Presses come at 0, 150 and 300 ms, moving to "Two", "Three" and "Four". Each restarts the 500
  // ms wait, so after the loop (450 ms) nothing has loaded. The last deadline, 800 ms, passes at
  // 950 ms, giving one start, one completion and one load of "cohere/fourth".
  for (int press = 0; press < 3; ++press) {
    const auto preset = presets.cycleToNextPreset();
    ASSERT_TRUE(preset);
    presets.scheduleDebouncedApply(*preset, 500ms, [&] { ++starts; },
                                   [&](std::optional<QString> message) { completions.push_back(message); });
    clock.advance(150ms);
  }
  EXPECT_EQ(writes, 3);
  EXPECT_TRUE(speechLoads.empty());

  clock.advance(500ms);
  EXPECT_EQ(speechLoads, (std::vector<std::pair<ASREngine, QString>>{{ASREngine::cohere, "cohere/fourth"}}));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(completions, std::vector<std::optional<QString>>{std::nullopt});
  EXPECT_FALSE(appState.isPresetSwitching());
  EXPECT_EQ(settings.selectedASRModelName(), "cohere/fourth");
}

TEST_F(PresetSwitch, ADelayedSwitchWithMissingFilesOnlyReportsIt) {
  int starts = 0;
  std::optional<QString> completion;
  presets.scheduleDebouncedApply(makePreset("Q", "qwen", qwenModel, false, ""), 500ms, [&] { ++starts; },
                                 [&](std::optional<QString> message) { completion = message; });
  clock.advance(500ms);
  // The preset is refused when the delay ends, so the start callback never runs and only the
  // completion carries the message.
  EXPECT_EQ(completion, "Model not downloaded");
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(speechLoads.empty());
}
