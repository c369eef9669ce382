/*
 * Runs platform speech recognition for one dictation at a time. startRecording tears down any
 * earlier session, checks the locale's model and recogniser, and picks the audio format. It then
 * starts capture through an engine tap or a Bluetooth capture that feeds converted buffers into a
 * shared request, and starts a recognition task whose handler accumulates the text. stopRecording
 * ends the audio, waits for a final result and tears down. lock_ guards the session id, texts and
 * flags that the recogniser thread touches. Callbacks carry their session id, so stale ones do
 * nothing, and pendingStartID_ lets a stop cancel a start still awaiting its model check.
 */
#include "audio/AppleSpeechAnalyzerService.h"

#include <QCoro/QCoroFuture>
#include <chrono>
#include <cmath>

#include "audio/SpeechLocales.h"
#include "foundation/Log.h"
#include "foundation/SpeechAnalyzerSupport.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Worker.h"
#include "platform/capture/AudioConverter.h"
#include "platform/speech/PlatformSpeechRecognizer.h"
#include "platform/speech/SpeechModelInventory.h"

PARLWISE_DEFINE_LOG(lcSpeechAnalyzer, "SpeechAnalyzer")

namespace parlwise {

using namespace std::chrono_literals;

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// Accepts '_' or '-': "ja_JP" gives {"ja", "JP"} and "en" gives {"en", ""}. Only the first dash
// splits, so "zh-Hant-TW" gives {"zh", "Hant-TW"}.
std::pair<QString, QString> languageAndRegion(const QString& locale) {
  QString normal = locale;
  normal.replace('_', '-');
  const int dash = normal.indexOf('-');
  if (dash < 0) return {normal, QString()};
  return {normal.left(dash), normal.mid(dash + 1)};
}

// The analyser's native format for a locale: the recogniser's, when it has a model.
std::optional<AudioFormat> bestAvailableAudioFormat(const SpeechRecognizer* transcriber) {
  // Without a recogniser there is no format; with one, the result is targetAudioFormat().
  if (!transcriber) return std::nullopt;
  return targetAudioFormat();
}

// Frames pushed and buffers dropped by the tap, logged at most every five seconds.
struct TapHealth {
  std::chrono::steady_clock::time_point lastLogTime = std::chrono::steady_clock::now();
  long yieldCount = 0;
  long droppedCount = 0;
  // A pushed buffer adds its frame count and a dropped one counts once; both counters restart
  // after each log line.
  void record(uint32_t frames, bool pushed) {
    if (pushed) {
      yieldCount += long(frames);
    } else {
      droppedCount += 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLogTime >= 5s) {
      qCInfo(lcSpeechAnalyzer, "Tap health: yielded %ld samples, dropped %ld buffers in last ~5s", yieldCount,
             droppedCount);
      yieldCount = 0;
      droppedCount = 0;
      lastLogTime = now;
    }
  }
};

// One converted buffer sized from the rate ratio plus one frame; absent when conversion fails.
std::optional<PcmBuffer> convertForAnalyzer(AudioConverter& converter, const PcmBuffer& buffer, AudioFormat format) {
  // Example: 4096 frames at 48000 Hz converted to 16000 Hz give 1365 + 1 = 1366 frames, with the
  // extra frame covering the truncation.
  const auto capacity = uint32_t(format.sampleRate / buffer.format.sampleRate * double(buffer.frameLength())) + 1;
  PcmBuffer out(format, capacity);
  if (!converter.convert(buffer, out)) return std::nullopt;
  return out;
}

}  // namespace

// A null factory falls back to the platform recogniser.
AppleSpeechAnalyzerService::AppleSpeechAnalyzerService(Clock& clock, SpeechRecognizerFactory recognizers,
                                                       QObject* parent)
    : QObject(parent),
      clock_(clock),
      recognizers_(recognizers ? std::move(recognizers) : PlatformSpeechRecognizer::factory()) {}

