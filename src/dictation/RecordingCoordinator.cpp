/*
 * Drives a dictation from key press to delivered text. `startRecording` checks microphone
 * permission, chooses one of three capture paths from the engine setting (speech analyser,
 * streaming platform recogniser, or batch capture with a local model), opens a crash-recovery
 * session and shows the floating panel. `stopRecording` stops the path actually started and
 * creates a `Run` that is linked to any still-undelivered predecessor. The run's transcript then
 * goes through gating, transcription and `PostProcessingPipeline::process`, and each run waits for
 * its predecessor's `delivered` token so texts arrive in spoken order. A press while a run is
 * still processing moves that run to the background with a detached journal, where it delivers
 * without touching the overlay or the state. `pressID_`, `sessionID_` and the `lifetime_` tokens
 * let late asynchronous results detect that they are stale or that the coordinator is gone.
 */
#include "dictation/RecordingCoordinator.h"
#include "foundation/TextMetrics.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <coroutine>
#include <cxxabi.h>
#include <typeinfo>

#include "dictation/state/FloatingPanelController.h"
#include "asr/ASRBenchmarkService.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AppleSpeechService.h"
#include "audio/AudioCaptureService.h"
#include "audio/BluetoothAudioCapture.h"
#include "dictation/CrashRecoveryService.h"
#include "dictation/CustomLanguageModelBridge.h"
#include "dictation/HintPromptService.h"
#include "dictation/PostProcessingPipeline.h"
#include "dictation/RecordingSoundPlayer.h"
#include "dictation/TextCleanup.h"
#include "dictation/UnicodeText.h"
#include "dictation/UserMessages.h"
#include "dictation/VADService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "platform/capture/AudioEngine.h"
#include "readaloud/playback/TTSPlayback.h"
#include "refinement/TextRefinementProvider.h"
#include "refinement/UserActivityReceiver.h"

PARLWISE_DEFINE_LOG(lcCoordinator, "Coordinator")

namespace parlwise {

using namespace std::chrono_literals;

namespace {

// How long the finished text stays on the overlay before a foreground dictation hides it and
// returns to idle.
constexpr auto kFinishHold = 800ms;
// Delay after which the Bluetooth watchdog logs that no partial result has arrived.
constexpr auto kBluetoothSilence = 3s;
constexpr float kSampleRate = 16000.0f;
// At 16 kHz, 0.3 s is 4800 samples; anything shorter is skipped as too short.
constexpr float kMinimumSeconds = 0.3f;
constexpr float kMinimumRMS = 0.005f;
// User-defaults flag that makes `logFirstRecording` fire only once, for the first non-empty
// result.
const QString kFirstRecordingKey = QStringLiteral("firstRecordingCompleted");

// The error's type as a plain class name, for analytics.
QString typeName(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  // If demangling fails, the raw implementation name is used instead.
  QString name = QString::fromUtf8(status == 0 && demangled ? demangled : typeid(error).name());
  std::free(demangled);
  // Keeps only the part after the last "::", so "a::b::Error" becomes "Error".
  const int scope = name.lastIndexOf(QStringLiteral("::"));
  return scope >= 0 ? name.mid(scope + 2) : name;
}

// Runs `fn` on the main thread later, dropped when the receiver is gone by then.
template <typename Receiver, typename F>
void postToMain(QPointer<Receiver> receiver, F fn) {
  // `fn` receives the receiver by reference; the weak pointer is tested on the main thread when
  // the call actually runs, not when it is posted.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [receiver, fn = std::move(fn)]() mutable {
        if (receiver) fn(*receiver);
      },
      Qt::QueuedConnection);
}

