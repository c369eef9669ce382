/*
 * Turns a text into speech and plays it. speak() stops any earlier run, records the new input,
 * moves the state to synthesizing and queues run() with a fresh run ID and cancellation token.
 * run() picks the local route or one of four cloud routes. Streaming routes start playback when
 * the first sample rate arrives and then feed PCM chunks into it; other routes play the finished
 * WAV. Every delayed step and callback compares its run ID with _activeRunID, so work from a
 * stopped or replaced run does nothing. The same class also creates, swaps and unloads the local
 * engine and downloads its model files with progress reporting.
 */
#include "readaloud/service/TTSReadAloudService.h"

#include <QMetaObject>
#include <cmath>

#include "foundation/Log.h"
#include "foundation/TextMetrics.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "tts/records/TextChunker.h"
#include "readaloud/service/ReadAloudDebugReport.h"
#include "readaloud/service/ReadAloudSettings.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"
#include "tts/qwen3/Qwen3TTSModelFiles.h"

PARLWISE_DEFINE_LOG(lcReadAloud, "TTS/ReadAloudService")
PARLWISE_DEFINE_LOG(lcServiceGeminiLive, "TTS/GeminiLive")

namespace parlwise {

namespace {

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Seconds from the start to the first audio, to three decimals; for example 1.25 s gives "1.250".
// A stream that never produced audio gives "n/a" in the debug report.
QString elapsedText(std::optional<Clock::TimePoint> firstAudio, Clock::TimePoint startedAt) {
  if (!firstAudio) return QStringLiteral("n/a");
  return QString::asprintf("%.3f", std::chrono::duration<double>(*firstAudio - startedAt).count());
}

}  // namespace

// What a route hands back to run(). streamed = true means the audio has already gone into
// streaming playback, so run() must not also play the WAV.
struct TTSReadAloudService::RouteOutcome {
  TTSResult result;
  bool streamed = false;
};

// Owned through a shared_ptr by a streaming route and its callbacks. It holds the time of the
// first audio and the live chunk and byte counts for the debug report.
struct TTSReadAloudService::StreamRecord {
  std::optional<Clock::TimePoint> firstAudio;
  long long chunks = 0;
  long long bytes = 0;
};

QString TTSReadAloudService::rawValue(EngineKind kind) {
  return kind == EngineKind::local ? QStringLiteral("local") : QStringLiteral("cloud");
}

// Inverse of rawValue(). Any other string, including "Cloud" with a capital letter, gives nullopt.
std::optional<TTSReadAloudService::EngineKind> TTSReadAloudService::engineKindFromRawValue(const QString& raw) {
  if (raw == QLatin1String("cloud")) return EngineKind::cloud;
  if (raw == QLatin1String("local")) return EngineKind::local;
  return std::nullopt;
}

// playback, defaults and clock are held by reference, so they must outlive the service.
TTSReadAloudService::TTSReadAloudService(ReadAloudEngines engines, TTSPlayback& playback, UserDefaultsStore& defaults,
                                         Clock& clock, QObject* parent)
    : QObject(parent), engines_(std::move(engines)), defaults_(defaults), clock_(clock), _playback(playback) {}

// Cancelling the token lets an engine that is still working stop. Cutting the load-state
// connection stops the engine's signal from reaching this object after it is destroyed.
TTSReadAloudService::~TTSReadAloudService() {
  if (_activeTask) _activeTask->cancel();
  QObject::disconnect(_localEngineStateCancellable);
}

// MARK: runs

void TTSReadAloudService::speak(const TTSRequest& request, EngineKind engineKind) {
  // Runs first so that the earlier run is cancelled and its audio stopped before any of the new
  // run's state is set. It also sets the state to idle, so empty text leaves the service idle.
  stop();
  const QString trimmed = request.text.trimmed();
  // Whitespace-only text returns here and keeps the previous last-input, voice and engine values.
  if (trimmed.isEmpty()) return;
  _lastInputCharCount = static_cast<int>(characterCount(trimmed));
  if (_lastInputText != trimmed) {
    _lastInputText = trimmed;
    emit lastInputTextChanged();
  }
  if (_lastVoice != request.voice) {
    _lastVoice = request.voice;
    emit lastVoiceChanged();
  }
  if (_lastEngineKind != engineKind) {
    _lastEngineKind = engineKind;
    emit lastEngineKindChanged();
  }
  // Clearing these means lastWAVURL stays empty until this run succeeds.
  _lastWAVURL.clear();
  _lastAudioDurationSeconds = 0;
  setState({Phase::synthesizing, {}});

  TTSRequest runRequest = request;
  runRequest.text = trimmed;
  // A new ID for every run. Once a later speak() or stop() replaces or clears _activeRunID, all of
  // this run's pending steps and callbacks turn into no-ops.
  const QUuid runID = QUuid::createUuid();
  // The token is kept in _activeTask, which stop() and failRun() cancel, and it is handed to the
  // run and to its engine.
  const CancellationToken cancel;
  _activeRunID = runID;
  _activeTask = cancel;
  // The run starts from the event loop, after speak() has returned.
  QMetaObject::invokeMethod(
      this, [this, runRequest, engineKind, runID, cancel] { run(runRequest, engineKind, runID, cancel); },
      Qt::QueuedConnection);
}

// Clears the run ID but leaves _playbackOwnerRunID as it is. A finishing run therefore still knows
// whether the playback held its audio.
void TTSReadAloudService::stop() {
  if (_activeTask) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] run stopped");
    _activeTask->cancel();
  }
  _activeTask.reset();
  _activeRunID.reset();
  _playback.stop();
  setState({Phase::idle, {}});
}

