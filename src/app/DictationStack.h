#pragma once
// The services one dictation runs through, composed once at start-up: capture, the speech
// analyser, the post-processing pipeline and the recording coordinator that drives them. The
// services that live longer (history, dictionary, recognisers) belong to the delegate.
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
class LLMService;
class ASRBenchmarkService;
class AppleSpeechService;
class StyleReferenceBuilder;
class TextRefinementProvider;

class DictationStack {
 public:
  // `vad` may be null: dictation then runs without the voice-activity gate.
  struct Services {
    AppState& appState;
    SettingsManager& settings;
    FloatingPanelController& panel;
    TextInjectionService& injection;
    CrashRecoveryService& recovery;
    TranscriptionHistoryService& history;
    HintPromptService& dictionary;
    LLMService& languageModel;
    ASRBenchmarkService& asr;
    AppleSpeechService& speech;
    // The style block of every refinement while style learning is on.
    StyleReferenceBuilder* style = nullptr;
    // The system language model, for dictations while "apple-intelligence" is selected.
    TextRefinementProvider* systemModel = nullptr;
  };
  DictationStack(const Services& services, std::shared_ptr<VADService> vad);
  ~DictationStack();

  RecordingCoordinator& coordinator();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace parlwise
