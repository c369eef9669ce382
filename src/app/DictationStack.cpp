#include "app/DictationStack.h"

#include "asr/ASRBenchmarkService.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AppleSpeechService.h"
#include "audio/AudioCaptureService.h"
#include "dictation/HintPromptService.h"
#include "dictation/PostProcessingPipeline.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/UnavailableRefinementProvider.h"
#include "refinement/UserActivityReceiver.h"

namespace parlwise {
namespace {

// Stands in for the language-model service until one is built: never available, so the
// pipeline delivers the unrefined text.
class NoLanguageModel final : public UnavailableRefinementProvider, public UserActivityReceiver {
 public:
  void markUserActive() override {}
  void markUserInactive() override {}
};

}  // namespace

struct DictationStack::Parts {
  AudioCaptureService capture;
  AppleSpeechAnalyzerService analyzer;
  NoLanguageModel languageModel;
  TTSPlayback playback;
  std::unique_ptr<PostProcessingPipeline> pipeline;
  std::unique_ptr<RecordingCoordinator> coordinator;
};

DictationStack::DictationStack(const Services& s, std::shared_ptr<VADService> vad) : parts_(std::make_unique<Parts>()) {
  auto& p = *parts_;
  auto& analytics = AnalyticsService::shared();
  p.pipeline = std::make_unique<PostProcessingPipeline>(PostProcessingPipeline::Services{
      s.settings, s.dictionary, p.languageModel, nullptr, s.injection, s.history, nullptr, &s.appState, analytics,
      Clock::system()});
  p.coordinator = std::make_unique<RecordingCoordinator>(RecordingCoordinator::Services{
      s.appState, p.capture, s.asr, s.speech, s.panel, s.settings, *p.pipeline, s.dictionary, p.languageModel,
      nullptr, s.recovery, std::move(vad), analytics, UserDefaultsStore::shared(), p.playback,
      AppleSpeechAnalyzerService::isAvailableOnThisSystem() ? &p.analyzer : nullptr, Clock::system()});
}

DictationStack::~DictationStack() = default;

RecordingCoordinator& DictationStack::coordinator() { return *parts_->coordinator; }

}  // namespace parlwise