bool TTSReadAloudService::isActiveRun(const QUuid& runID) const { return _activeRunID && *_activeRunID == runID; }

// With no hold function set, playback is never held.
bool TTSReadAloudService::playbackHeld() const { return playbackHold_ && playbackHold_(); }

// Finishing leaves both the state and the playback alone, unlike failRun(). Calling it for a run
// that is not active does nothing.
void TTSReadAloudService::finishRun(const QUuid& runID) {
  if (!isActiveRun(runID)) return;
  _activeRunID.reset();
  _activeTask.reset();
}

// Cancelling first tells the engine to stop producing audio. Then playback stops and the message
// is published as the failed state.
void TTSReadAloudService::failRun(const QUuid& runID, const QString& message) {
  if (!isActiveRun(runID)) return;
  if (_activeTask) _activeTask->cancel();
  _activeRunID.reset();
  _activeTask.reset();
  _playback.stop();
  setState(State::failed(message));
}

// The QPointer guard is checked after every suspension, because the service can be destroyed while
// a route is awaited.
QCoro::Task<> TTSReadAloudService::run(TTSRequest request, EngineKind kind, QUuid runID, CancellationToken cancel) {
  QPointer<TTSReadAloudService> self(this);
  // speak() queued this call. A stop() or a newer speak() issued in between makes it return before
  // any work.
  if (!isActiveRun(runID)) co_return;
  try {
    std::optional<RouteOutcome> outcome;
    if (kind == EngineKind::local) {
      auto route = localRoute(request, runID, cancel);
      outcome = co_await std::move(route);
    } else {
      auto route = cloudRoute(request, runID, cancel);
      outcome = co_await std::move(route);
    }
    // An empty outcome comes only from localRoute() when the engine was not ready; that route has
    // already set the failed state.
    if (!self || !outcome) co_return;
    if (cancel.isCancelled() || !isActiveRun(runID)) {
      qCInfo(lcReadAloud, "[TTS/ReadAloudService] cancelled after synthesis");
      // Only this run's own stream: a newer run's stream or file is not this run's to stop.
      if (outcome->streamed && _playbackOwnerRunID == runID) _playback.stop();
      co_return;
    }
    _lastWAVURL = outcome->result.wavURL;
    _lastAudioDurationSeconds = outcome->result.metrics.audioDurationSeconds;
    // Streaming routes are usually ready already, set by handleFirstAudio(); setState() then emits
    // nothing.
    setState({Phase::ready, {}});
    // Optional callback. Local runs that name no voice also report the configured cloud voice.
    if (engines_.logAnalyticsEvent) {
      engines_.logAnalyticsEvent(
          QStringLiteral("tts_usage"),
          {{"trigger", kind == EngineKind::local ? QStringLiteral("local_synthesis") : QStringLiteral("cloud_synthesis")},
           {"char_count", _lastInputCharCount},
           {"voice_id", request.voice.value_or(ReadAloudSettings::configuredVoice(defaults_))},
           {"video_export", false}});
    }
    // Streamed outcomes are already playing, so only file results are played here.
    if (!outcome->streamed) {
      if (playbackHeld()) {
        // The speech would be recorded into the dictation; its file stays for a later play.
        qCInfo(lcReadAloud, "[TTS/ReadAloudService] not played: a dictation is recording");
      } else {
        // The owner is recorded before playing, so a later cancellation check can tell that this
        // file belongs to this run.
        _playbackOwnerRunID = runID;
        _playback.play(outcome->result.wavURL);
      }
    }
    finishRun(runID);
  } catch (const CancellationError&) {
    if (!self || !isActiveRun(runID)) co_return;
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] cancelled during synthesis");
    _playback.stop();
    finishRun(runID);
  } catch (const std::exception& error) {
    if (!self || !isActiveRun(runID)) co_return;
    qCCritical(lcReadAloud, "[TTS/ReadAloudService] synthesis failed: %s", qUtf8Printable(describe(error)));
    _playback.stop();
    setState(State::failed(describe(error)));
    finishRun(runID);
  }
}

