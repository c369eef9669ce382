// The live preview: the classic recogniser fed from the batch capture, its partial text shown
// while an own model records.
#include <QCoreApplication>
#include <QPointer>
#include <mutex>

#include "audio/AppleSpeechService.h"
#include "audio/AudioCaptureService.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/TextCleanup.h"
#include "dictation/UserMessages.h"
#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcLivePreview, "LivePreview")

namespace parlwise {

// The preview is off only when the variable is exactly "1"; an unset variable or any other value
// leaves it on.
bool RecordingCoordinator::isLivePreviewDisabled() { return qgetenv("PARLWISE_DISABLE_LIVE_PREVIEW") == "1"; }

void RecordingCoordinator::startLivePreview() {
  if (isLivePreviewDisabled()) {
    qCInfo(lcLivePreview, "Live preview disabled via PARLWISE_DISABLE_LIVE_PREVIEW");
    return;
  }
  // An earlier preview that was never stopped is torn down first, including the recogniser and its
  // transcript, so the new one starts from a clean recogniser.
  if (livePreviewActive_) {
    qCCritical(lcLivePreview, "Resetting stale live preview state");
    resetLivePreviewState();
  }
  if (!s_.permissions.speechRecognitionAuthorized()) {
    qCInfo(lcLivePreview, "Live preview skipped: Apple Speech not authorized");
    return;
  }
  // Partial results are posted to the application object's thread. The QPointer and the active
  // flag drop them once the coordinator is gone or the preview has stopped.
  QPointer<RecordingCoordinator> self(this);
  s_.appleSpeechService.setOnPartialResult([self](const QString& text) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self, text] {
          if (self && self->livePreviewActive_) self->dictation_.setStreamingText(removeCJKSpacing(text));
        },
        Qt::QueuedConnection);
  });
  try {
    s_.appleSpeechService.startExternalBufferRecognition(s_.host.selectedLanguage(), true);
  } catch (const std::exception& error) {
    qCCritical(lcLivePreview, "Live preview failed to start: %s", qUtf8Printable(log::redact(errorDescription(error))));
    // Both callbacks are cleared so nothing feeds or reports from a recogniser that did not start;
    // livePreviewActive_ stays false.
    s_.appleSpeechService.setOnPartialResult({});
    s_.audioCaptureService.setOnRawAudioBuffer({});
    return;
  }
  AppleSpeechService* recognizer = &s_.appleSpeechService;
  // This captures the service rather than the coordinator, and buffers are appended only while
  // recognitionRequest() returns a request.
  s_.audioCaptureService.setOnRawAudioBuffer([recognizer](const PcmBuffer& buffer) {
    if (auto request = recognizer->recognitionRequest()) request->append(buffer);
  });
  // The flag is set only once both callbacks are in place. The new session ID lets stopLivePreview
  // tell this preview apart from a later one.
  livePreviewActive_ = true;
  livePreviewSessionID_ = QUuid::createUuid();
  qCInfo(lcLivePreview, "Live preview started (shared audio engine, onDevice=true)");
}

QCoro::Task<> RecordingCoordinator::stopLivePreview() {
  if (!livePreviewActive_) co_return;
  // Both IDs are taken before the await so that afterwards the code can see whether another
  // preview or recording began while the recogniser finished.
  const auto previewID = livePreviewSessionID_;
  const uint64_t sessionID = sessionID_;
  livePreviewActive_ = false;
  // The audio feed is cut first, so no more buffers reach the recogniser while it produces its
  // final text.
  s_.audioCaptureService.setOnRawAudioBuffer({});
  const CancellationToken lifetime = lifetime_.token();
  QString text;
  try {
    // A failure while stopping leaves the text empty; only the log line below is skipped.
    text = co_await s_.appleSpeechService.stopExternalBufferRecognition();
  } catch (const std::exception&) {
  }
  // If the coordinator's lifetime ended during the await, no member may be touched.
  if (lifetime.isCancelled()) co_return;
  // A recording started meanwhile owns the recogniser's callback now, preview or not.
  if (livePreviewSessionID_ == previewID && sessionID_ == sessionID) {
    s_.appleSpeechService.setOnPartialResult({});
    livePreviewSessionID_.reset();
  }
  if (!text.isEmpty()) qCInfo(lcLivePreview, "Live preview final text: %s", qUtf8Printable(log::redact(text)));
}

void RecordingCoordinator::resetLivePreviewState() {
  livePreviewActive_ = false;
  livePreviewSessionID_.reset();
  s_.audioCaptureService.setOnRawAudioBuffer({});
  s_.appleSpeechService.setOnPartialResult({});
  s_.appleSpeechService.tearDown();
  s_.appleSpeechService.clearCachedRecognizer();
  // The transcript is reset under the service's own lock.
  std::lock_guard guard(s_.appleSpeechService.lock());
  s_.appleSpeechService.resetTranscript();
}

}  // namespace parlwise
