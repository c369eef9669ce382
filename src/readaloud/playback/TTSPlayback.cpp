/*
 * Drives one TTSAudioOutput at a time in two modes. play decodes a whole file with libsndfile,
 * appends it as a single finished buffer and ends on onDrained. Streaming opens an output at a
 * given rate and counts each enqueued chunk as in flight until its onBufferPlayed. It holds the
 * sink back until a prebuffer of samples has arrived, and tears down once finishStreaming was
 * called and no chunk is in flight. The rate is clamped when read from the defaults store, and
 * each setRate is stored back and passed on as the output's tempo. Outputs are released with
 * deleteLater, since teardown often runs inside their callbacks.
 */
#include "readaloud/playback/TTSPlayback.h"

#include <QFileInfo>
#include <QFile>
#include <cmath>
#include <optional>
#include <limits>
#include <sndfile.h>

#include "foundation/Log.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSAudioOutput.h"
#include "tts/records/TTSWav.h"

PARLWISE_DEFINE_LOG(lcTTSAudio, "TTSAudio")

namespace parlwise {

namespace {

float clampedStoredRate(double stored) {
  // A NaN stored value falls back to normal speed; others are clamped to 0.5–2.0, e.g. 3.0 becomes
  // 2.0.
  if (std::isnan(stored)) return 1.0f;
  return static_cast<float>(std::clamp(stored, 0.5, 2.0));
}

struct DecodedFile {
  std::vector<float> samples;
  int sampleRate = 0;
};

// Mono samples of an audio file; several channels are averaged.
std::optional<DecodedFile> decodeFile(const QString& path, QString* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
  // With a null handle, sf_strerror reports why the last open failed.
  if (!file) {
    *error = QString::fromUtf8(sf_strerror(nullptr));
    return std::nullopt;
  }
  // Room for every frame of every channel; sf_readf_float counts in frames, and the count it
  // returns, possibly fewer, sizes the result.
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  DecodedFile decoded;
  decoded.sampleRate = info.samplerate;
  decoded.samples.resize(static_cast<size_t>(frames));
  for (sf_count_t f = 0; f < frames; ++f) {
    float sum = 0;
    // Interleaved layout: frame f's channels sit from f*channels on. Averaging makes mono, e.g.
    // stereo 0.2 and 0.6 give 0.4.
    for (int c = 0; c < info.channels; ++c) sum += interleaved[f * info.channels + c];
    decoded.samples[f] = sum / info.channels;
  }
  return decoded;
}

}  // namespace

TTSPlayback& TTSPlayback::shared() {
  // Allocated once and never deleted here, so the shared instance outlives static destruction.
  static TTSPlayback* playback = new TTSPlayback(UserDefaultsStore::shared());
  return *playback;
}

TTSPlayback::TTSPlayback(UserDefaultsStore& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults), _rate(clampedStoredRate(defaults.doubleForKey(kRateKey, 1.0))) {}

TTSPlayback::TTSPlayback(QObject* parent) : TTSPlayback(UserDefaultsStore::shared(), parent) {}

TTSPlayback::~TTSPlayback() { stop(); }

void TTSPlayback::setRate(float rate) {
  _rate = rate;
  // Only a live output is retuned now; a later output takes _rate when opened.
  if (output_) output_->setTempo(rate);
  defaults_.set(QString::fromLatin1(kRateKey), static_cast<double>(rate));
  emit rateChanged();
}

void TTSPlayback::play(const QString& path) {
  // Any earlier file or stream is torn down first, so only one output exists at a time.
  stop();
  QString error;
  std::optional<DecodedFile> decoded = decodeFile(path, &error);
  std::unique_ptr<TTSAudioOutput> output;
  // open is skipped when decoding failed, so error keeps the decoder's message.
  if (decoded) output = TTSAudioOutput::open(decoded->sampleRate, _rate, &error);
  if (!output) {
    qCCritical(lcTTSAudio, "TTSPlayback failed to play: %s", qUtf8Printable(error));
    setState(State::idle);
    setCurrentURL({});
    return;
  }
  output_ = std::move(output);
  output_->onDrained = [this] { fileDidFinish(); };
  output_->onFirstOutput = [this] { emit outputStarted(); };
  output_->append(std::move(decoded->samples));
  // The whole file is one finished buffer, so onDrained follows once it has played; onBufferPlayed
  // is not set in this mode.
  output_->finish();
  setCurrentURL(path);
  output_->start();
  // If the sink failed to start, state returns to idle and the URL is cleared.
  setState(output_->isPlayingOrPending() ? State::playing : State::idle);
  if (_state == State::idle) setCurrentURL({});
  qCDebug(lcTTSAudio, "TTSPlayback play: %s rate=%fx", qUtf8Printable(QFileInfo(path).fileName()), _rate);
}

void TTSPlayback::fileDidFinish() {
  // Does nothing while isStreamActive reports true.
  if (isStreamActive()) return;
  teardownOutput();
  setState(State::idle);
  setCurrentURL({});
}

bool TTSPlayback::startStreaming(int sampleRate, double prebufferSeconds) {
  stop();
  if (sampleRate <= 0) {
    // A nonpositive rate is rejected before any output opens; stop has already set the state to
    // idle.
    qCCritical(lcTTSAudio, "startStreaming: failed to create AVAudioFormat for sampleRate=%ld", long(sampleRate));
    return false;
  }
  QString error;
  output_ = TTSAudioOutput::open(sampleRate, _rate, &error);
  if (!output_) {
    qCCritical(lcTTSAudio, "startStreaming: engine.start failed: %s", qUtf8Printable(error));
    return false;
  }
  output_->onBufferPlayed = [this] { streamingBufferDidPlay(); };
  output_->onFirstOutput = [this] { emit outputStarted(); };
  streaming_ = true;
  if (std::isfinite(prebufferSeconds)) {
    // Prebuffer in samples, e.g. 0.5 s at 24000 Hz gives 12000. Negative values become 0, which
    // starts the sink at once; infinity waits for finishStreaming.
    streamingPrebufferSamples_ = std::max(0LL, static_cast<long long>(prebufferSeconds * sampleRate));
  } else {
    streamingPrebufferSamples_ = std::numeric_limits<long long>::max();
  }
  if (streamingPrebufferSamples_ == 0) startStreamOutput();
  setState(State::playing);
  setCurrentURL({});
  qCDebug(lcTTSAudio, "TTSPlayback startStreaming: sr=%ldHz rate=%fx prebuffer=%s", long(sampleRate), _rate,
          qUtf8Printable(QString::asprintf("%.2fs", prebufferSeconds)));
  return true;
}

void TTSPlayback::enqueueStreamingPCM16(const QByteArray& pcm16) {
  if (pcm16.isEmpty()) return;
  enqueueStreamingSamples(floatSamplesFromPCM16(pcm16));
}

void TTSPlayback::enqueueStreamingSamples(const std::vector<float>& samples) {
  if (streamingFinalized_) {
    qCCritical(lcTTSAudio, "enqueueStreamingSamples: ignored (already finalized)");
    return;
  }
  if (!isStreamActive()) {
    qCCritical(lcTTSAudio, "enqueueStreamingSamples: streaming not started");
    return;
  }
  if (samples.empty()) return;
  // Each chunk becomes one appended buffer, so its later onBufferPlayed balances this increment.
  ++streamingBuffersInFlight_;
  streamingHasReceivedAnyChunk_ = true;
  streamingBufferedSamples_ += static_cast<long long>(samples.size());
  output_->append(samples);
  // The sink starts on the chunk that reaches the prebuffer, e.g. with 12000 needed, chunks of
  // 5000 start it on the third.
  if (!streamingPlaybackStarted_ && streamingBufferedSamples_ >= streamingPrebufferSamples_) {
    startStreamOutput();
    qCDebug(lcTTSAudio, "TTSPlayback prebuffer reached (%ld samples) — playback started",
            long(streamingBufferedSamples_));
  }
}

void TTSPlayback::finishStreaming() {
  if (!isStreamActive()) return;
  streamingFinalized_ = true;
  output_->finish();
  // A stream that ends below its prebuffer still plays what it got.
  if (!streamingPlaybackStarted_ && streamingHasReceivedAnyChunk_) {
    startStreamOutput();
    qCDebug(lcTTSAudio, "TTSPlayback finalize-triggered playback start (samples=%ld)",
            long(streamingBufferedSamples_));
  }
  // With chunks still playing, teardown waits for the last onBufferPlayed; a stream that received
  // nothing ends at once.
  if (streamingHasReceivedAnyChunk_ && streamingBuffersInFlight_ > 0) return;
  teardownStreaming();
  setState(State::idle);
  setCurrentURL({});
}

void TTSPlayback::streamingBufferDidPlay() {
  if (!isStreamActive()) return;
  // Clamped so an extra callback can't push the count below zero.
  streamingBuffersInFlight_ = std::max(0, streamingBuffersInFlight_ - 1);
  if (streamingFinalized_ && streamingBuffersInFlight_ == 0) {
    teardownStreaming();
    setState(State::idle);
    setCurrentURL({});
  }
}

void TTSPlayback::startStreamOutput() {
  output_->start();
  streamingPlaybackStarted_ = true;
  // A pause asked for while the stream gathered its prebuffer holds the sound back.
  if (_state == State::paused) output_->pause();
}

void TTSPlayback::teardownOutput() {
  if (!output_) return;
  // Often called from inside the output's own callback: delete it later.
  TTSAudioOutput* output = output_.release();
  // shutdown stops the sink and clears the callbacks at once; only the object's deletion is
  // deferred.
  output->shutdown();
  output->deleteLater();
}

void TTSPlayback::teardownStreaming() {
  // Releases the output only in streaming mode; stop handles a file's output before calling this.
  if (streaming_) teardownOutput();
  streaming_ = false;
  streamingFinalized_ = false;
  streamingHasReceivedAnyChunk_ = false;
  streamingPrebufferSamples_ = 0;
  streamingBufferedSamples_ = 0;
  streamingBuffersInFlight_ = 0;
  streamingPlaybackStarted_ = false;
}

void TTSPlayback::stop() {
  // A file's playback owns output_ while streaming_ is false; otherwise teardownStreaming releases
  // it.
  if (!streaming_) teardownOutput();
  teardownStreaming();
  setState(State::idle);
  setCurrentURL({});
}

void TTSPlayback::pause() {
  if (isStreamActive() && _state == State::playing) {
    // Before the prebuffer fills, the sink hasn't started, so only the state changes;
    // startStreamOutput applies the pause later.
    if (streamingPlaybackStarted_) output_->pause();
    setState(State::paused);
  } else if (_state == State::playing && output_) {
    output_->pause();
    setState(State::paused);
  }
}

void TTSPlayback::resume() {
  if (isStreamActive() && _state == State::paused) {
    if (streamingPlaybackStarted_) output_->resume();
    setState(State::playing);
  } else if (_state == State::paused && output_) {
    output_->resume();
    // If the output reports a start error, state drops to idle instead of playing.
    setState(output_->isPlayingOrPending() ? State::playing : State::idle);
  }
}

double TTSPlayback::playedSeconds() const { return output_ ? output_->playedSeconds() : 0; }

void TTSPlayback::setState(State state) {
  // Repeating the current value emits nothing.
  if (_state == state) return;
  _state = state;
  emit stateChanged();
}

void TTSPlayback::setCurrentURL(const QString& url) {
  if (_currentURL == url) return;
  _currentURL = url;
  emit currentURLChanged();
}

}  // namespace parlwise