// MARK: cloud routes

TTSRequest TTSReadAloudService::pacedRequest(const TTSRequest& request, float playbackRate) {
  // Picks a pace note from the rate. For example 1.6 gives the "briskly" note, 2.0 the "fast"
  // note, and 1.2 returns the request unchanged.
  const double r = playbackRate;
  const char* note = nullptr;
  if (r >= 1.75) {
    note = "Director's notes: Read the transcript at a fast but still clear pace. Do not skip, summarize, or add words.";
  } else if (r >= 1.5) {
    note = "Director's notes: Read the transcript briskly while keeping pronunciation clear. Do not skip, summarize, or "
           "add words.";
  } else if (r >= 1.25) {
    note = "Director's notes: Read the transcript slightly briskly while keeping pronunciation clear. Do not skip, "
           "summarize, or add words.";
  }
  if (!note) return request;
  TTSRequest paced = request;
  const QString own = request.extraInstruction.value_or(QString());
  // A caller's own instruction comes first and the note is appended on a new line. A
  // whitespace-only instruction is replaced by the note alone.
  paced.extraInstruction =
      own.trimmed().isEmpty() ? QString::fromUtf8(note) : own + u'\n' + QString::fromUtf8(note);
  return paced;
}

// Faster playback drains audio delivered in real time sooner, so the prebuffer grows with the
// rate. For example 1.0 gives 0.35 s, 1.25 gives 0.8 s, 1.3 gives 1.5 s and 2.0 gives 2.5 s.
double TTSReadAloudService::livePrebufferSeconds(float playbackRate) {
  if (playbackRate <= 1.0f) return 0.35;
  if (playbackRate <= 1.25f) return 0.8;
  if (playbackRate <= 1.5f) return 1.5;
  return 2.5;
}

