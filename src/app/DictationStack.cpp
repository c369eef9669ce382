/*
 * Builds the services of one dictation once and keeps them alive together: the post-processing
 * pipeline is created from the caller's shared services and the app's dictation state, and the
 * recording coordinator then receives capture, that pipeline and the remaining services. The
 * constructor also gives the shared read-aloud service a playback hold that is true only while a
 * recording is under way. The destructor removes that hold again.
 */
#include "app/DictationStack.h"

#include "app/state/AppState.h"

#include <QPointer>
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
#include "readaloud/service/TTSReadAloudService.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/LLMService.h"
#include "refinement/UserActivityReceiver.h"

namespace parlwise {
struct DictationStack::Parts {
  AudioCaptureService capture;
  AppleSpeechAnalyzerService analyzer;
  std::unique_ptr<PostProcessingPipeline> pipeline;
  std::unique_ptr<RecordingCoordinator> coordinator;
};

DictationStack::DictationStack(const Services& s, std::shared_ptr<VADService> vad) : parts_(std::make_unique<Parts>()) {
  auto& p = *parts_;
  auto& analytics = AnalyticsService::shared();
  // The pipeline must exist before the coordinator, because the coordinator is handed a reference
  // to it (*p.pipeline).
  p.pipeline = std::make_unique<PostProcessingPipeline>(PostProcessingPipeline::Services{
      s.settings, s.dictionary, s.languageModel, s.systemModel, s.injection, s.history, s.style, &s.appState.dictation(), analytics,
      Clock::system()});
  p.coordinator = std::make_unique<RecordingCoordinator>(RecordingCoordinator::Services{
      s.appState, p.capture, s.asr, s.speech, s.panel, s.settings, *p.pipeline, s.dictionary, s.languageModel,
      s.style, s.recovery, std::move(vad), analytics, UserDefaultsStore::shared(), TTSPlayback::shared(),
      AppleSpeechAnalyzerService::isAvailableOnThisSystem() ? &p.analyzer : nullptr, Clock::system(), {},
      [] {
        // Stops the shared read-aloud service only while it is synthesizing; any other phase is
        // left running.
        auto& readAloud = TTSReadAloudService::shared();
        if (readAloud.phase() == TTSReadAloudService::Phase::synthesizing) readAloud.stop();
      }});
  // The QPointer reads null once the dictation state object is destroyed, so the hold then answers
  // false instead of reading freed memory.
  QPointer<const DictationState> dictation(&s.appState.dictation());
  TTSReadAloudService::shared().setPlaybackHold(
      [dictation] { return dictation && dictation->recordingState() == RecordingState::recording; });
}

// Clears the hold so that the process-wide read-aloud service stops consulting this stack's
// dictation state once the stack is gone.
DictationStack::~DictationStack() { TTSReadAloudService::shared().setPlaybackHold({}); }

// parts_ and its coordinator are always built in the constructor, so this dereference holds for
// the stack's whole life.
RecordingCoordinator& DictationStack::coordinator() { return *parts_->coordinator; }

}  // namespace parlwise