// The teardown is forced, so it also marks a waiting start abandoned and clears any session.
AppleSpeechAnalyzerService::~AppleSpeechAnalyzerService() { teardown(std::nullopt, true); }

const QSet<QString>& AppleSpeechAnalyzerService::supportedLanguages() {
  // Built once on the first call and shared by all instances.
  static const QSet<QString> languages(speechAnalyzerSupportedLanguages().begin(),
                                       speechAnalyzerSupportedLanguages().end());
  return languages;
}

QCoro::Task<bool> AppleSpeechAnalyzerService::isModelInstalled(QString language) {
  // Both sides are reduced to language and region, so an installed "ja_JP" matches a wanted
  // "ja-JP".
  const auto wanted = languageAndRegion(speechLocaleIdentifier(language));
  // The inventory looks at files; that stays off the main thread.
  const QStringList installed = co_await runOnWorker([] { return SpeechModelInventory::installedLocales(); });
  for (const QString& locale : installed)
    if (languageAndRegion(locale) == wanted) co_return true;
  co_return false;
}

QCoro::Task<void> AppleSpeechAnalyzerService::downloadModel(QString language) {
  const QString locale = speechLocaleIdentifier(language);
  // Nothing is downloaded: an installed model returns at once, and otherwise this always throws,
  // naming the package to install when the inventory knows one.
  if (co_await isModelInstalled(language)) co_return;
  qCInfo(lcSpeechAnalyzer, "Downloading SpeechAnalyzer model for %s", qUtf8Printable(locale));
  // Models come with the distribution's packages; the user is told which one to install.
  const QString package = SpeechModelInventory::packageForLocale(locale);
  if (package.isEmpty())
    throw SpeechAssetError(QStringLiteral("Speech recognition is not available for %1.").arg(locale));
  throw SpeechAssetError(
      QStringLiteral("Install the package \"%1\" to recognize speech in %2.").arg(package, locale));
}

bool AppleSpeechAnalyzerService::isRunning() const {
  std::lock_guard guard(lock_);
  return currentSessionID_.has_value();
}

// Reads guarded state without locking; every caller here already holds lock_.
bool AppleSpeechAnalyzerService::isCurrentSession(const QUuid& id) const {
  return currentSessionID_ && *currentSessionID_ == id;
}

void AppleSpeechAnalyzerService::prewarm() {
  // Without microphone access or a default input device, nothing is prepared.
  if (!microphoneAccessGranted()) return;
  const QByteArray device = defaultInputDeviceId();
  if (device.isEmpty()) return;
  // An engine prepared for a different device is dropped, so a stale input is not reused.
  if (prewarmedEngine_ && prewarmedInputDeviceID_ != device) {
    qCInfo(lcSpeechAnalyzer, "Input device changed (prewarm), discarding stale engine");
    discardPrewarmedEngine();
  }
  if (!prewarmedEngine_) {
    prewarmedEngine_ = std::make_unique<AudioEngine>();
    prewarmedInputDeviceID_ = device;
  }
  if (!cachedAnalyzerFormat_) {
    // The lookup is the same for every language; one answer serves all later recognitions.
    if (auto format = bestAvailableAudioFormat(recognizers_("ja-JP").get())) {
      cachedAnalyzerFormat_ = format;
      qCInfo(lcSpeechAnalyzer, "Analyzer format cached: %fHz, %uch", format->sampleRate, format->channelCount);
    }
  }
  qCInfo(lcSpeechAnalyzer, "SpeechAnalyzer engine prewarmed (deviceID=%s)", device.constData());
}

std::optional<AudioFormat> AppleSpeechAnalyzerService::analyzerFormat(SpeechRecognizer& transcriber) {
  // Tried in order: the cached format, then the recogniser's (cached for later), then
  // targetAudioFormat() as the last answer.
  if (cachedAnalyzerFormat_) return cachedAnalyzerFormat_;
  if (auto format = bestAvailableAudioFormat(&transcriber)) {
    cachedAnalyzerFormat_ = format;
    return format;
  }
  return targetAudioFormat();
}