// Settings are read when the run starts. Routes are tried in this order: high quality, then live,
// then parallel streaming when the text splits into several chunks, then a single batch.
QCoro::Task<TTSReadAloudService::RouteOutcome> TTSReadAloudService::cloudRoute(TTSRequest request, QUuid runID,
                                                                         CancellationToken cancel) {
  const QString voice = request.voice.value_or(ReadAloudSettings::configuredVoice(defaults_));
  const ReadAloudSettings settings = ReadAloudSettings::read(defaults_);
  const auto chars = static_cast<long>(characterCount(request.text));
  const Clock::TimePoint startedAt = clock_.now();
  // The rate is read once here. A rate change during the run does not change the note or the
  // prebuffer.
  const float rate = _playback.rate();
  const TTSRequest paced = pacedRequest(request, rate);
  const QString& model = settings.batchModel;

  // High quality wins even when the live setting is on. It makes one request for the whole text
  // and plays the result as a file.
  if (settings.highQualityMode) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] route=high-quality (single batch) chars=%ld voice=%s model=%s", chars,
           qUtf8Printable(voice), qUtf8Printable(model));
    auto synthesis = engines_.cloudSynthesize(paced, model, voice, cancel);
    TTSResult result = co_await std::move(synthesis);
    writeDebugReport(result, QStringLiteral("high-quality"), {{"progressivePlayed", "false"}}, startedAt);
    co_return RouteOutcome{std::move(result), false};
  }
  if (settings.useLiveAPI) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] route=live-api chars=%ld voice=%s rate=%fx", chars,
           qUtf8Printable(voice), double(rate));
    // The live route gets the unpaced request; it handles the rate through its prebuffer instead
    // of a note.
    auto live = liveRoute(request, voice, runID, startedAt, cancel);
    TTSResult result = co_await std::move(live);
    co_return RouteOutcome{std::move(result), true};
  }
  // Chunking is done here only to count chunks. The streaming engine receives the same size limits
  // and does its own splitting.
  const auto chunkCount = static_cast<int>(chunkTextForSynthesis(request.text, kTargetChunkSize, kMaxChunkSize).size());
  if (chunkCount > 1) {
    auto streaming = batchParallelStreamingRoute(paced, chunkCount, voice, model, runID, startedAt, cancel);
    TTSResult result = co_await std::move(streaming);
    co_return RouteOutcome{std::move(result), true};
  }
  // Short text that fits in one chunk is synthesized in one call and played as a file once done.
  qCInfo(lcReadAloud, "[TTS/ReadAloudService] route=batch-single chars=%ld voice=%s model=%s", chars,
         qUtf8Printable(voice), qUtf8Printable(model));
  auto synthesis = engines_.cloudSynthesize(paced, model, voice, cancel);
  TTSResult result = co_await std::move(synthesis);
  writeDebugReport(result, QStringLiteral("batch-single"), {{"chunks", "1"}}, startedAt);
  co_return RouteOutcome{std::move(result), false};
}

// Called from the sample-rate callback. Once it succeeds, the state becomes ready and later calls
// return at the phase check. It also returns after stop() or failRun().
void TTSReadAloudService::handleFirstAudio(const QUuid& runID, int sampleRate, double prebufferSeconds,
                                           StreamRecord& record, Clock::TimePoint startedAt, bool live) {
  if (!isActiveRun(runID) || _state.phase != Phase::synthesizing) return;
  // A held playback ends the whole run through stop(); the audio is not buffered for later.
  if (playbackHeld()) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] not played: a dictation is recording");
    stop();
    return;
  }
  // A playback that cannot start fails the run, and failRun() also cancels the engine.
  if (!_playback.startStreaming(sampleRate, prebufferSeconds)) {
    failRun(runID, tr("Failed to start streaming playback."));
    return;
  }
  _playbackOwnerRunID = runID;
  // The run counts as ready once audio starts, before synthesis finishes.
  setState({Phase::ready, {}});
  record.firstAudio = clock_.now();
  const QString elapsed =
      QString::asprintf("%.3fs", std::chrono::duration<double>(*record.firstAudio - startedAt).count());
  if (live) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] firstAudioReady (live) sr=%ldHz elapsed=%s prebuffer=%fs",
           long(sampleRate), qUtf8Printable(elapsed), prebufferSeconds);
  } else {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] firstAudioReady sr=%ldHz elapsed=%s", long(sampleRate),
           qUtf8Printable(elapsed));
  }
}

