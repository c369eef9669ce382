#pragma once
// The services one dictation runs through, composed once at start-up and owned by the
// application delegate: capture, the platform recognisers, the own-model service, the
// post-processing pipeline and the recording coordinator that drives them.
#include <memory>

namespace parlwise {

class AppState;
class SettingsManager;
class FloatingPanelController;
class TextInjectionService;
class CrashRecoveryService;
class VADService;
class RecordingCoordinator;
class TranscriptionHistoryService;
class HintPromptService;

class DictationStack {
 public:
  // `vad` may be null: dictation then runs without the voice-activity gate.
  DictationStack(AppState& appState, SettingsManager& settings, FloatingPanelController& panel,
                 TextInjectionService& injection, CrashRecoveryService& recovery, std::shared_ptr<VADService> vad);
  ~DictationStack();

  RecordingCoordinator& coordinator();
  TranscriptionHistoryService& history();
  HintPromptService& dictionary();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace parlwise
