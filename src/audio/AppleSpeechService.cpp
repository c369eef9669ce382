/*
 * Runs one speech recognition at a time through a recogniser chosen per language. The service
 * either feeds it audio it captures itself (an engine tap or the Bluetooth capture) or leaves the
 * request for an outside feeder to append to. Results arrive on the recogniser's thread and are
 * queued to the service's thread, where the segment transcript merges them and the partial-result
 * callback receives the full text. A generation counter rises with each completed start. A stop
 * remembers the generation it began with, so a start arriving during the stop's wait hands the
 * stopping transcript over instead of erasing it.
 */
#include "audio/AppleSpeechService.h"

#include "foundation/Log.h"
#include "platform/speech/PlatformSpeechRecognizer.h"

PARLWISE_DEFINE_LOG(lcAppleSpeech, "AppleSpeech")

namespace parlwise {

using namespace std::chrono_literals;

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

// A null factory falls back to the platform factory, so passing a factory is optional.
AppleSpeechService::AppleSpeechService(Clock& clock, SpeechRecognizerFactory recognizers, QObject* parent)
    : QObject(parent),
      clock_(clock),
      recognizers_(recognizers ? std::move(recognizers) : PlatformSpeechRecognizer::factory()) {}

AppleSpeechService::~AppleSpeechService() { tearDown(); }

void AppleSpeechService::prewarm() {
  // Does nothing without microphone access, without a default input device, or while an unused
  // engine already waits. startRecording consumes the engine, so later starts build a fresh one.
  if (!microphoneAccessGranted() || defaultInputDeviceId().isEmpty() || prewarmedEngine_) return;
  prewarmedEngine_ = std::make_unique<AudioEngine>();
  qCInfo(lcAppleSpeech, "AppleSpeech engine prewarmed");
}

QCoro::Task<SpeechRecognizerAuthorizationStatus> AppleSpeechService::requestAuthorization() {
  // Recognition runs locally; there is nothing to grant.
  co_return SpeechRecognizerAuthorizationStatus::authorized;
}

std::shared_ptr<SpeechRecognitionRequest> AppleSpeechService::recognitionRequest() const {
  std::lock_guard guard(requestLock_);
  return recognitionRequest_;
}

void AppleSpeechService::setRequest(std::shared_ptr<SpeechRecognitionRequest> request) {
  std::lock_guard guard(requestLock_);
  recognitionRequest_ = std::move(request);
}

// The cached recogniser is reused only for the same language and only while it still reports
// itself available. Otherwise the factory is asked, and a null or unavailable result throws
// AppleSpeechError while the old cache entry stays in place.
std::shared_ptr<SpeechRecognizer> AppleSpeechService::chooseRecognizer(const QString& language) {
  if (cachedRecognizer_ && cachedRecognizer_->first == language && cachedRecognizer_->second->isAvailable())
    return cachedRecognizer_->second;
  auto recognizer = recognizers_(language);
  if (!recognizer || !recognizer->isAvailable()) throw AppleSpeechError();
  cachedRecognizer_ = std::make_pair(language, recognizer);
  return recognizer;
}

SpeechResultHandler AppleSpeechService::resultHandler() {
  // Text, finality and error are copied into plain values so that the queued call owns them after
  // the recogniser's buffers go away.
  return [this](const std::optional<SpeechRecognitionResult>& result, const std::optional<std::string>& error) {
    std::optional<QString> text;
    bool final = false;
    if (result) {
      text = QString::fromStdString(result->text);
      final = result->isFinal;
    }
    std::optional<QString> description;
    if (error) description = QString::fromStdString(*error);
    // The recogniser's thread: state changes happen on the main thread. Tear-down joins this
    // thread before the service goes away, and Qt drops events of a deleted receiver.
    QMetaObject::invokeMethod(
        this, [this, text, final, description] { handleRecognitionResult(text, final, description); },
        Qt::QueuedConnection);
  };
}

void AppleSpeechService::handleRecognitionResult(std::optional<QString> text, bool isFinal,
                                                 std::optional<QString> error) {
  if (text) {
    QString full;
    QString committed;
    {
      std::lock_guard guard(lock_);
      // commitSegment returns the full transcript and fills committed only when it detects a
      // recogniser reset. The lock keeps this consistent with the reads in stopRecording.
      full = transcript_.commitSegment(*text, isFinal, &committed);
    }
    if (!committed.isEmpty())
      qCInfo(lcAppleSpeech, "Segment committed (reset detected): '%s'", qUtf8Printable(log::redact(committed)));
    // The callback runs outside the lock, so it may read the transcript again without deadlocking.
    if (onPartialResult_) onPartialResult_(full);
  }
  if (error) qCCritical(lcAppleSpeech, "Recognition error: %s", qUtf8Printable(*error));
}

void AppleSpeechService::handOverStoppingTranscript() {
  // Acts only while a stop is waiting on the current generation. It snapshots the full transcript
  // under that generation, so the stop can still return it after the next start resets the
  // transcript.
  if (stoppingGeneration_ != recognitionGeneration_) return;
  std::lock_guard guard(lock_);
  handedOver_ = std::make_pair(recognitionGeneration_, transcript_.fullTranscript());
}

void AppleSpeechService::startRecording(const QString& language, bool onDevice,
                                        std::optional<SpeechLanguageModelConfiguration> customLanguageModel) {
  // Must come before tearDown and the transcript reset. For example, a stop waiting on generation
  // 3 gets (3, text) here; the start moves the generation to 4; the stop's loop sees 3 ≠ 4, exits,
  // and takes the handed-over text.
  handOverStoppingTranscript();
  tearDown();
  auto recognizer = chooseRecognizer(language);
  std::unique_ptr<AudioEngine> engine;
  if (prewarmedEngine_) {
    engine = std::move(prewarmedEngine_);
    qCInfo(lcAppleSpeech, "Using prewarmed AppleSpeech engine");
  } else {
    engine = std::make_unique<AudioEngine>();
  }
  auto request = std::make_shared<SpeechRecognitionRequest>();
  request->shouldReportPartialResults = true;
  request->speechGate = speechGate_;
  // A custom language model forces on-device recognition whatever onDevice says.
  if (customLanguageModel) {
    request->customizedLanguageModel = customLanguageModel;
    request->requiresOnDeviceRecognition = true;
  } else {
    request->requiresOnDeviceRecognition = onDevice && recognizer->supportsOnDeviceRecognition();
  }
  {
    std::lock_guard guard(lock_);
    transcript_.reset();
    // Set before the task exists, so the first result is already merged with the recogniser's
    // restart behaviour.
    transcript_.joinsRestarts = recognizer->restartsHypotheses();
  }
  // The task is created before capture starts, so the request is listening when the first buffer
  // is appended.
  auto task = recognizer->recognitionTask(request, resultHandler());
  const bool bluetooth = isDefaultInputBluetooth();
  try {
    if (bluetooth) {
      auto capture = std::make_unique<BluetoothAudioCapture>();
      // The capture callbacks hold the request by shared pointer and keep appending to it until
      // tearDown stops the capture.
      capture->start([request](const SampleBuffer& sampleBuffer) {
        if (auto pcm = makePCMBuffer(sampleBuffer)) request->append(*pcm);
      });
      bluetoothCapture_ = std::move(capture);
    } else {
      engine->prepare();
      // The tap delivers 2048-frame buffers straight to the request, with no conversion here.
      engine->installTap(2048, [request](const PcmBuffer& buffer) { request->append(buffer); });
      engine->start();
      audioEngine_ = std::move(engine);
    }
  } catch (...) {
    // Nothing was stored: the task must not outlive the failed start.
    task->cancel();
    throw;
  }
  // The request, task and new generation are stored only after capture started. A throwing start
  // therefore leaves the generation unchanged, and a waiting stop keeps its transcript.
  setRequest(request);
  recognitionTask_ = task;
  ++recognitionGeneration_;
  const bool onDeviceMode = onDevice && recognizer->supportsOnDeviceRecognition();
  qCInfo(lcAppleSpeech, "Apple Speech recognition started (language: %s, mode: %s, bluetooth: %s)",
         qUtf8Printable(language), onDeviceMode ? "onDevice" : "server", boolText(bluetooth));
}

QCoro::Task<QString> AppleSpeechService::stopRecording() {
  // stoppingGeneration_ lets a start that arrives during the wait below hand the text over to this
  // stop.
  const uint64_t generation = recognitionGeneration_;
  stoppingGeneration_ = generation;
  if (auto request = recognitionRequest()) request->endAudio();
  const auto start = clock_.now();
  // Waits at most 0.5 s, in 50 ms steps, for a final result. The wait ends early when a newer
  // start changes the generation. Because the sleep is tied to lifetime_, destroying the service
  // ends it.
  while (clock_.secondsSince(start) < 0.5 && generation == recognitionGeneration_) {
    {
      std::lock_guard guard(lock_);
      if (transcript_.isFinal) break;
    }
    auto poll = sleepFor(clock_, 50ms, lifetime_);
    co_await poll;
  }
  // Cleared only if it still names this stop, since a later stop may have replaced it.
  if (stoppingGeneration_ == generation) stoppingGeneration_.reset();
  QString transcript;
  {
    std::lock_guard guard(lock_);
    // With no newer start the current transcript is read. Otherwise the handed-over text is taken
    // if it belongs to this generation, and if it does not, the result is an empty string.
    if (generation == recognitionGeneration_) {
      transcript = transcript_.fullTranscript();
    } else if (handedOver_ && handedOver_->first == generation) {
      transcript = std::move(handedOver_->second);
      handedOver_.reset();
    }
  }
  // A recording started during the wait belongs to someone else now.
  if (generation == recognitionGeneration_) tearDown();
  co_return transcript;
}

// Captures nothing itself: the caller appends buffers through recognitionRequest(). No speech gate
// is set and no prewarmed engine is used.
void AppleSpeechService::startExternalBufferRecognition(const QString& language, bool onDevice) {
  tearDown();
  auto recognizer = chooseRecognizer(language);
  auto request = std::make_shared<SpeechRecognitionRequest>();
  request->shouldReportPartialResults = true;
  request->requiresOnDeviceRecognition = onDevice && recognizer->supportsOnDeviceRecognition();
  {
    std::lock_guard guard(lock_);
    transcript_.reset();
    transcript_.joinsRestarts = recognizer->restartsHypotheses();
  }
  recognitionTask_ = recognizer->recognitionTask(request, resultHandler());
  setRequest(request);
  ++recognitionGeneration_;
  const bool onDeviceMode = onDevice && recognizer->supportsOnDeviceRecognition();
  qCInfo(lcAppleSpeech, "Apple Speech recognition started [external buffer] (language: %s, mode: %s)",
         qUtf8Printable(language), onDeviceMode ? "onDevice" : "server");
}

QCoro::Task<QString> AppleSpeechService::stopExternalBufferRecognition() {
  QString transcript;
  {
    std::lock_guard guard(lock_);
    // Read before cancelling, so the result is whatever had arrived when the stop was called.
    transcript = transcript_.fullTranscript();
  }
  auto task = recognitionTask_;
  const uint64_t generation = recognitionGeneration_;
  if (task) {
    task->cancel();
    const auto start = clock_.now();
    // After cancelling, waits at most 0.5 s, in 10 ms steps, for the task to report completion.
    while (clock_.secondsSince(start) < 0.5 && task->state() != SpeechRecognitionTask::State::completed) {
      auto poll = sleepFor(clock_, 10ms, lifetime_);
      co_await poll;
    }
  }
  // A start during the wait owns the service now, so its task, recogniser cache and transcript are
  // left alone.
  if (generation == recognitionGeneration_) {
    tearDown();
    cachedRecognizer_.reset();
    std::lock_guard guard(lock_);
    transcript_.reset();
  }
  co_return transcript;
}

void AppleSpeechService::tearDown() {
  // Each part is checked before use, so calling this with nothing running only clears the request.
  if (recognitionTask_) {
    recognitionTask_->cancel();
    recognitionTask_.reset();
  }
  if (bluetoothCapture_) {
    bluetoothCapture_->stop();
    bluetoothCapture_.reset();
  }
  if (audioEngine_) {
    // The tap is removed and the engine stopped only while it runs. The engine is released either
    // way.
    if (audioEngine_->isRunning()) {
      audioEngine_->removeTap();
      audioEngine_->stop();
    }
    audioEngine_.reset();
  }
  setRequest(nullptr);
}

}  // namespace parlwise