QCoro::Task<TTSResult> TTSReadAloudService::batchParallelStreamingRoute(TTSRequest paced, int chunkCount, QString voice,
                                                                         QString model, QUuid runID,
                                                                         Clock::TimePoint startedAt,
                                                                         CancellationToken cancel) {
  qCInfo(lcReadAloud, "[TTS/ReadAloudService] route=batch-parallel-streaming chars=%ld chunks=%ld voice=%s model=%s",
         long(characterCount(paced.text)), long(chunkCount), qUtf8Printable(voice), qUtf8Printable(model));
  QPointer<TTSReadAloudService> self(this);
  auto record = std::make_shared<StreamRecord>();
  // A prebuffer of 0 starts playback with the first chunk.
  auto onSampleRate = [self, runID, record, startedAt](int sampleRate) {
    if (self) self->handleFirstAudio(runID, sampleRate, 0, *record, startedAt, false);
  };
  // The run-ID check keeps a stale run's chunks out of a newer run's stream.
  auto onChunk = [self, runID](int index, const QByteArray& pcm16) {
    if (!self || !self->isActiveRun(runID)) return;
    qCDebug(lcReadAloud, "[TTS/ReadAloudService] enqueue chunk #%ld bytes=%ld", long(index), long(pcm16.size()));
    self->_playback.enqueueStreamingPCM16(pcm16);
  };
  auto synthesis = engines_.cloudSynthesizeStreaming(paced, model, voice, kStreamingParallelism, kTargetChunkSize,
                                                     kMaxChunkSize, onSampleRate, onChunk, cancel);
  // The service may be gone after this await. Throwing a cancellation makes run() return without
  // touching members.
  TTSResult result = co_await std::move(synthesis);
  if (!self) throw CancellationError();
  // A stale run's stream is gone; finishing now would end the newer run's stream.
  if (isActiveRun(runID)) _playback.finishStreaming();
  writeDebugReport(result, QStringLiteral("batch-parallel-streaming"),
                   {{"chunks", QString::number(chunkCount)},
                    {"targetChunkSize", QString::number(kTargetChunkSize)},
                    {"maxChunkSize", QString::number(kMaxChunkSize)},
                    {"firstAudioElapsedSec", elapsedText(record->firstAudio, startedAt)}},
                   startedAt);
  co_return result;
}

