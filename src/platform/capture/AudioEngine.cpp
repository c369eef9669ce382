/*
 * Captures from the default input device on a dedicated high-priority thread. AudioEngine owns a
 * QThread and an AudioSourceRunner moved onto it, and forwards each setup call there with runOn,
 * blocking until the call returns. The runner owns the QAudioSource and the TapDevice it writes
 * into. TapDevice converts raw samples to floats and hands them to the tap in fixed-size blocks. A
 * source that stops with an error and the PulseDeviceMonitor both report through
 * configurationChanged, emitted on the engine's thread.
 */
#include "platform/capture/AudioEngine.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>

#include "platform/pulse/PulseDeviceMonitor.h"
#include <mutex>

namespace parlwise {
namespace detail {

// Receives what the audio source writes and cuts it into tap blocks.
class TapDevice final : public QIODevice {
 public:
  TapDevice(QAudioFormat format, AudioFormat pcm) : format_(format), pcm_(pcm) { open(QIODevice::WriteOnly); }

  // Clears any partial block, so samples from before the change never join blocks of the new size.
  void setTap(uint32_t frames, AudioEngine::Tap tap) {
    std::lock_guard guard(mutex_);
    blockFrames_ = frames;
    tap_ = std::move(tap);
    pending_.clear();
  }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 len) override {
    const int bytesPerSample = format_.bytesPerSample();
    // Counts whole samples only. For example, 8 bytes of Int16 are 4 values.
    const qint64 count = len / bytesPerSample;
    std::lock_guard guard(mutex_);
    // Without a tap, the data is consumed and discarded.
    if (!tap_ || blockFrames_ == 0) return len;
    for (qint64 i = 0; i < count; ++i) pending_.push_back(format_.normalizedSampleValue(data + i * bytesPerSample));
    // Values per block are frames times channels. For example, 1024 frames of stereo are 2048
    // values.
    const size_t blockValues = size_t(blockFrames_) * pcm_.channelCount;
    size_t offset = 0;
    while (pending_.size() - offset >= blockValues) {
      PcmBuffer block(pcm_, blockFrames_);
      block.samples.assign(pending_.begin() + long(offset), pending_.begin() + long(offset + blockValues));
      offset += blockValues;
      // The tap runs on the writing thread while mutex_ is held, so it must not call setTap on
      // this device.
      tap_(block);
    }
    // Leftover values that don't fill a block wait for the next write.
    pending_.erase(pending_.begin(), pending_.begin() + long(offset));
    return len;
  }

 private:
  QAudioFormat format_;
  AudioFormat pcm_;
  std::mutex mutex_;
  uint32_t blockFrames_ = 0;
  AudioEngine::Tap tap_;
  std::vector<float> pending_;
};

class AudioSourceRunner final : public QObject {
 public:
  AudioSourceRunner(QAudioDevice device, QAudioFormat format, AudioFormat pcm)
      : device_(std::move(device)), format_(format), pcm_(pcm) {}
  ~AudioSourceRunner() override { close(); }