std::pair<std::unique_ptr<AudioEngine>, bool> AppleSpeechAnalyzerService::takeAudioEngine() {
  const QByteArray device = defaultInputDeviceId();
  // The prewarmed engine is reused only for the device it was built for; the returned bool says
  // whether it was reused.
  if (prewarmedEngine_ && device == prewarmedInputDeviceID_) {
    auto engine = std::move(prewarmedEngine_);
    prewarmedInputDeviceID_.clear();
    qCInfo(lcSpeechAnalyzer, "Using prewarmed SpeechAnalyzer engine (deviceID=%s)", device.constData());
    return {std::move(engine), true};
  }
  if (prewarmedEngine_)
    qCInfo(lcSpeechAnalyzer, "Discarding stale prewarmed engine (deviceID changed: %s → %s)",
           prewarmedInputDeviceID_.constData(), device.constData());
  discardPrewarmedEngine();
  return {std::make_unique<AudioEngine>(), false};
}

void AppleSpeechAnalyzerService::abandonIfReplaced(const QUuid& sessionID) {
  // Passes only while this start is still the pending one and no stop or forced teardown has
  // marked it abandoned.
  if (pendingStartID_ == sessionID && !pendingStartAbandoned_) return;
  // The dictation ended (or a newer one began) while this start waited: nothing may run.
  if (pendingStartID_ == sessionID) pendingStartID_.reset();
  qCInfo(lcSpeechAnalyzer, "SpeechAnalyzer start abandoned");
  throw CancellationError();
}

QCoro::Task<void> AppleSpeechAnalyzerService::startRecording(QString language) {
  {
    std::lock_guard guard(lock_);
    // The running session's text is kept, so a stopRecording still waiting on that session can
    // return it after the teardown below ends it.
    if (currentSessionID_) handedOver_ = std::make_pair(*currentSessionID_, committedText_ + volatileText_);
  }
  // Forced, so an older start still awaiting its check is marked abandoned before this one
  // registers.
  teardown(std::nullopt, true);
  const QString locale = speechLocaleIdentifier(language);
  const QUuid sessionID = QUuid::createUuid();
  pendingStartID_ = sessionID;
  pendingStartAbandoned_ = false;

  const CancellationToken alive = lifetime_.token();
  const bool installed = co_await isModelInstalled(language);
  // If lifetime_ was cancelled during the await, this throws before any member is touched.
  alive.throwIfCancelled();
  abandonIfReplaced(sessionID);
  // Each failure path clears pendingStartID_, so a later stop never sees a start that no longer
  // exists.
  if (!installed) {
    pendingStartID_.reset();
    qCCritical(lcSpeechAnalyzer, "SpeechAnalyzer model not installed for locale: %s", qUtf8Printable(locale));
    throw AppleSpeechError();
  }
  auto transcriber = recognizers_(locale);
  if (!transcriber || !transcriber->isAvailable()) {
    pendingStartID_.reset();
    qCCritical(lcSpeechAnalyzer, "SpeechAnalyzer model not installed for locale: %s", qUtf8Printable(locale));
    throw AppleSpeechError();
  }
  const auto format = analyzerFormat(*transcriber);
  if (!format || !format->isValid()) {
    pendingStartID_.reset();
    qCCritical(lcSpeechAnalyzer, "Failed to create audio format for SpeechAnalyzer");
    throw AppleSpeechError();
  }
  pendingStartID_.reset();

  auto input = std::make_shared<SpeechRecognitionRequest>();
  input->speechGate = speechGate;
  {
    std::lock_guard guard(lock_);
    currentSessionID_ = sessionID;
    committedText_.clear();
    volatileText_.clear();
    isFinal_ = false;
    firstPartialReceived_ = false;
  }
  // Each session gets a fresh flag; teardown sets the old one, so the old result handler stops
  // even if it still runs.
  resultTaskCancelled_ = std::make_shared<std::atomic<bool>>(false);
  transcriber_ = transcriber;
  inputContinuation_ = input;

  const bool bluetooth = isDefaultInputBluetooth();
  try {
    if (!bluetooth) {
      auto [engine, prewarmed] = takeAudioEngine();
      audioEngine_ = std::move(engine);
      startEnginePath(*audioEngine_, *format, input);
      qCInfo(lcSpeechAnalyzer, "Using AVAudioEngine (prewarmed: %s)", boolText(prewarmed));
    } else {
      startBluetoothPath(*format, input);
    }
  } catch (...) {
    // This teardown is not forced and the session is current by now, so the partly started capture
    // and the session state are torn down before the exception is rethrown.
    teardown(sessionID, false);
    throw;
  }
  // Capture runs first; the request holds the early buffers until the analyser reads them.
  analyzer_ = transcriber->recognitionTask(input, resultHandler(sessionID, resultTaskCancelled_));
  // Calls watchdogFired once after firstPartialTimeoutSeconds unless teardown cancels the task
  // first.
  firstPartialTimeoutTask_ =
      clock_.schedule(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(firstPartialTimeoutSeconds)),
                      [this, sessionID] { watchdogFired(sessionID); });
  qCInfo(lcSpeechAnalyzer, "SpeechAnalyzer recognition started (language: %s, locale: %s, bluetooth: %s)",
         qUtf8Printable(language), qUtf8Printable(locale), boolText(bluetooth));
}