// Takes the unpaced request, with the prebuffer chosen from the rate read at the start.
QCoro::Task<TTSResult> TTSReadAloudService::liveRoute(TTSRequest request, QString voice, QUuid runID,
                                                       Clock::TimePoint startedAt, CancellationToken cancel) {
  QPointer<TTSReadAloudService> self(this);
  auto record = std::make_shared<StreamRecord>();
  const float rate = _playback.rate();
  const double prebuffer = livePrebufferSeconds(rate);
  auto onSampleRate = [self, runID, record, startedAt, prebuffer](int sampleRate) {
    if (self) self->handleFirstAudio(runID, sampleRate, prebuffer, *record, startedAt, true);
  };
  auto onAudioChunk = [self, runID, record](const QByteArray& pcm16) {
    if (!self || !self->isActiveRun(runID)) return;
    record->chunks += 1;
    record->bytes += pcm16.size();
    // Logs chunks 1, 51, 101 and so on, which keeps debug output low on long streams.
    if (record->chunks % 50 == 1) {
      qCDebug(lcReadAloud, "[TTS/ReadAloudService] live chunk #%ld bytes=%ld totalBytes=%ld", long(record->chunks),
              long(pcm16.size()), long(record->bytes));
    }
    self->_playback.enqueueStreamingPCM16(pcm16);
  };
  std::optional<TTSResult> result;
  // Cancellation passes through without a log. Other errors are logged to the live category and
  // rethrown, so run() fails the run.
  try {
    auto synthesis = engines_.liveSynthesize(request, voice, onSampleRate, onAudioChunk, cancel);
    result = co_await std::move(synthesis);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    qCCritical(lcServiceGeminiLive, "[TTS/GeminiLive] streaming failed: %s", qUtf8Printable(describe(error)));
    throw;
  }
  if (!self) throw CancellationError();
  if (isActiveRun(runID)) _playback.finishStreaming();
  writeDebugReport(*result, QStringLiteral("live-api"),
                   {{"chunks", QString::number(record->chunks)},
                    {"totalChunkBytes", QString::number(record->bytes)},
                    {"firstAudioElapsedSec", elapsedText(record->firstAudio, startedAt)},
                    {"prebufferSec", QString::asprintf("%.2f", prebuffer)},
                    {"playbackRateExceedsRealtimeDelivery", rate > 1.0f ? "true" : "false"}},
                   startedAt);
  co_return std::move(*result);
}

// Reads the settings again, so the report shows the values in effect when synthesis ended. The
// report is stored, announced and logged.
void TTSReadAloudService::writeDebugReport(const TTSResult& result, const QString& route,
                                           const std::map<QString, QString>& extras, Clock::TimePoint startedAt) {
  const ReadAloudSettings settings = ReadAloudSettings::read(defaults_);
  const QString report = makeReadAloudDebugReport(
      {result.metrics, route, extras, clock_.secondsSince(startedAt), clock_.wallNow(), settings, _playback.rate()});
  _lastDebugReport = report;
  emit lastDebugReportChanged();
  qCInfo(lcReadAloud, "[TTS/ReadAloudService] %s", qUtf8Printable(report));
}

// MARK: local engine

QCoro::Task<std::optional<TTSReadAloudService::RouteOutcome>> TTSReadAloudService::localRoute(
    TTSRequest request, QUuid runID, CancellationToken cancel) {
  // A missing or unloaded engine fails at once, and only while the run is still active, so a
  // stopped run keeps its idle state.
  LocalTTSEngine* engine = _localEngine.get();
  if (!engine || !engine->isLoaded()) {
    qCCritical(lcReadAloud, "[TTS/ReadAloudService] local engine not ready");
    if (isActiveRun(runID)) {
      setState(State::failed(tr("Local TTS model is not loaded. Please load the model first.")));
      finishRun(runID);
    }
    co_return std::nullopt;
  }
  const Clock::TimePoint startedAt = clock_.now();
  qCInfo(lcReadAloud, "[TTS/ReadAloudService] route=local-qwen3-full-quality chars=%ld voice=%s",
         long(characterCount(request.text)), qUtf8Printable(request.voice.value_or(QStringLiteral("default"))));
  QPointer<TTSReadAloudService> self(this);
  // The engine synthesizes the whole text before returning. The result is played as a file.
  auto synthesis = engine->synthesize(request, cancel);
  TTSResult result = co_await std::move(synthesis);
  if (!self) throw CancellationError();
  writeDebugReport(result, QStringLiteral("local-qwen3-full-quality"),
                   {{"progressivePlayed", "false"}, {"qualityMode", "full-token-generation-then-single-decode"}},
                   startedAt);
  co_return RouteOutcome{std::move(result), false};
}

