#pragma once
// Turns a model preset into the running configuration: settings, model files on disk, the
// speech engine and the language model. Main thread only.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "coordination/PresetSwitchHost.h"
#include "foundation/ModelPreset.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"

namespace parlwise {

class ASRBenchmarkService;
class LLMService;
class MLXEngineCoordinator;
class SettingsManager;

class PresetSwitchService : public QObject {
  Q_OBJECT

 public:
  PresetSwitchService(SettingsManager& settingsManager, ASRBenchmarkService& asrService, LLMService& llmService,
                      PresetSwitchHost& appState, MLXEngineCoordinator& mlxCoordinator, Clock& clock = Clock::system(),
                      QObject* parent = nullptr);

  // Makes the preset after the active one active in the settings (the first when none is
  // active) and returns it as stored; none without presets. Loads nothing. A preset whose
  // models are missing is returned but not written; the next cycle goes on after it.
  std::optional<ModelPreset> cycleToNextPreset();

  // Validates, writes the settings and switches the engines. Returns the validation message
  // when refused; none otherwise, also when ignored because a switch is already running.
  QCoro::Task<std::optional<QString>> applyPreset(ModelPreset preset);

  // Replaces any pending delayed switch. After `delay` the preset is validated and switched
  // to; the settings are not written (the cycle did that).
  void scheduleDebouncedApply(ModelPreset preset, Clock::Duration delay, std::function<void()> onStart,
                              std::function<void(std::optional<QString>)> onComplete);

 private:
  struct DebounceTask {
    CancellationToken cancellation;
    QCoro::Task<> task;
  };

  QCoro::Task<> runDebouncedApply(ModelPreset preset, Clock::Duration delay, CancellationToken cancellation,
                                  std::function<void()> onStart,
                                  std::function<void(std::optional<QString>)> onComplete);
  std::optional<QString> validateModelsDownloaded(const ModelPreset& preset) const;
  QCoro::Task<> switchASREngine(ModelPreset preset);
  QCoro::Task<> switchLLM(ModelPreset preset);
  void finishSwitch(const ModelPreset& preset);

  SettingsManager& settingsManager_;
  ASRBenchmarkService& asrService_;
  LLMService& llmService_;
  PresetSwitchHost& appState_;
  MLXEngineCoordinator& mlxCoordinator_;
  Clock& clock_;
  std::optional<DebounceTask> debounceTask_;
  // (activePresetID when skipped, the skipped preset's identifier)
  std::optional<std::pair<QString, QString>> skippedPreset_;
  Lifetime lifetime_;
};

}  // namespace parlwise
