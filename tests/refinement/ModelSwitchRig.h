#pragma once
// The language-model service, speech service, coordinator and preset switch over a real
// settings file in a temporary home. The language-model runtime and the own speech engines
// are not part of this build, so their loads are scripted at the service's and the
// coordinator's seams.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ScriptedSpeechEngine.h"
#include "TestSupport.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"

namespace parlwise::test {

// A load that takes `loadTime` on the rig's clock and then succeeds, or fails with `failure`.
class ScriptedLLMService : public LLMService {
 public:
  explicit ScriptedLLMService(Clock& clock) : clock_(clock) {}
  QCoro::Task<> loadModel(QString modelID, bool, std::optional<int64_t>) override {
    loads.push_back(modelID);
    unloadModel(false);
    co_await sleepFor(clock_, loadTime);
    if (failure) throw std::runtime_error(failure->toStdString());
    setLoadedModelID(modelID);
  }
  void pretendLoaded(const QString& modelID) { setLoadedModelID(modelID); }

  std::vector<QString> loads;
  std::chrono::milliseconds loadTime{0};
  std::optional<QString> failure;

 private:
  Clock& clock_;
};

// Runs a task to its end in the background and keeps what it gave.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  QString errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return {};
  }
};

template <typename T>
QCoro::Task<> record(QCoro::Task<T> task, Outcome& outcome) {
  try {
    co_await std::move(task);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  outcome.done = true;
}

// Stands for the window that shows the memory question: it shows every one, and the test answers.
struct ShowingPresenter : MemoryQuestionPresenter {
  int shown = 0;
  bool presentMemoryQuestion(std::shared_ptr<const MemoryConfirmation>) override {
    ++shown;
    return true;
  }
};

struct ModelSwitchRig {
  TemporaryHome home;
  ManualClock clock;
  UserDefaultsStore store{home.configHome() + QStringLiteral("/Parlwise/defaults.json")};
  SettingsManager settings{store, AnalyticsService::shared()};
  AppState appState;
  std::map<ASREngine, std::shared_ptr<ScriptedSpeechEngine>> speechEngines{
      {ASREngine::qwen, std::make_shared<ScriptedSpeechEngine>(ASREngine::qwen)},
      {ASREngine::cohere, std::make_shared<ScriptedSpeechEngine>(ASREngine::cohere)},
      {ASREngine::qwenCoreML, std::make_shared<ScriptedSpeechEngine>(ASREngine::qwenCoreML)}};
  ASRBenchmarkService asr{ASRBenchmarkService::Engines(speechEngines.begin(), speechEngines.end())};
  ScriptedLLMService llm{clock};
  uint64_t activeMemory = 0;
  MLXEngineCoordinator coordinator{llm, asr, {[this] { return activeMemory; }, 64'000'000'000}};
  PresetSwitchService presets{settings, asr, llm, appState, coordinator, clock};
  ShowingPresenter presenter;
  std::vector<std::pair<ASREngine, QString>> speechLoads;
  std::chrono::milliseconds speechLoadTime{0};

  ModelSwitchRig() {
    coordinator.setQuestionPresenter(&presenter);
    for (auto& [engine, scripted] : speechEngines) {
      scripted->beforeLoad = [this, engine = engine, scripted = scripted.get()]() -> QCoro::Task<> {
        speechLoads.emplace_back(engine, scripted->loads.back());
        co_await sleepFor(clock, speechLoadTime);
      };
    }
  }

  void loadSpeechEngine(ASREngine engine, const QString& label) {
    speechEngines.at(engine)->setLabel(label);
    asr.setActiveEngine(engine);
  }

  // A complete MLX language model in its cache folder.
  void downloadMLXModel(const QString& modelID) {
    const QString folder = LLMService::modelCacheDirectory(modelID).value();
    ASSERT_TRUE(writeCheckpointStub(folder));
  }
};

inline ModelPreset makePreset(const QString& name, const QString& asrEngine, const QString& asrModel,
                              bool refinement, const QString& llmModelID) {
  ModelPreset preset;
  preset.id = QUuid::createUuid();
  preset.name = name;
  preset.asrEngine = asrEngine;
  preset.asrModelName = asrModel;
  preset.useLLMRefinement = refinement;
  preset.llmModelID = llmModelID;
  return preset;
}

}  // namespace parlwise::test