// Three cases. An engine of this size that is already loaded returns at once. An engine of another
// size is unloaded and dropped. With no engine, one is made. Example: a loaded engine of another
// size is unloaded, a new one is made and prepared. An engine of the same size that is not loaded
// is kept and only prepared.
QCoro::Task<> TTSReadAloudService::prepareLocalEngine(Qwen3TTSModelSize size) {
  QPointer<TTSReadAloudService> self(this);
  if (_localEngine && _localEngine->modelSize() == size && _localEngine->isLoaded()) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] localEngine already ready for %s",
           qUtf8Printable(qwen3_tts_model_size::rawValue(size)));
    co_return;
  }
  if (_localEngine && _localEngine->modelSize() != size) {
    qCInfo(lcReadAloud, "[TTS/ReadAloudService] localEngine size changed (%s → %s) — unloading old",
           qUtf8Printable(qwen3_tts_model_size::rawValue(_localEngine->modelSize())),
           qUtf8Printable(qwen3_tts_model_size::rawValue(size)));
    LocalTTSEngine* old = _localEngine.get();
    auto unload = old->unload();
    co_await std::move(unload);
    if (!self) co_return;
    // Another call may have replaced the engine during the unload, so it is dropped only if it is
    // still the current one.
    if (_localEngine.get() == old) {
      QObject::disconnect(_localEngineStateCancellable);
      _localEngine.reset();
      emit localEngineChanged();
    }
  }
  if (!_localEngine) {
    // The factory's pointer is moved into the member, whose deleter defers deletion to the event
    // loop.
    _localEngine.reset(engines_.makeLocalEngine(size).release());
    // Binding before the signal means views see the new engine's load state at once.
    bindLocalEngineState(_localEngine.get());
    emit localEngineChanged();
  }
  // Errors from prepare() reach the caller.
  auto prepare = _localEngine->prepare();
  co_await std::move(prepare);
}

QCoro::Task<> TTSReadAloudService::unloadLocalEngine() {
  QPointer<TTSReadAloudService> self(this);
  // Disconnecting first stops state changes during the unload from reaching the views; idle is
  // published at the end.
  QObject::disconnect(_localEngineStateCancellable);
  if (LocalTTSEngine* engine = _localEngine.get()) {
    auto unload = engine->unload();
    co_await std::move(unload);
    if (!self) co_return;
  }
  if (_localEngine) {
    _localEngine.reset();
    emit localEngineChanged();
  }
  setLocalEngineLoadState(Qwen3TTSEngine::LoadState::idle());
}

// The connection is kept so that replacing or unloading the engine can cut it. The current state
// is read at once rather than waiting for the first signal.
void TTSReadAloudService::bindLocalEngineState(LocalTTSEngine* engine) {
  _localEngineStateCancellable = connect(engine, &LocalTTSEngine::loadStateChanged, this,
                                         [this, engine] { setLocalEngineLoadState(engine->loadState()); });
  setLocalEngineLoadState(engine->loadState());
}

void TTSReadAloudService::setLocalEngineLoadState(const Qwen3TTSEngine::LoadState& state) {
  // Equal states emit nothing.
  if (_localEngineLoadState == state) return;
  _localEngineLoadState = state;
  emit localEngineLoadStateChanged();
}

void TTSReadAloudService::downloadLocalModel(Qwen3TTSModelSize size) {
  // A second request while one download runs is ignored. A finished task is deleted on the event
  // loop and replaced.
  if (_localModelDownloadTask && _localModelDownloadTask->isDownloading()) return;
  if (_localModelDownloadTask) _localModelDownloadTask->deleteLater();
  auto* task = new ModelDownloadTask(qwen3_tts_model_size::repoID(size), this);
  task->setIsDownloading(true);
  task->setProgress(0);
  _localModelDownloadTask = task;
  emit localModelDownloadTaskChanged();
  auto cancel = std::make_shared<CancellationToken>();
  task->setTask(cancel);
  // The guard lets the queued run see whether the task has been deleted.
  QPointer<ModelDownloadTask> guard(task);
  QMetaObject::invokeMethod(
      this, [this, size, guard, cancel] { downloadLocalModelRun(size, guard, *cancel); }, Qt::QueuedConnection);
}

