/*
 * Implements the output as a pull-mode QIODevice: the QAudioSink calls readData, which runs
 * produce and converts the result to 16-bit PCM. produce moves samples from input_ either straight
 * into produced_ (tempo 1 with an empty stretcher) or through SoundTouch. append records, for each
 * buffer, the estimated output frame where it ends. A 20 ms poll, started by start, compares those
 * ends with the sink's processed time to fire onBufferPlayed in order. It fires onDrained once
 * finish was called, every queue is empty and the sink has processed each written frame.
 */
#include "readaloud/playback/TTSAudioOutput.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QPointer>
#include <algorithm>
#include <soundtouch/SoundTouch.h>

#include "foundation/async/Clock.h"
#include "tts/records/TTSWav.h"

namespace parlwise {

namespace {
// Small enough for a quick first sound, large enough not to run dry on a busy machine.
constexpr double kSinkBufferSeconds = 0.12;
constexpr auto kPlayedPollInterval = std::chrono::milliseconds(20);
// Input frames handed to SoundTouch per step of produce, bounding each putSamples call and copy.
constexpr size_t kStretchFeedFrames = 2048;
}  // namespace

TTSAudioOutput::TTSAudioOutput(int sampleRate, float tempo)
    : sampleRate_(sampleRate), tempo_(tempo), stretch_(std::make_unique<soundtouch::SoundTouch>()) {
  // One channel, matching the mono Int16 format that open requests from the sink.
  stretch_->setSampleRate(static_cast<unsigned>(sampleRate));
  stretch_->setChannels(1);
  stretch_->setTempo(tempo);
}

TTSAudioOutput::~TTSAudioOutput() { shutdown(); }

std::unique_ptr<TTSAudioOutput> TTSAudioOutput::open(int sampleRate, float tempo, QString* error) {
  QAudioFormat format;
  format.setSampleRate(sampleRate);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  // Fails without a default device, or when the device cannot take mono 16-bit at this rate; error
  // may be null.
  if (device.isNull() || !format.isValid() || !device.isFormatSupported(format)) {
    if (error) *error = device.isNull() ? QStringLiteral("no audio output") : QStringLiteral("format not supported");
    return nullptr;
  }
  std::unique_ptr<TTSAudioOutput> output(new TTSAudioOutput(sampleRate, tempo));
  output->sink_ = std::make_unique<QAudioSink>(device, format);
  // The size is in bytes, two per mono Int16 frame: e.g. 24000 Hz × 0.12 s = 2880 frames, which is
  // 5760 bytes.
  output->sink_->setBufferSize(static_cast<qsizetype>(sampleRate * kSinkBufferSeconds) * 2);
  // The sink pulls from this device, so it must be open for reading before start hands it over.
  output->QIODevice::open(QIODevice::ReadOnly);
  return output;
}

void TTSAudioOutput::append(std::vector<float> samples) {
  // Counted in output frames: the later of the previous end and what the sink has processed, plus
  // input length divided by tempo. E.g. processed 1000, previous end 800, 2400 samples at tempo
  // 1.5 gives 1000 + 1600 = 2600.
  outputEnd_ = std::max(outputEnd_, static_cast<double>(processedFrames())) + samples.size() / double(tempo_);
  bufferEnds_.push_back(outputEnd_);
  input_.insert(input_.end(), samples.begin(), samples.end());
}

void TTSAudioOutput::finish() { finished_ = true; }

void TTSAudioOutput::start() {
  // Only the first call starts the sink; after shutdown, with no sink, it does nothing.
  if (started_ || !sink_) return;
  started_ = true;
  sink_->start(this);
  // On a start error no poll is scheduled, so neither onBufferPlayed nor onDrained fires, and
  // isPlayingOrPending turns false.
  if (sink_->error() != QAudio::NoError) {
    error_ = true;
    return;
  }
  schedulePoll();
}

void TTSAudioOutput::pause() {
  if (sink_ && started_) sink_->suspend();
}

void TTSAudioOutput::resume() {
  if (sink_ && started_) sink_->resume();
}

void TTSAudioOutput::setTempo(float tempo) {
  tempo_ = tempo;
  // Flushing first puts SoundTouch's held samples into produced_ ahead of the unstretched input
  // that follows, keeping the order.
  if (tempo == 1.0f && !stretcherEmpty()) {
    // Hand what the stretcher holds over before bypassing it.
    stretch_->flush();
    receiveStretched();
    stretch_->clear();
  }
  stretch_->setTempo(tempo);
}

void TTSAudioOutput::shutdown() {
  // Cleared first so nothing reaches the owner during teardown, including an onFirstOutput already
  // queued.
  onBufferPlayed = nullptr;
  onDrained = nullptr;
  onFirstOutput = nullptr;
  if (sink_) {
    sink_->stop();
    sink_.reset();
  }
  if (isOpen()) close();
}

bool TTSAudioOutput::isPlayingOrPending() const { return sink_ && !error_; }

double TTSAudioOutput::playedSeconds() const { return sink_ ? sink_->processedUSecs() / 1e6 : 0; }

long long TTSAudioOutput::processedFrames() const {
  // Converts processed microseconds to output frames, e.g. 500000 µs at 22050 Hz gives 11025.
  return sink_ ? static_cast<long long>(sink_->processedUSecs() * static_cast<double>(sampleRate_) / 1e6) : 0;
}

bool TTSAudioOutput::stretcherEmpty() const {
  return stretch_->numSamples() == 0 && stretch_->numUnprocessedSamples() == 0;
}

void TTSAudioOutput::receiveStretched() {
  const unsigned ready = stretch_->numSamples();
  if (ready == 0) return;
  std::vector<float> out(ready);
  const unsigned got = stretch_->receiveSamples(out.data(), ready);
  produced_.insert(produced_.end(), out.begin(), out.begin() + got);
}

void TTSAudioOutput::produce(long long frames) {
  while (static_cast<long long>(produced_.size()) < frames) {
    // Passthrough copies at most the missing frames and returns when input runs out, so readData
    // may hand the sink fewer bytes than asked.
    if (tempo_ == 1.0f && stretcherEmpty()) {
      if (input_.empty()) return;
      const size_t n = std::min<size_t>(input_.size(), frames - produced_.size());
      produced_.insert(produced_.end(), input_.begin(), input_.begin() + n);
      input_.erase(input_.begin(), input_.begin() + n);
      continue;
    }
    if (!input_.empty()) {
      const size_t n = std::min(input_.size(), kStretchFeedFrames);
      std::vector<float> feed(input_.begin(), input_.begin() + n);
      input_.erase(input_.begin(), input_.begin() + n);
      stretch_->putSamples(feed.data(), static_cast<unsigned>(n));
    } else if (finished_ && stretch_->numUnprocessedSamples() > 0) {
      stretch_->flush();
      receiveStretched();
      stretch_->clear();
      return;
    } else {
      receiveStretched();
      return;
    }
    receiveStretched();
  }
}

qint64 TTSAudioOutput::bytesAvailable() const {
  // Queued samples count two bytes each, including those still waiting to be stretched, so the
  // sink sees data while any input remains.
  return static_cast<qint64>(produced_.size() + input_.size()) * 2 + QIODevice::bytesAvailable();
}

// maxlen is in bytes; an odd last byte goes unused, and 0 is returned when nothing is ready.
qint64 TTSAudioOutput::readData(char* data, qint64 maxlen) {
  const long long frames = maxlen / 2;
  produce(frames);
  const long long n = std::min<long long>(frames, static_cast<long long>(produced_.size()));
  auto* out = reinterpret_cast<qint16*>(data);
  for (long long i = 0; i < n; ++i) out[i] = pcm16FromFloat(produced_[i]);
  produced_.erase(produced_.begin(), produced_.begin() + n);
  framesWritten_ += n;
  if (n > 0 && !firstOutputSent_) {
    firstOutputSent_ = true;
    // Not from inside the sink's call: the callback may end this output.
    QMetaObject::invokeMethod(this, [this] { if (onFirstOutput) onFirstOutput(); }, Qt::QueuedConnection);
  }
  return n * 2;
}

void TTSAudioOutput::schedulePoll() {
  // The QPointer lets a pending poll see that this object was deleted, and stop.
  QPointer<TTSAudioOutput> self(this);
  Clock::system().schedule(kPlayedPollInterval, [self] {
    if (!self || !self->sink_) return;
    self->checkPlayed();
    // The chain goes on only while the object lives and holds a sink; shutdown's reset of the sink
    // ends it.
    if (self && self->sink_) self->schedulePoll();
  });
}

void TTSAudioOutput::checkPlayed() {
  // A callback may delete this object, so the QPointer is checked before each further step.
  QPointer<TTSAudioOutput> self(this);
  const long long played = processedFrames();
  // Pops every buffer whose estimated end the sink has passed, one callback each, in append order.
  while (self && !bufferEnds_.empty() && bufferEnds_.front() <= played) {
    bufferEnds_.pop_front();
    if (onBufferPlayed) onBufferPlayed();
  }
  if (!self || drained_) return;
  const bool allOut = finished_ && input_.empty() && stretcherEmpty() && produced_.empty();
  // Draining needs finish, all queues empty, and the sink to have processed at least every frame
  // readData handed it.
  if (!allOut || played < framesWritten_) return;
  drained_ = true;
  // Ends still pending, estimated past the real output, are released now, so each buffer gets its
  // one onBufferPlayed before onDrained.
  while (self && !bufferEnds_.empty()) {
    bufferEnds_.pop_front();
    if (onBufferPlayed) onBufferPlayed();
  }
  if (self && onDrained) onDrained();
}

}  // namespace parlwise
