/*
 * Gathers, in one struct over a temporary home, the services a settings window is built from, and
 * hands them out as one SettingsServices bundle. The preset switcher is reached through a
 * callback, hotkey recorders are made fresh over the shared key source, and every recording on/off
 * call is logged for the test to read.
 */
#pragma once
// The services a settings window is built from, real and in a temporary home, for the window tests.
#include <functional>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "dictation/HintPromptService.h"
#include "foundation/SettingsManager.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"
#include "ui/settings/SettingsViewModel.h"

namespace parlwise::test {

struct SettingsShellParts {
  TemporaryHome home;
  SettingsManager settings;
  AppState state;
  HintPromptService dictionary;
  LLMService llm;
  ASRBenchmarkService asr;
  // Members are built in declaration order, so llm and asr exist before mlx takes them, and mlx
  // exists before presets.
  MLXEngineCoordinator mlx{llm, asr};
  PresetSwitchService presets{settings, asr, llm, state, mlx};
  keyevents::X11KeyEventSource keys;
  // Each on/off value passed to the recording callback is appended here, in call order.
  std::vector<bool> recordingCalls;

  ui::RecorderSession::Factory recorders() {
    return [this] { return std::make_unique<HotkeyRecorder>(&keys); };
  }
  // The lambdas capture this, so the struct must outlive the returned services and must not be
  // copied or moved while they are in use.
  ui::SettingsServices settingsServices(ui::SettingsPageServices pages = {}) {
    return {settings, state, dictionary, [this]() -> PresetSwitchService& { return presets; }, recorders(),
            ui::systemPermissionCheck(), [this](bool on) { recordingCalls.push_back(on); }, std::move(pages)};
  }
};

}  // namespace parlwise::test