void AppleSpeechAnalyzerService::startEnginePath(AudioEngine& engine, AudioFormat format,
                                                 std::shared_ptr<SpeechRecognitionRequest> input) {
  // The engine is prepared before its input format is read, and that format becomes the
  // converter's source.
  engine.prepare();
  const AudioFormat captureFormat = engine.inputFormat();
  std::shared_ptr<AudioConverter> converter = AudioConverter::make(captureFormat, format);
  auto health = std::make_shared<TapHealth>();
  engine.installTap(4096, [converter, format, input, health](const PcmBuffer& buffer) {
    bool pushed = false;
    // Without a converter, buffers go in unchanged; a failed conversion drops the buffer and
    // counts it as dropped.
    if (converter) {
      if (auto out = convertForAnalyzer(*converter, buffer, format)) {
        input->append(*out);
        pushed = true;
      }
    } else {
      input->append(buffer);
      pushed = true;
    }
    health->record(buffer.frameLength(), pushed);
  });
  engine.start();
  AudioEngine* observed = &engine;
  if (configChangeObserver_) QObject::disconnect(configChangeObserver_);
  // The engine is compared by address, so a signal from an engine that was replaced or torn down
  // is ignored. Ending the audio lets the recognition finish with what it already has.
  configChangeObserver_ = QObject::connect(&engine, &AudioEngine::configurationChanged, this, [this, observed] {
    if (audioEngine_.get() != observed) return;
    qCCritical(lcSpeechAnalyzer, "SpeechAnalyzer audio configuration changed — ending session for recovery");
    if (inputContinuation_) inputContinuation_->endAudio();
    if (onAudioConfigurationChanged) onAudioConfigurationChanged();
  });
  qCInfo(lcSpeechAnalyzer, "Audio engine started, waiting for analyzer...");
}

