#pragma once
// The state machine of one dictation: the press starts one of three recording paths, the
// release gates, transcribes and post-processes the audio in a cancellable processing task.
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dictation/state/DictationHost.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"

namespace parlwise {

class AnalyticsService;
class AppleSpeechAnalyzerService;
class AppleSpeechService;
class ASRBenchmarkService;
class AudioCaptureService;
class CrashRecoveryService;
class CustomLanguageModelService;
class FloatingPanelController;
class HintPromptService;
class PostProcessingPipeline;
class RecordingSoundPlayer;
class SettingsManager;
class StyleReferenceBuilder;
class TTSPlayback;
class UserActivityReceiver;
class UserDefaultsStore;
class VADService;

// Why a recording was not transcribed, as analytics names it.
enum class SkipReason { tooShort, tooQuiet, noSpeechVAD, noText };
QString analyticsName(SkipReason reason);

// The length and loudness gate: shorter than 0.3 s or quieter than RMS 0.005 is skipped.
std::optional<SkipReason> levelGate(const std::vector<float>& samples);

class RecordingCoordinator : public QObject {
  Q_OBJECT
 public:
  // The operating system's answers about access; the defaults ask the real platform.
  struct Permissions {
    std::function<PermissionStatus()> microphoneStatus;
    std::function<QCoro::Task<bool>()> requestMicrophone;
    std::function<bool()> speechRecognitionAuthorized;
  };

  struct Services {
    // The application around the dictation: its language, permission and status line.
    DictationHost& host;
    AudioCaptureService& audioCaptureService;
    ASRBenchmarkService& asrService;
    AppleSpeechService& appleSpeechService;
    FloatingPanelController& floatingPanel;
    SettingsManager& settingsManager;
    PostProcessingPipeline& pipeline;
    // The pipeline's collaborators the coordinator reads too.
    HintPromptService& hintPromptService;
    UserActivityReceiver& llmService;
    StyleReferenceBuilder* styleLearningService;
    CrashRecoveryService& crashRecoveryService;
    // Absent when the voice-activity model failed to load.
    std::shared_ptr<VADService> vadService;
    AnalyticsService& analytics;
    UserDefaultsStore& userDefaults;
    TTSPlayback& ttsPlayback;
    // Present only where the platform offers the speech analyser.
    AppleSpeechAnalyzerService* speechAnalyzerService;
    Clock& clock;
    Permissions permissions = {};
    // Ends a read-aloud run still synthesizing, so its speech cannot start into the recording.
    std::function<void()> stopReadAloudRun = {};
  };

  explicit RecordingCoordinator(Services services, QObject* parent = nullptr);
  ~RecordingCoordinator() override;

  void startRecording();
  void stopRecording();
  void prepareCustomLanguageModel();
  void prewarm();

  bool isAppleEngineSelected() const;
  bool isLivePreviewActive() const { return livePreviewActive_; }
  static bool isLivePreviewDisabled();

 private:
  enum class Path { speechAnalyzer, appleSpeech, batch };

  Path selectedPath() const;
  QString reportedEngine() const;
  bool requestMicrophoneIfNeeded();
  QCoro::Task<> requestMicrophoneAccess(uint64_t pressID);
  void startBatchRecording();
  void startSpeechAnalyzerRecording();
  QCoro::Task<> runSpeechAnalyzerStart(uint64_t sessionID);
  void startAppleSpeechRecording();
  void beginSession();
  void setRecordingState(RecordingState state);
  void handProcessingToBackground();
  void applyRefinementOptionsToASR();
  void startBluetoothSilenceWatchdog();
  void cancelBluetoothWatchdog();
  void handleStartFailure(const std::exception& error);
  void handleAudioLevel(float level);
  void handleAudioConfigurationChange();
  void handlePartialResult(const QString& text, bool cleanCJKSpacing);
  void handleAnalyzerInterruption(const char* logLine, const char* toast);
  void closeOverlayAtOnce();
  // The dictionary's pairs as text, for the custom language model.
  QList<QPair<QString, QString>> hintPairs() const;
  void showToast(const QString& text);

  // After the release: one released dictation. A press meanwhile moves it to the background,
  // where it still finishes and delivers but no longer drives the overlay or the state.
  struct Run {
    // Cancelled only when the coordinator goes away.
    CancellationToken token;
    bool background = false;
    // Its journal once the next recording took session.json.
    std::optional<QUuid> detachedJournal;
    // Set once it has delivered or given up; the next dictation delivers after it.
    CancellationToken delivered;
    std::shared_ptr<Run> previous;
  };
  using RunPtr = std::shared_ptr<Run>;
  QCoro::Task<> processBatchRecording(std::vector<float> samples, RunPtr run);
  QCoro::Task<> gateAndTranscribe(std::vector<float> samples, RunPtr run);
  QCoro::Task<> transcribeAndProcess(QString label, std::function<QCoro::Task<QString>()> transcribe, RunPtr run);
  QCoro::Task<> finishDictation(RunPtr run);
  void skip(SkipReason reason, const RunPtr& run);
  void endJournal(const RunPtr& run);
  void forgetRun(const RunPtr& run);
  void handleProcessingError(const std::exception& error, const QString& label, const RunPtr& run);
  void logRecordingFailed(const std::exception& error, const QString& context);
  double secondsSinceRecordingStart() const;

  // The live preview beside a batch recording.
  void startLivePreview();
  QCoro::Task<> stopLivePreview();
  void resetLivePreviewState();

  Services s_;
  // The dictation's own observable state, which the application state aggregates.
  DictationState& dictation_;
  std::shared_ptr<CustomLanguageModelService> customLanguageModelService_;
  std::unique_ptr<RecordingSoundPlayer> soundPlayer_;
  // The newest released dictation, and every one not yet finished.
  RunPtr processingRun_;
  std::vector<RunPtr> runs_;
  std::optional<CancellationToken> bluetoothMonitorTask_;
  std::optional<Clock::TimePoint> recordingStartTime_;
  // The path the running recording was started on: the release stops that one.
  std::optional<Path> startedPath_;
  // Counts recording sessions, so a late asynchronous start can tell it is stale.
  uint64_t sessionID_ = 0;
  // Counts presses; a permission granted after the release must not start a recording.
  uint64_t pressID_ = 0;
  std::optional<uint64_t> pendingPermissionPress_;
  bool livePreviewActive_ = false;
  std::optional<QUuid> livePreviewSessionID_;
  // Ends on destruction: detached tasks check its token before touching the coordinator.
  Lifetime lifetime_;
};

}  // namespace parlwise