// Resumes its awaiter on the main thread once the token is cancelled.
struct CancellationAwaiter {
  CancellationToken token;
  // An already-cancelled token completes without suspending.
  bool await_ready() const noexcept { return token.isCancelled(); }
  void await_suspend(std::coroutine_handle<> h) const {
    token.onCancel([h] {
      // Resumption is queued, so the waiting coroutine continues from the event loop and not
      // inside whichever call cancelled the token.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    });
  }
  void await_resume() const noexcept {}
};

CancellationAwaiter untilCancelled(CancellationToken token) { return {std::move(token)}; }

// (Every awaited task below is made into a named local first: g++ 12 destroys argument
// temporaries of a co_await twice.)

}  // namespace

// An out-of-range value falls through to an empty name.
QString analyticsName(SkipReason reason) {
  switch (reason) {
    case SkipReason::tooShort:
      return QStringLiteral("too_short");
    case SkipReason::tooQuiet:
      return QStringLiteral("too_quiet");
    case SkipReason::noSpeechVAD:
      return QStringLiteral("no_speech_vad");
    case SkipReason::noText:
      return QStringLiteral("no_text");
  }
  return {};
}

std::optional<SkipReason> levelGate(const std::vector<float>& samples) {
  // Length is checked before loudness: 4000 samples (0.25 s) is `tooShort` however loud it is.
  if (float(samples.size()) / kSampleRate < kMinimumSeconds) return SkipReason::tooShort;
  if (rootMeanSquare(samples) < kMinimumRMS) return SkipReason::tooQuiet;
  return std::nullopt;
}

RecordingCoordinator::RecordingCoordinator(Services services, QObject* parent)
    : QObject(parent), s_(std::move(services)), dictation_(s_.host.dictation()) {
  auto& permissions = s_.permissions;
  // Any permission hook the caller left empty gets a default, so later calls invoke them without
  // null checks; speech recognition defaults to authorised.
  if (!permissions.microphoneStatus) {
    permissions.microphoneStatus = [] {
      return microphoneAccessGranted() ? PermissionStatus::granted : PermissionStatus::denied;
    };
  }
  if (!permissions.requestMicrophone) permissions.requestMicrophone = [] { return AudioCaptureService::requestMicPermission(); };
  if (!permissions.speechRecognitionAuthorized) permissions.speechRecognitionAuthorized = [] { return true; };

  customLanguageModelService_ = customlm::makeService(QStringLiteral("com.parlwise.customLanguageModel"));
  soundPlayer_ = std::make_unique<RecordingSoundPlayer>(s_.settingsManager);

  // Level callbacks are posted to the main thread and dropped if the dictation state is gone by
  // then.
  QPointer<DictationState> live(&dictation_);
  s_.audioCaptureService.setOnAudioLevel([live](float level) {
    postToMain(live, [level](DictationState& state) { state.setAudioLevel(level); });
  });
  QPointer<RecordingCoordinator> self(this);
  s_.audioCaptureService.setOnAudioConfigurationChanged([self] {
    if (self) self->handleAudioConfigurationChange();
  });

  // The platform recognisers find words in any sound (the start sound, a click): the
  // voice-activity model decides whether a recording held speech at all.
  if (std::shared_ptr<VADService> vad = s_.vadService) {
    // One gate is shared by both platform recognisers; capturing the `shared_ptr` keeps the VAD
    // alive for as long as either holds it.
    auto gate = [vad](const std::vector<float>& samples) {
      try {
        return vad->containsSpeech(samples);
      } catch (const std::exception& error) {
        qCCritical(lcCoordinator, "VAD failed, keeping the recogniser's text: %s",
                   qUtf8Printable(log::redact(errorDescription(error))));
        // Returning true on failure keeps the recogniser's text instead of discarding a recording
        // that may hold speech.
        return true;
      }
    };
    s_.appleSpeechService.setSpeechGate(gate);
    if (auto* analyzer = s_.speechAnalyzerService) analyzer->speechGate = gate;
  }
}

RecordingCoordinator::~RecordingCoordinator() {
  // Cancelling every run stops each pending coroutine at its next check.
  for (const RunPtr& run : runs_) {
    run->token.cancel();
    run->delivered.cancel();  // wakes a dictation waiting for its predecessor, to end
  }
  if (bluetoothMonitorTask_) bluetoothMonitorTask_->cancel();
  // Every callback set on the services is cleared, so none can reach this object after
  // destruction.
  s_.audioCaptureService.setOnAudioLevel({});
  s_.audioCaptureService.setOnAudioConfigurationChanged({});
  s_.audioCaptureService.setOnRawAudioBuffer({});
  s_.appleSpeechService.setOnPartialResult({});
  s_.appleSpeechService.setSpeechGate({});
  if (auto* analyzer = s_.speechAnalyzerService) {
    analyzer->speechGate = nullptr;
    analyzer->onPartialResult = nullptr;
    analyzer->onAudioConfigurationChanged = nullptr;
    analyzer->onFirstPartialTimeout = nullptr;
  }
}

// "apple_v2" needs the analyser service; without it, `isAppleEngineSelected` sends it to the
// streaming recogniser. Any other non-empty engine is batch.
RecordingCoordinator::Path RecordingCoordinator::selectedPath() const {
  const QString& engine = s_.settingsManager.selectedASREngine();
  if (engine == QLatin1String("apple_v2") && s_.speechAnalyzerService) return Path::speechAnalyzer;
  if (isAppleEngineSelected()) return Path::appleSpeech;
  return Path::batch;
}

bool RecordingCoordinator::isAppleEngineSelected() const {
  const QString& engine = s_.settingsManager.selectedASREngine();
  // An empty engine setting counts as the platform engine, matching `reportedEngine`, which
  // reports it as "apple".
  return engine.isEmpty() || engine == QLatin1String("apple") || engine == QLatin1String("apple_v2");
}

QString RecordingCoordinator::reportedEngine() const {
  const QString& engine = s_.settingsManager.selectedASREngine();
  return engine.isEmpty() ? QStringLiteral("apple") : engine;
}

void RecordingCoordinator::startRecording() {
  qCInfo(lcCoordinator, "startRecording called, current state: %s", qUtf8Printable(toString(dictation_.recordingState())));
  if (dictation_.recordingState() == RecordingState::recording) return;
  // Incremented before the permission check, so a permission request can tell whether its own
  // press is still pending.
  ++pressID_;
  if (s_.stopReadAloudRun) s_.stopReadAloudRun();
  if (s_.ttsPlayback.state() != TTSPlayback::State::idle) s_.ttsPlayback.stop();
  // When permission is missing, this press ends here, and the asynchronous request may restart it
  // later.
  if (requestMicrophoneIfNeeded()) return;
  // The batch path hands off and begins its session itself, only after confirming a model is
  // loaded.
  if (!isAppleEngineSelected()) {
    startBatchRecording();
    return;
  }
  // Must come before `beginSession`: the hand-off sets idle and closes the overlay, which would
  // otherwise undo the new session.
  handProcessingToBackground();
  beginSession();
  if (selectedPath() == Path::speechAnalyzer) {
    startSpeechAnalyzerRecording();
  } else {
    startAppleSpeechRecording();
  }
}

bool RecordingCoordinator::requestMicrophoneIfNeeded() {
  const PermissionStatus status = s_.permissions.microphoneStatus();
  if (status == PermissionStatus::granted) return false;
  qCCritical(lcCoordinator, "Mic permission not granted (%s), requesting...",
             status == PermissionStatus::unknown ? "unknown" : "denied");
  // A release clears this field, which withdraws the press before the request completes.
  pendingPermissionPress_ = pressID_;
  requestMicrophoneAccess(pressID_);
  return true;
}

QCoro::Task<> RecordingCoordinator::requestMicrophoneAccess(uint64_t pressID) {
  const CancellationToken lifetime = lifetime_.token();
  // The stored permission is updated whatever happened to the press; only starting the recording
  // depends on the press.
  const bool granted = co_await s_.permissions.requestMicrophone();
  if (lifetime.isCancelled()) co_return;
  // Only the press that asked may start: a release meanwhile withdrew it.
  const bool pressStillHeld = pendingPermissionPress_ == pressID;
  if (pressStillHeld) pendingPermissionPress_.reset();
  if (granted) {
    s_.host.setMicPermission(PermissionStatus::granted);
    if (pressStillHeld) startRecording();
  } else {
    s_.host.setMicPermission(PermissionStatus::denied);
    // No system prompt stands before this here: without the toast the press shows nothing.
    const QString message = tr("Microphone permission required");
    s_.host.setStatusMessage(message);
    showToast(message);
  }
}

void RecordingCoordinator::startBatchRecording() {
  // Without an active engine, nothing is handed off and no session starts; only the message is
  // shown.
  if (!s_.asrService.activeEngine()) {
    const QString message = tr("AI model not ready. Please open Settings > Models to load a model.");
    s_.host.setStatusMessage(message);
    showToast(message);
    return;
  }
  handProcessingToBackground();

  QStringList hintWords;
  // The replacement targets are sent to the recogniser as prompt hints before capture starts.
  for (const auto& pair : s_.hintPromptService.replacements()) hintWords.append(pair.target);
  s_.asrService.setPromptHintWords(hintWords);
  qCInfo(lcCoordinator, "Prompt hint words (%ld): %s", long(hintWords.size()),
         qUtf8Printable(log::redact(hintWords.join(QStringLiteral(", ")))));
  applyRefinementOptionsToASR();

  beginSession();
  startedPath_ = Path::batch;
  // The preview starts before capture, so a capture failure must undo both the preview and
  // `startedPath_`.
  startLivePreview();
  try {
    s_.audioCaptureService.startRecording();
  } catch (const std::exception& error) {
    if (livePreviewActive_) resetLivePreviewState();
    startedPath_.reset();
    setRecordingState(RecordingState::idle);
    closeOverlayAtOnce();
    handleStartFailure(error);
    return;
  }
  soundPlayer_->playStartSound();
  qCInfo(lcCoordinator, "Recording started successfully");
}

void RecordingCoordinator::beginSession() {
  setRecordingState(RecordingState::recording);
  dictation_.setTranscribedText(QString());
  dictation_.setStreamingText(QString());
  recordingStartTime_ = s_.clock.now();
  // A pending analyser start compares this counter to detect that its session was superseded.
  ++sessionID_;
  s_.crashRecoveryService.beginSession(s_.host.selectedLanguage(), reportedEngine(), &dictation_);
  FloatingBarMode mode = FloatingBarMode::hidden;
  if (s_.settingsManager.showFloatingBar()) {
    // The bar is hidden when the setting is off; otherwise it is streaming for the platform engine
    // or when speech recognition is authorised, and compact otherwise.
    mode = isAppleEngineSelected() || s_.permissions.speechRecognitionAuthorized() ? FloatingBarMode::streaming
                                                                                   : FloatingBarMode::compact;
  }
  s_.floatingPanel.show(mode);
}

void RecordingCoordinator::setRecordingState(RecordingState state) {
  // Recording marks the model service's user as active and idle marks them inactive; transcribing
  // leaves it unchanged.
  dictation_.setRecordingState(state);
  if (state == RecordingState::idle) {
    s_.llmService.markUserInactive();
  } else if (state == RecordingState::recording) {
    s_.llmService.markUserActive();
  }
}

// The dictation still being finished is not thrown away: it holds the user's speech. It goes
// on in the background and delivers; its journal moves aside for the new recording's.
void RecordingCoordinator::handProcessingToBackground() {
  const RunPtr run = processingRun_;
  // A run still listed in `runs_` has not finished; `forgetRun` is what removes it.
  const bool unfinished = run && std::find(runs_.begin(), runs_.end(), run) != runs_.end();
  // Only the first hand-off detaches the journal; a run already in the background keeps the one it
  // has.
  if (unfinished && !run->background) {
    qCInfo(lcCoordinator, "Previous dictation goes on in the background");
    run->background = true;
    run->detachedJournal = s_.crashRecoveryService.detachSession();
  } else if (!unfinished) {
    s_.crashRecoveryService.endSession();
  }
  if (bluetoothMonitorTask_) {
    bluetoothMonitorTask_->cancel();
    bluetoothMonitorTask_.reset();
  }
  closeOverlayAtOnce();
  setRecordingState(RecordingState::idle);
}

// Partial results from the analyser have CJK spacing removed before display.
void RecordingCoordinator::startSpeechAnalyzerRecording() {
  auto* analyzer = s_.speechAnalyzerService;
  QPointer<RecordingCoordinator> self(this);
  analyzer->onPartialResult = [self](const QString& text) {
    postToMain(self, [text](RecordingCoordinator& c) { c.handlePartialResult(text, true); });
  };
  analyzer->onAudioConfigurationChanged = [self] {
    postToMain(self, [](RecordingCoordinator& c) {
      // The toast texts are only marked for translation here; `handleAnalyzerInterruption`
      // translates them with `tr`.
      c.handleAnalyzerInterruption("Recovering from audio config change during SpeechAnalyzer session",
                                   QT_TRANSLATE_NOOP("RecordingCoordinator",
                                                     "Audio device changed \u2014 please hold the hotkey again"));
    });
  };
  analyzer->onFirstPartialTimeout = [self] {
    postToMain(self, [](RecordingCoordinator& c) {
      c.handleAnalyzerInterruption("SpeechAnalyzer first-partial timeout \u2014 forcing teardown",
                                   QT_TRANSLATE_NOOP("RecordingCoordinator",
                                                     "Speech recognition didn't start \u2014 please try again"));
    });
  };
  startedPath_ = Path::speechAnalyzer;
  // The session id is captured now, so a start that completes after a release or a new press can
  // detect it.
  runSpeechAnalyzerStart(sessionID_);
}

QCoro::Task<> RecordingCoordinator::runSpeechAnalyzerStart(uint64_t sessionID) {
  const CancellationToken lifetime = lifetime_.token();
  auto* analyzer = s_.speechAnalyzerService;
  try {
    auto starting = analyzer->startRecording(s_.host.selectedLanguage());
    co_await std::move(starting);
  } catch (const std::exception& error) {
    // A start abandoned because its dictation was already released is no failure.
    if (lifetime.isCancelled() || sessionID != sessionID_ || dictation_.recordingState() != RecordingState::recording) {
      co_return;
    }
    setRecordingState(RecordingState::idle);
    closeOverlayAtOnce();
    handleStartFailure(error);
    co_return;
  }
  if (lifetime.isCancelled()) co_return;
  if (sessionID != sessionID_ || dictation_.recordingState() != RecordingState::recording) {
    // The dictation ended before the analyser ran: it must not go on capturing.
    if (startedPath_ != Path::speechAnalyzer || dictation_.recordingState() != RecordingState::recording) {
      qCInfo(lcCoordinator, "SpeechAnalyzer started after its dictation ended, stopping it");
      try {
        co_await analyzer->stopRecording();
      } catch (const std::exception&) {
      }
    }
    co_return;
  }
  soundPlayer_->playStartSound();
  startBluetoothSilenceWatchdog();
  qCInfo(lcCoordinator, "SpeechAnalyzer recording started successfully");
}

void RecordingCoordinator::handleAnalyzerInterruption(const char* logLine, const char* toast) {
  auto* analyzer = s_.speechAnalyzerService;
  if (!analyzer) return;
  qCCritical(lcCoordinator, "%s", logLine);
  // The prewarmed engine is dropped even when no recording is active; the rest applies only while
  // recording.
  analyzer->discardPrewarmedEngine();
  if (dictation_.recordingState() != RecordingState::recording) return;
  showToast(tr(toast));
  setRecordingState(RecordingState::idle);
  closeOverlayAtOnce();
  if (startedPath_ == Path::speechAnalyzer) {
    // Idle must mean a closed microphone.
    startedPath_.reset();
    // A detached coroutine: stop failures are swallowed, and nothing awaits it.
    [](AppleSpeechAnalyzerService* a) -> QCoro::Task<> {
      try {
        co_await a->stopRecording();
      } catch (const std::exception&) {
      }
    }(analyzer);
  }
}

void RecordingCoordinator::startAppleSpeechRecording() {
  QPointer<RecordingCoordinator> self(this);
  s_.appleSpeechService.setOnPartialResult([self](const QString& text) {
    postToMain(self, [text](RecordingCoordinator& c) { c.handlePartialResult(text, false); });
  });
  // The configuration may be empty, in which case recognition runs without a custom model and the
  // log prints false.
  const auto configuration =
      customlm::readyConfiguration(*customLanguageModelService_, hintPairs(), s_.host.selectedLanguage());
  startedPath_ = Path::appleSpeech;
  try {
    s_.appleSpeechService.startRecording(s_.host.selectedLanguage(), s_.settingsManager.useOnDeviceRecognition(),
                                         configuration);
  } catch (const std::exception& error) {
    startedPath_.reset();
    setRecordingState(RecordingState::idle);
    closeOverlayAtOnce();
    handleStartFailure(error);
    return;
  }
  soundPlayer_->playStartSound();
  startBluetoothSilenceWatchdog();
  qCInfo(lcCoordinator, "Apple Speech recording started (customLM: %s)", configuration ? "true" : "false");
}

void RecordingCoordinator::handlePartialResult(const QString& text, bool cleanCJKSpacing) {
  // A partial result proves audio is arriving, so the Bluetooth watchdog is no longer needed.
  if (bluetoothMonitorTask_) bluetoothMonitorTask_->cancel();
  const QString shown = cleanCJKSpacing ? removeCJKSpacing(text) : text;
  dictation_.setTranscribedText(shown);
  if (s_.settingsManager.showStreamingText()) dictation_.setStreamingText(shown);
}

void RecordingCoordinator::startBluetoothSilenceWatchdog() {
  if (bluetoothMonitorTask_) bluetoothMonitorTask_->cancel();
  // Only a Bluetooth default input is watched, and an earlier watchdog is always cancelled first.
  if (!isDefaultInputBluetooth()) return;
  CancellationToken token;
  bluetoothMonitorTask_ = token;
  const CancellationToken lifetime = lifetime_.token();
  // Captures `this`, guarded by the lifetime token, and only logs; it never stops the recording.
  auto timer = std::make_shared<TimerHandle>(s_.clock.schedule(kBluetoothSilence, [this, token, lifetime] {
    if (token.isCancelled() || lifetime.isCancelled()) return;
    if (dictation_.recordingState() == RecordingState::recording) {
      qCCritical(lcCoordinator, "No audio detected from Bluetooth microphone after 3s");
    }
  }));
  // Cancelling the token (by a partial result, a release or a hand-off) also cancels the timer.
  token.onCancel([timer] { timer->cancel(); });
}

void RecordingCoordinator::applyRefinementOptionsToASR() {
  const auto& settings = s_.settingsManager;
  // With LLM refinement on, the recogniser gets no options, and refinement is left to the pipeline
  // after transcription.
  if (settings.useLLMRefinement()) {
    s_.asrService.setRefinementOptions(std::nullopt);
    return;
  }
  LLMRefinementOptions options;
  options.convertToKeigo = settings.llmConvertToKeigo();
  // Filler removal is always off for the recogniser, and the style reference is built from an
  // empty text.
  options.removeFillers = false;
  options.compressText = false;
  if (settings.llmTranslateToTarget()) options.translateToLanguage = settings.llmTargetLanguage();
  if (settings.llmUseCustomPrompt()) options.customPrompt = settings.llmCustomPrompt();
  if (settings.enableStyleLearning() && s_.styleLearningService) {
    options.styleContext = s_.styleLearningService->buildStyleReference(QString(), settings.selectedLanguage(), 3);
  }
  s_.asrService.setRefinementOptions(options);
}

void RecordingCoordinator::handleStartFailure(const std::exception& error) {
  setRecordingState(RecordingState::idle);
  closeOverlayAtOnce();
  // The `false` flag chooses the start-failure wording, while processing errors pass `true`.
  const QString message = userMessage(error, false);
  s_.host.setStatusMessage(message);
  showToast(message);
  qCCritical(lcCoordinator, "Failed to start recording: %s", qUtf8Printable(log::redact(errorDescription(error))));
  logRecordingFailed(error, QStringLiteral("start_recording"));
}

void RecordingCoordinator::prewarm() {
  // Without granted permission nothing is prewarmed. Otherwise the two unused paths' engines are
  // released and the selected one is warmed.
  if (s_.permissions.microphoneStatus() != PermissionStatus::granted) return;
  auto* analyzer = s_.speechAnalyzerService;
  switch (selectedPath()) {
    case Path::speechAnalyzer:
      s_.audioCaptureService.clearPrewarmedEngine();
      s_.appleSpeechService.clearPrewarmedEngine();
      // `Path::speechAnalyzer` is only selected when the analyser exists, so no null check is
      // needed here.
      analyzer->prewarm();
      break;
    case Path::appleSpeech:
      s_.audioCaptureService.clearPrewarmedEngine();
      if (analyzer) analyzer->discardPrewarmedEngine();
      s_.appleSpeechService.prewarm();
      break;
    case Path::batch:
      s_.appleSpeechService.clearPrewarmedEngine();
      if (analyzer) analyzer->discardPrewarmedEngine();
      s_.audioCaptureService.prewarm();
      break;
  }
  prepareCustomLanguageModel();
}

void RecordingCoordinator::prepareCustomLanguageModel() {
  // Only the streaming platform recogniser uses the custom language model.
  if (selectedPath() != Path::appleSpeech) return;
  customlm::prepare(*customLanguageModelService_, hintPairs(), s_.host.selectedLanguage());
}

QList<QPair<QString, QString>> RecordingCoordinator::hintPairs() const {
  QList<QPair<QString, QString>> pairs;
  for (const auto& pair : s_.hintPromptService.replacements()) pairs.append({pair.source, pair.target});
  return pairs;
}

void RecordingCoordinator::handleAudioConfigurationChange() {
  if (dictation_.recordingState() != RecordingState::recording) return;
  qCCritical(lcCoordinator, "Audio config changed during recording \u2014 restarting capture");
  // The restart is deferred to the event loop, and the condition is checked again when it runs.
  QTimer::singleShot(0, this, [this] {
    // A release in between took the samples: capturing again would leave the microphone live.
    if (startedPath_ != Path::batch || dictation_.recordingState() != RecordingState::recording) return;
    s_.audioCaptureService.stopRecording();
    try {
      s_.audioCaptureService.startRecording();
    } catch (const std::exception&) {
      showToast(tr("Microphone error"));
    }
  });
}

void RecordingCoordinator::closeOverlayAtOnce() { s_.floatingPanel.hideImmediately(); }

void RecordingCoordinator::showToast(const QString& text) { s_.floatingPanel.showToast(text, false); }

// ---- After the release ----

void RecordingCoordinator::stopRecording() {
  qCInfo(lcCoordinator, "stopRecording called, current state: %s", qUtf8Printable(toString(dictation_.recordingState())));
  // Cleared even when not recording, so a permission granted after the release cannot start a
  // recording.
  pendingPermissionPress_.reset();
  if (dictation_.recordingState() != RecordingState::recording) return;
  if (bluetoothMonitorTask_) bluetoothMonitorTask_->cancel();
  soundPlayer_->playStopSound();

  // Stop what was started, even when the engine setting changed meanwhile.
  const Path path = startedPath_.value_or(selectedPath());
  startedPath_.reset();
  auto run = std::make_shared<Run>();
  // Only a predecessor that has not yet delivered is linked; a delivered one would never be waited
  // on anyway.
  if (processingRun_ && !processingRun_->delivered.isCancelled()) run->previous = processingRun_;
  processingRun_ = run;
  runs_.push_back(run);
  switch (path) {
    case Path::speechAnalyzer: {
      dictation_.setRecordingState(RecordingState::transcribing);
      auto* analyzer = s_.speechAnalyzerService;
      transcribeAndProcess(QStringLiteral("SpeechAnalyzer"), [analyzer] { return analyzer->stopRecording(); }, run);
      break;
    }
    case Path::appleSpeech:
      dictation_.setRecordingState(RecordingState::transcribing);
      transcribeAndProcess(QStringLiteral("AppleSpeech"), [this] { return s_.appleSpeechService.stopRecording(); },
                           run);
      break;
    case Path::batch: {
      // Batch capture stops synchronously and hands its samples straight on; the other paths stop
      // inside their transcription closure.
      std::vector<float> samples = s_.audioCaptureService.stopRecording();
      dictation_.setRecordingState(RecordingState::transcribing);
      qCInfo(lcCoordinator, "stopRecording mode: Batch");
      qCInfo(lcCoordinator, "Audio captured: %ld samples", long(samples.size()));
      processBatchRecording(std::move(samples), run);
      break;
    }
  }
}

QCoro::Task<> RecordingCoordinator::processBatchRecording(std::vector<float> samples, RunPtr run) {
  // The live preview is torn down before gating, and cancellation is checked after that await.
  co_await stopLivePreview();
  if (run->token.isCancelled()) co_return;
  auto gating = gateAndTranscribe(std::move(samples), run);
  co_await std::move(gating);
}

QCoro::Task<> RecordingCoordinator::gateAndTranscribe(std::vector<float> samples, RunPtr run) {
  if (run->token.isCancelled()) co_return;
  if (const auto reason = levelGate(samples)) {
    skip(*reason, run);
    co_return;
  }
  if (const std::shared_ptr<VADService> vad = s_.vadService) {
    std::optional<std::vector<float>> trimmed;
    try {
      // A VAD failure leaves `trimmed` empty, and the raw samples are used instead.
      auto trimming = vad->trim(samples);
      trimmed = co_await std::move(trimming);
    } catch (const std::exception& error) {
      qCCritical(lcCoordinator, "VAD failed, falling back to raw audio: %s",
                 qUtf8Printable(log::redact(errorDescription(error))));
    }
    if (run->token.isCancelled()) co_return;
    if (trimmed) {
      // A trim that keeps no samples means the VAD found no speech.
      if (trimmed->empty()) {
        skip(SkipReason::noSpeechVAD, run);
        co_return;
      }
      samples = std::move(*trimmed);
    }
  }
  // Wrapped in a `shared_ptr` so the closure stays copyable for `std::function`; the samples are
  // moved into the recogniser on its single call.
  auto shared = std::make_shared<std::vector<float>>(std::move(samples));
  auto transcribing = transcribeAndProcess(
      QStringLiteral("Batch"),
      [this, shared] { return s_.asrService.transcribe(std::move(*shared), s_.host.selectedLanguage()); }, run);
  co_await std::move(transcribing);
}

QCoro::Task<> RecordingCoordinator::transcribeAndProcess(QString label, std::function<QCoro::Task<QString>()> transcribe,
                                                         RunPtr run) {
  if (run->token.isCancelled()) co_return;
  const Clock::TimePoint t0 = s_.clock.now();
  QString raw;
  try {
    raw = co_await transcribe();
  } catch (const std::exception& error) {
    // A cancelled run only logs, leaving its journal and the state alone.
    if (run->token.isCancelled()) {
      qCCritical(lcCoordinator, "%s post-processing error: %s", qUtf8Printable(label),
                 qUtf8Printable(log::redact(errorDescription(error))));
      co_return;
    }
    // A failing background run keeps its detached journal, while a foreground run keeps the failed
    // session together with the text streamed so far.
    if (run->background) {
      if (run->detachedJournal) s_.crashRecoveryService.keepDetachedSession(*run->detachedJournal);
    } else {
      s_.crashRecoveryService.keepFailedSession(dictation_.streamingText());
    }
    handleProcessingError(error, label, run);
    forgetRun(run);
    co_return;
  }
  const Clock::TimePoint t1 = s_.clock.now();
  if (run->token.isCancelled()) co_return;

  // The raw text goes into whichever journal this run owns, so a background run never writes into
  // the new recording's journal.
  if (run->background) {
    if (run->detachedJournal) s_.crashRecoveryService.saveDetachedRawText(*run->detachedJournal, raw);
  } else {
    s_.crashRecoveryService.saveRawText(raw);
  }
  const QString language = s_.host.selectedLanguage();
  s_.analytics.logEvent(
      QStringLiteral("asr_completed"),
      QVariantMap{{QStringLiteral("engine"), reportedEngine()},
                  {QStringLiteral("language"), language},
                  {QStringLiteral("audio_duration_sec"),
                   recordingStartTime_ ? std::chrono::duration<double>(t0 - *recordingStartTime_).count() : 0.0},
                  {QStringLiteral("char_count"), qint64(characterCount(raw))},
                  {QStringLiteral("latency_ms"), std::chrono::duration<double, std::milli>(t1 - t0).count()}});

  // Texts reach the target in the order they were spoken.
  if (const RunPtr previous = std::exchange(run->previous, nullptr)) {
    // Resumes once the predecessor's `delivered` is cancelled, which happens on its delivery,
    // skip, failure or the coordinator's destruction.
    co_await untilCancelled(previous->delivered);
    if (run->token.isCancelled()) co_return;
  }
  auto processing = s_.pipeline.process(raw, language);
  const QString finalText = co_await std::move(processing);
  if (run->token.isCancelled()) co_return;

  // A background run does not overwrite the text of the newer dictation on screen.
  if (!run->background) {
    dictation_.setTranscribedText(finalText);
    dictation_.setStreamingText(finalText);
  }
  // An empty final text counts as a skip with reason `noText`, not as a completed recording.
  if (!finalText.isEmpty()) {
    qCInfo(lcCoordinator, "[Timing/%s] Total: %ss", qUtf8Printable(label),
           qUtf8Printable(QString::number(s_.clock.secondsSince(t0), 'f', 2)));
    AnalyticsService::RecordingParams params;
    params.engine = reportedEngine();
    params.language = s_.host.selectedLanguage();
    params.durationSec = secondsSinceRecordingStart();
    params.charCount = characterCount(finalText);
    params.usedLLM = s_.settingsManager.useLLMRefinement();
    params.usedDictionary = s_.settingsManager.enableReplacement();
    params.mode = dictation_.isHandsFree() ? QStringLiteral("hands_free") : QStringLiteral("push_to_talk");
    s_.analytics.logRecordingCompleted(params);
    if (!s_.userDefaults.boolForKey(kFirstRecordingKey, false)) {
      s_.userDefaults.set(kFirstRecordingKey, true);
      s_.analytics.logFirstRecording(reportedEngine(), s_.host.selectedLanguage(), true);
    }
  } else {
    s_.analytics.logRecordingSkipped(analyticsName(SkipReason::noText));
  }
  // Delivery is signalled before the hold, so a waiting successor can paste without waiting the
  // extra 800 ms.
  endJournal(run);
  run->delivered.cancel();
  auto finishing = finishDictation(run);
  co_await std::move(finishing);
}

QCoro::Task<> RecordingCoordinator::finishDictation(RunPtr run) {
  if (run->token.isCancelled()) co_return;
  if (!run->background) {
    // Only foreground runs hold the overlay; `sleepFor` ends early on shutdown or cancellation of
    // the run.
    auto hold = sleepFor(s_.clock, kFinishHold, lifetime_, run->token);
    co_await hold;
    if (run->token.isCancelled()) co_return;
  }
  forgetRun(run);
  // A press during the hold owns the overlay and the state now.
  if (run->background) co_return;
  s_.floatingPanel.hide();
  setRecordingState(RecordingState::idle);
  s_.host.setStatusMessage(tr("Ready"));
  prewarm();
}

void RecordingCoordinator::skip(SkipReason reason, const RunPtr& run) {
  // The journal is ended and the run forgotten for every skip; the UI is reset only for a
  // foreground run.
  s_.analytics.logRecordingSkipped(analyticsName(reason));
  endJournal(run);
  forgetRun(run);
  if (run->background) return;
  s_.floatingPanel.hide();
  setRecordingState(RecordingState::idle);
  s_.host.setStatusMessage(tr("Ready"));
  prewarm();
}

void RecordingCoordinator::handleProcessingError(const std::exception& error, const QString& label,
                                                 const RunPtr& run) {
  qCCritical(lcCoordinator, "%s post-processing error: %s", qUtf8Printable(label),
             qUtf8Printable(log::redact(errorDescription(error))));
  // A cancelled run is only logged, not reported to analytics or to the user.
  if (run->token.isCancelled()) return;
  logRecordingFailed(error, QStringLiteral("processing_") + label.toLower());
  // A dictation in the background keeps its journal; the new recording's overlay stays.
  if (run->background) return;
  setRecordingState(RecordingState::idle);
  dictation_.setStreamingText(QString());
  const QString message = userMessage(error, true);
  s_.host.setStatusMessage(message);
  s_.floatingPanel.hide();
  showToast(message);
  prewarm();
}

void RecordingCoordinator::endJournal(const RunPtr& run) {
  // A background run without a detached journal has nothing to end.
  if (!run->background) {
    s_.crashRecoveryService.endSession();
  } else if (run->detachedJournal) {
    s_.crashRecoveryService.endDetachedSession(*run->detachedJournal);
  }
}

void RecordingCoordinator::forgetRun(const RunPtr& run) {
  // Cancelling `delivered` releases any successor waiting on it, and dropping `previous` keeps
  // finished runs from holding earlier ones alive.
  run->delivered.cancel();
  run->previous.reset();
  std::erase(runs_, run);
}

void RecordingCoordinator::logRecordingFailed(const std::exception& error, const QString& context) {
  s_.analytics.logRecordingFailed(typeName(error), reportedEngine(), context);
}

double RecordingCoordinator::secondsSinceRecordingStart() const {
  // Measured from the latest session's start; it is 0 before any session has begun.
  return recordingStartTime_ ? s_.clock.secondsSince(*recordingStartTime_) : 0.0;
}

}  // namespace parlwise