void AppleSpeechAnalyzerService::startBluetoothPath(AudioFormat format,
                                                    std::shared_ptr<SpeechRecognitionRequest> input) {
  auto capture = std::make_unique<BluetoothAudioCapture>();
  // Lives as long as the capture, touched only on its thread.
  struct ConverterCache {
    std::unique_ptr<AudioConverter> converter;
    std::optional<AudioFormat> sourceFormat;
  };
  auto cache = std::make_shared<ConverterCache>();
  capture->start([cache, format, input](const SampleBuffer& sampleBuffer) {
    auto pcm = makePCMBuffer(sampleBuffer);
    if (!pcm) return;
    // The converter is rebuilt whenever the incoming format changes mid-stream. Buffers that
    // cannot become PCM or cannot be converted are dropped without being counted.
    if (!cache->converter || !cache->sourceFormat || *cache->sourceFormat != pcm->format) {
      cache->converter = AudioConverter::make(pcm->format, format);
      cache->sourceFormat = pcm->format;
    }
    if (!cache->converter) return;
    if (auto out = convertForAnalyzer(*cache->converter, *pcm, format)) input->append(*out);
  });
  bluetoothCapture_ = std::move(capture);
  qCInfo(lcSpeechAnalyzer, "Using Bluetooth AVCaptureSession for SpeechAnalyzer");
}

SpeechResultHandler AppleSpeechAnalyzerService::resultHandler(QUuid sessionID,
                                                               std::shared_ptr<std::atomic<bool>> cancelled) {
  // Runs on the recogniser's thread, which teardown joins before this object can go away.
  return [this, sessionID, cancelled](const std::optional<SpeechRecognitionResult>& result,
                                      const std::optional<std::string>& error) {
    // teardown sets this flag, so results arriving after it are dropped.
    if (cancelled->load()) return;
    if (!result) {
      if (error)
        qCCritical(lcSpeechAnalyzer, "SpeechAnalyzer result stream error: %s",
                   qUtf8Printable(log::redact(QString::fromStdString(*error))));
      return;
    }
    const QString text = QString::fromStdString(result->text);
    QString current;
    bool first = false;
    {
      std::lock_guard guard(lock_);
      if (!isCurrentSession(sessionID)) return;
      first = !firstPartialReceived_;
      firstPartialReceived_ = true;
      // A final result appends to the committed text and clears the volatile text, while a partial
      // replaces the volatile text. E.g. a final "Hello " followed by a partial "wor" gives "Hello
      // wor".
      if (result->isFinal) {
        committedText_ += text;
        volatileText_.clear();
        isFinal_ = true;
      } else {
        volatileText_ = text;
      }
      current = committedText_ + volatileText_;
    }
    if (first) qCInfo(lcSpeechAnalyzer, "SpeechAnalyzer: first partial received (isFinal=%s)", boolText(result->isFinal));
    // Called only after lock_ has been released.
    if (onPartialResult) onPartialResult(current);
  };
}

void AppleSpeechAnalyzerService::watchdogFired(QUuid sessionID) {
  {
    std::lock_guard guard(lock_);
    // Does nothing once any result has arrived or the session has changed.
    if (!isCurrentSession(sessionID) || firstPartialReceived_) return;
  }
  qCCritical(lcSpeechAnalyzer, "SpeechAnalyzer: no partial within %fs — invoking timeout handler",
             firstPartialTimeoutSeconds);
  // The session is torn down before the timeout handler runs.
  abortRecognition(sessionID);
  if (onFirstPartialTimeout) onFirstPartialTimeout();
}

void AppleSpeechAnalyzerService::abortRecognition(QUuid sessionID) {
  bool current = false;
  {
    std::lock_guard guard(lock_);
    current = isCurrentSession(sessionID);
  }
  if (!current) {
    qCInfo(lcSpeechAnalyzer, "Ignoring stale SpeechAnalyzer abort");
    return;
  }
  qCCritical(lcSpeechAnalyzer, "SpeechAnalyzer: abortRecognition (forced teardown)");
  // Ends the audio before the forced teardown.
  if (inputContinuation_) inputContinuation_->endAudio();
  teardown(sessionID, false);
}