// The model repository fills progress from 0 to 0.8 and the codec repository fills 0.8 to 1.0.
QCoro::Task<> TTSReadAloudService::downloadLocalModelRun(Qwen3TTSModelSize size, QPointer<ModelDownloadTask> task,
                                                        CancellationToken cancel) {
  QPointer<TTSReadAloudService> self(this);
  const QString modelRepo = qwen3_tts_model_size::repoID(size);
  const QString codecRepo = QString::fromLatin1(kCodecRepoID);
  // Progress arrives from the downloader's own threads; each report becomes a main-thread step.
  const auto reporter = [task](double base, double span) {
    return [task, base, span](double fraction, std::optional<double> speed) {
      // A NaN or negative fraction counts as 0, and a share above the span is capped at it. For
      // example, the codec reporter with base 0.8 and span 0.2 turns fraction 0.5 into 0.9.
      const double share = std::isnan(fraction) || fraction < 0 ? 0 : std::min(span, span * fraction);
      QMetaObject::invokeMethod(
          task.data(),
          [task, value = base + share, speed] {
            // The task may be deleted before this queued step runs.
            if (!task) return;
            task->setProgress(value);
            task->setDownloadSpeed(speed.value_or(0));
          },
          Qt::QueuedConnection);
    };
  };
  // Errors other than cancellation are rethrown as download errors prefixed with the repository
  // name.
  const auto fetch = [this](const QString& repo, const QStringList& patterns, const QString& folder,
                            ReadAloudEngines::ProgressCallback progress) -> QCoro::Task<> {
    try {
      auto download = engines_.downloadRepository(repo, patterns, folder, std::move(progress));
      co_await std::move(download);
    } catch (const CancellationError&) {
      throw;
    } catch (const std::exception& error) {
      throw Qwen3TTSDownloadError::failedToDownload(repo + QStringLiteral(": ") + describe(error));
    }
  };
  try {
    const QString modelFolder = engines_.localRepoDirectory(modelRepo);
    const QString codecFolder = engines_.localRepoDirectory(codecRepo);
    // Files already in the cache complete the task at once. The revision bump makes views check
    // the cache again.
    if (Qwen3TTSModelCache::isDownloaded(modelFolder, codecFolder)) {
      if (task) {
        task->setProgress(1);
        task->setIsDownloading(false);
      }
      bumpCacheRevision();
      co_return;
    }
    // Checked before each stage, so a cancel between the two repositories skips the second.
    cancel.throwIfCancelled();
    auto model = fetch(modelRepo, qwen3_tts_model_files::talkerPatterns(), modelFolder, reporter(0, 0.8));
    co_await std::move(model);
    if (!self) co_return;
    cancel.throwIfCancelled();
    auto codec = fetch(codecRepo, qwen3_tts_model_files::codecPatterns(), codecFolder, reporter(0.8, 0.2));
    co_await std::move(codec);
    if (!self) co_return;
    if (task) {
      task->setProgress(1);
      task->setDownloadSpeed(0);
    }
    bumpCacheRevision();
    if (task) task->setIsDownloading(false);
  } catch (const CancellationError&) {
    if (task) {
      task->setError(std::nullopt);
      task->setIsDownloading(false);
    }
  } catch (const std::exception& error) {
    qCCritical(lcReadAloud, "[TTS/ReadAloudService] local model download failed: %s", qUtf8Printable(describe(error)));
    if (task) {
      task->setError(describe(error));
      task->setIsDownloading(false);
    }
  }
}

void TTSReadAloudService::bumpCacheRevision() {
  // The revision has no meaning beyond change: views compare it to know when to recheck the cache.
  ++_localModelCacheRevision;
  emit localModelCacheRevisionChanged();
}

void TTSReadAloudService::setState(State state) {
  // Equal states, compared by phase and message, emit nothing.
  if (_state == state) return;
  _state = std::move(state);
  emit stateChanged();
}

}  // namespace parlwise