  void open() {
    if (source_) return;
    sink_ = std::make_unique<TapDevice>(format_, pcm_);
    // A sink made by a later open still gets the tap that was set earlier.
    sink_->setTap(tapFrames_, tap_);
    source_ = new QAudioSource(device_, format_, this);
    // Small periods keep the tail that is still in flight at stop short.
    source_->setBufferSize(format_.bytesForDuration(40'000));
  }
  void setTap(uint32_t frames, AudioEngine::Tap tap) {
    tapFrames_ = frames;
    tap_ = std::move(tap);
    if (sink_) sink_->setTap(frames, tap_);
  }
  bool start(std::function<void()> onFailure) {
    open();
    source_->start(sink_.get());
    // An error, or a stopped state right after start, means the device did not open.
    if (source_->error() != QAudio::NoError || source_->state() == QAudio::StoppedState) return false;
    // Only a stop with an error counts as a failure. stop() disconnects this handler before
    // stopping the source itself.
    QObject::connect(source_, &QAudioSource::stateChanged, this, [this, onFailure](QAudio::State state) {
      if (state == QAudio::StoppedState && source_ && source_->error() != QAudio::NoError) onFailure();
    });
    return true;
  }
  void stop() {
    if (!source_) return;
    QObject::disconnect(source_, &QAudioSource::stateChanged, this, nullptr);
    source_->stop();
  }
  void close() {
    stop();
    // The source is deleted before the sink it writes into.
    delete source_;
    source_ = nullptr;
    sink_.reset();
  }

 private:
  QAudioDevice device_;
  QAudioFormat format_;
  AudioFormat pcm_;
  QAudioSource* source_ = nullptr;
  std::unique_ptr<TapDevice> sink_;
  uint32_t tapFrames_ = 0;
  AudioEngine::Tap tap_;
};

}  // namespace detail

namespace {

// Keeps the device's preferred rate and channels, and tries float, then 16-bit, then 32-bit
// integer samples. If none of these is supported, the preferred format stands. A null device or a
// bad rate gives an invalid format.
QAudioFormat captureFormat(const QAudioDevice& device) {
  if (device.isNull()) return {};
  QAudioFormat format = device.preferredFormat();
  if (format.sampleRate() <= 0 || format.channelCount() <= 0) return {};
  for (auto sampleFormat : {QAudioFormat::Float, QAudioFormat::Int16, QAudioFormat::Int32}) {
    QAudioFormat candidate = format;
    candidate.setSampleFormat(sampleFormat);
    if (device.isFormatSupported(candidate)) return candidate;
  }
  return format;
}

template <typename F>
void runOn(QObject* target, F fn) {
  // The same-thread check avoids the deadlock that a blocking queued call to the caller's own
  // thread would cause.
  if (QThread::currentThread() == target->thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(target, std::move(fn), Qt::BlockingQueuedConnection);
  }
}

}  // namespace

QByteArray defaultInputDeviceId() { return QMediaDevices::defaultAudioInput().id(); }

// Counts as granted whenever a default input device is visible.
bool microphoneAccessGranted() { return !QMediaDevices::defaultAudioInput().isNull(); }

AudioEngine::AudioEngine() {
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  deviceId_ = device.id();
  const QAudioFormat format = captureFormat(device);
  // Without a usable format, inputFormat_ stays invalid, and start later throws.
  if (format.isValid()) inputFormat_ = {double(format.sampleRate()), uint32_t(format.channelCount())};
}

AudioEngine::~AudioEngine() {
  // The monitor goes first, so it cannot report while the runner is being torn down.
  monitor_.reset();
  if (thread_) {
    // The runner is deleted on its own thread, and that thread then quits and is joined.
    runOn(runner_, [this] { delete runner_; });
    thread_->quit();
    thread_->wait();
    delete thread_;
  }
}

void AudioEngine::ensureThread() {
  if (thread_) return;
  // The current default device is used only if it is still the one seen at construction. Otherwise
  // a null device is passed, which yields an invalid capture format.
  const QAudioDevice device = QMediaDevices::defaultAudioInput().id() == deviceId_
                                  ? QMediaDevices::defaultAudioInput()
                                  : QAudioDevice();
  thread_ = new QThread;
  thread_->setObjectName(QStringLiteral("AudioCapture"));
  runner_ = new detail::AudioSourceRunner(device, captureFormat(device), inputFormat_);
  runner_->moveToThread(thread_);
  thread_->start(QThread::TimeCriticalPriority);
}

void AudioEngine::installTap(uint32_t bufferFrames, Tap tap) {
  ensureThread();
  // Capturing by reference works here because runOn blocks until the lambda has run.
  runOn(runner_, [&] { runner_->setTap(bufferFrames, std::move(tap)); });
}

void AudioEngine::removeTap() {
  if (!runner_) return;
  // Zero frames turns tap delivery off without closing the source.
  runOn(runner_, [&] { runner_->setTap(0, {}); });
}

void AudioEngine::prepare() {
  // Without a usable format prepare does nothing, whereas start throws.
  if (!inputFormat_.isValid()) return;
  ensureThread();
  runOn(runner_, [&] { runner_->open(); });
}

void AudioEngine::start() {
  if (!inputFormat_.isValid()) throw AudioEngineError("No audio input device is available.");
  ensureThread();
  bool started = false;
  // Runs on the audio or the monitor thread; both end before this object goes away.
  auto onFailure = [this] {
    // Queued to the engine's thread, so configurationChanged is emitted there rather than on the
    // audio or monitor thread.
    QMetaObject::invokeMethod(this, [this] { emit configurationChanged(); }, Qt::QueuedConnection);
  };
  runOn(runner_, [&] { started = runner_->start(onFailure); });
  if (!started) throw AudioEngineError("The audio input device could not be opened.");
  running_ = true;
  // The monitor reports through the same callback as a source that stops with an error.
  monitor_ = std::make_unique<pulse::PulseDeviceMonitor>(onFailure);
}

void AudioEngine::stop() {
  running_ = false;
  monitor_.reset();
  // stop keeps the source and sink for a later start, while reset deletes both.
  if (runner_) runOn(runner_, [&] { runner_->stop(); });
}

void AudioEngine::reset() {
  running_ = false;
  monitor_.reset();
  if (runner_) runOn(runner_, [&] { runner_->close(); });
}

}  // namespace parlwise