QCoro::Task<QString> AppleSpeechAnalyzerService::stopRecording() {
  std::optional<QUuid> sessionID;
  {
    std::lock_guard guard(lock_);
    sessionID = currentSessionID_;
  }
  if (!sessionID) {
    // A start still waiting belongs to this dictation: it must not begin capturing afterwards.
    if (pendingStartID_) pendingStartAbandoned_ = true;
    co_return QString();
  }
  // Copied because a teardown during the await below resets analyzer_.
  auto analyzer = analyzer_;
  // Ending the audio is what lets the recognition task complete.
  if (inputContinuation_) inputContinuation_->endAudio();
  const CancellationToken alive = lifetime_.token();
  if (analyzer) co_await analyzer->completion();
  alive.throwIfCancelled();
  const auto deadline = clock_.now() + std::chrono::duration_cast<Clock::Duration>(
                                           std::chrono::duration<double>(finalizeTimeoutSeconds));
  // Polls every 50 ms until a final result arrives, the deadline passes or the session is
  // replaced.
  for (;;) {
    if (clock_.now() >= deadline) {
      qCCritical(lcSpeechAnalyzer, "Finalize timed out after 2.0s (isFinal never set)");
      break;
    }
    {
      std::lock_guard guard(lock_);
      if (!isCurrentSession(*sessionID)) {
        QString heard;
        // If a newer start replaced this session, the text handed over for it is taken once and
        // cleared.
        if (handedOver_ && handedOver_->first == *sessionID) heard = std::exchange(handedOver_, std::nullopt)->second;
        co_return heard;
      }
      if (isFinal_) break;
    }
    auto poll = sleepFor(clock_, 50ms, lifetime_);
    co_await poll;
  }
  QString text;
  {
    std::lock_guard guard(lock_);
    // After a timeout, the text may end in an unfinished volatile part; it is returned as is.
    if (isCurrentSession(*sessionID)) text = committedText_ + volatileText_;
  }
  teardown(sessionID, false);
  co_return text;
}

void AppleSpeechAnalyzerService::teardown(std::optional<QUuid> sessionID, bool force) {
  // A non-forced teardown for a session that is no longer current leaves the newer session
  // untouched.
  if (!force && sessionID) {
    bool current = false;
    {
      std::lock_guard guard(lock_);
      current = isCurrentSession(*sessionID);
    }
    if (!current) {
      qCInfo(lcSpeechAnalyzer, "Ignoring stale SpeechAnalyzer teardown");
      return;
    }
  }
  // Marks a waiting start abandoned, so it throws when its await resumes.
  if (force && pendingStartID_) pendingStartAbandoned_ = true;
  firstPartialTimeoutTask_.cancel();
  // The steps run in this order: the watchdog and the results are silenced first, then the audio
  // ends, then capture stops, and only then is the task cancelled and released.
  if (resultTaskCancelled_) *resultTaskCancelled_ = true;
  if (inputContinuation_) inputContinuation_->endAudio();
  if (bluetoothCapture_) {
    bluetoothCapture_->stop();
    bluetoothCapture_.reset();
  }
  if (configChangeObserver_) QObject::disconnect(configChangeObserver_);
  configChangeObserver_ = {};
  if (audioEngine_) {
    if (audioEngine_->isRunning()) {
      // The tap comes off and the engine stops only while it is running; reset and release follow
      // in either case.
      audioEngine_->removeTap();
      audioEngine_->stop();
    }
    audioEngine_->reset();
    audioEngine_.reset();
  }
  if (analyzer_) analyzer_->cancel();
  analyzer_.reset();
  inputContinuation_.reset();
  transcriber_.reset();
  std::lock_guard guard(lock_);
  // Cleared only if the teardown is forced, has no session id, or names the current session, so a
  // teardown for an old session cannot clear a newer one.
  if (force || !sessionID || (currentSessionID_ && *currentSessionID_ == *sessionID)) currentSessionID_.reset();
}

}  // namespace parlwise
