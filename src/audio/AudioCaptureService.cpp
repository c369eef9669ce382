/*
 * Captures microphone audio, resamples it to the target format and accumulates mono float samples
 * until stopRecording returns them. It uses one of two paths: an engine tap with one converter for
 * the whole recording, or the Bluetooth capture, whose converter is rebuilt whenever the source
 * format changes. Both paths pass converted buffers to Core::deliver, which reports the level,
 * appends to the shared buffer and forwards the raw buffer. Audio callbacks hold Core only weakly,
 * so a callback arriving after the service is gone does nothing. Separate locks guard the sample
 * buffer, the Bluetooth state and the callbacks.
 */
#include "audio/AudioCaptureService.h"

#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcAudioCapture, "AudioCapture")

namespace parlwise {

struct AudioCaptureService::Core {
  std::mutex bufferLock;
  std::vector<float> audioBuffer;

  std::mutex stateLock;
  std::shared_ptr<BluetoothAudioCapture> bluetoothCapture;
  std::shared_ptr<AudioConverter> btConverter;
  std::optional<AudioFormat> btLastSourceFormat;

  // The owner changes the callbacks while audio flows (the live preview), so reads take a lock.
  std::mutex callbackLock;
  std::function<void(float)> onAudioLevel;
  std::function<void(const PcmBuffer&)> onRawAudioBuffer;

  // The callbacks are copied under callbackLock and called after it is released, so a setter on
  // another thread never waits on a running callback. Only frameLength samples are appended,
  // because the buffer's capacity can exceed what the converter wrote.
  void deliver(const PcmBuffer& converted, const PcmBuffer& raw) {
    std::function<void(float)> level;
    std::function<void(const PcmBuffer&)> rawListener;
    {
      std::lock_guard guard(callbackLock);
      level = onAudioLevel;
      rawListener = onRawAudioBuffer;
    }
    const uint32_t n = converted.frameLength();
    if (level) level(meterLevel(converted.samples.data(), n));
    {
      std::lock_guard guard(bufferLock);
      audioBuffer.insert(audioBuffer.end(), converted.samples.begin(), converted.samples.begin() + n);
    }
    if (rawListener) rawListener(raw);
  }
};

AudioCaptureService::AudioCaptureService() : core_(std::make_shared<Core>()) {}

AudioCaptureService::~AudioCaptureService() {
  removeConfigurationObserver();
  stopBluetoothCapture();
}

void AudioCaptureService::setOnAudioLevel(std::function<void(float)> fn) {
  std::lock_guard guard(core_->callbackLock);
  core_->onAudioLevel = std::move(fn);
}

void AudioCaptureService::setOnRawAudioBuffer(std::function<void(const PcmBuffer&)> fn) {
  std::lock_guard guard(core_->callbackLock);
  core_->onRawAudioBuffer = std::move(fn);
}

void AudioCaptureService::setOnAudioConfigurationChanged(std::function<void()> fn) {
  onAudioConfigurationChanged_ = std::move(fn);
}

bool AudioCaptureService::isRecording() const {
  std::lock_guard guard(core_->stateLock);
  // Counts as recording when the engine runs or when a Bluetooth capture is stored, even before
  // that capture delivers audio.
  return (audioEngine_ && audioEngine_->isRunning()) || core_->bluetoothCapture != nullptr;
}

void AudioCaptureService::prewarm() {
  if (!microphoneAccessGranted()) return;
  if (defaultInputDeviceId().isEmpty() || prewarmedEngine_) return;
  prewarmedEngine_ = std::make_unique<AudioEngine>();
  qCInfo(lcAudioCapture, "Audio engine prewarmed");
}

QCoro::Task<bool> AudioCaptureService::requestMicPermission() { co_return microphoneAccessGranted(); }

void AudioCaptureService::startRecording() {
  // A Bluetooth default input bypasses the engine entirely. On the engine path, a running engine
  // is stopped and its observer removed before a new engine replaces it.
  if (isDefaultInputBluetooth()) {
    startBluetoothRecording();
    return;
  }
  if (audioEngine_ && audioEngine_->isRunning()) {
    audioEngine_->removeTap();
    audioEngine_->stop();
  }
  removeConfigurationObserver();
  if (prewarmedEngine_) {
    audioEngine_ = std::move(prewarmedEngine_);
    qCInfo(lcAudioCapture, "Using prewarmed audio engine");
  } else {
    audioEngine_ = std::make_unique<AudioEngine>();
  }
  const AudioFormat input = audioEngine_->inputFormat();
  // The negated comparison also rejects a NaN rate.
  if (!(input.sampleRate > 0)) {
    qCCritical(lcAudioCapture, "Invalid sample rate (0). Cannot start recording.");
    throw AudioCaptureError();
  }
  qCInfo(lcAudioCapture, "Input format: %fHz, %uch", input.sampleRate, input.channelCount);
  const AudioFormat target = targetAudioFormat();
  std::shared_ptr<AudioConverter> converter = AudioConverter::make(input, target);
  if (!converter) {
    qCCritical(lcAudioCapture, "Failed to create audio converter: %fHz %uch → %fHz 1ch", input.sampleRate,
               input.channelCount, target.sampleRate);
    throw AudioCaptureError();
  }
  {
    std::lock_guard guard(core_->bufferLock);
    core_->audioBuffer.clear();
  }
  engineConverter_ = converter;
  std::weak_ptr<Core> weakCore = core_;
  audioEngine_->installTap(1024, [weakCore, input, target, converter](const PcmBuffer& buffer) {
    auto core = weakCore.lock();
    if (!core) return;
    // The output is sized by the rate ratio. For example, 1024 frames at 48000 Hz into a 16000 Hz
    // target give 341 frames; an empty result skips the buffer.
    const auto capacity = uint32_t(double(buffer.frameLength()) * target.sampleRate / input.sampleRate);
    if (capacity == 0) return;
    PcmBuffer output(target, capacity);
    // Each input buffer goes into the resampler once; the converter keeps its state.
    if (!converter->convert(buffer, output)) return;
    core->deliver(output, buffer);
  });
  audioEngine_->prepare();
  audioEngine_->start();
  // Registered only after the engine starts, so handleConfigurationChange sees a running engine.
  registerConfigurationObserver();
  qCInfo(lcAudioCapture, "Recording started");
}

void AudioCaptureService::startBluetoothRecording() {
  stopBluetoothCapture();
  {
    std::lock_guard guard(core_->bufferLock);
    core_->audioBuffer.clear();
  }
  {
    std::lock_guard guard(core_->stateLock);
    core_->btConverter.reset();
    core_->btLastSourceFormat.reset();
  }
  const AudioFormat target = targetAudioFormat();
  auto capture = std::make_shared<BluetoothAudioCapture>();
  std::weak_ptr<Core> weakCore = core_;
  capture->start([weakCore, target](const SampleBuffer& sampleBuffer) {
    auto core = weakCore.lock();
    if (!core) return;
    const auto source = makePCMBuffer(sampleBuffer);
    if (!source) return;
    std::shared_ptr<AudioConverter> converter;
    {
      std::lock_guard guard(core->stateLock);
      // The converter is rebuilt when none exists yet or when the buffer's format differs from the
      // last one. It is swapped under stateLock and used outside it.
      if (!core->btConverter || !core->btLastSourceFormat || *core->btLastSourceFormat != source->format) {
        core->btConverter = AudioConverter::make(source->format, target);
        core->btLastSourceFormat = source->format;
      }
      converter = core->btConverter;
    }
    if (!converter) return;
    // The +1 leaves room for truncation. For example, 1000 frames at 44100 Hz into a 16000 Hz
    // target give 362.8, which truncates to 362, plus 1 makes 363.
    const auto capacity = uint32_t(target.sampleRate / source->format.sampleRate * source->frameLength()) + 1;
    PcmBuffer output(target, capacity);
    if (!converter->convert(*source, output)) return;
    core->deliver(output, *source);
  });
  {
    std::lock_guard guard(core_->stateLock);
    core_->bluetoothCapture = capture;
  }
  qCInfo(lcAudioCapture, "Bluetooth recording started via AVCaptureSession");
}

void AudioCaptureService::stopBluetoothCapture() {
  std::shared_ptr<BluetoothAudioCapture> capture;
  {
    std::lock_guard guard(core_->stateLock);
    // The capture is moved out under stateLock and stopped after the lock is released, because the
    // capture's callback takes stateLock as well.
    capture = std::move(core_->bluetoothCapture);
    core_->bluetoothCapture.reset();
    core_->btConverter.reset();
    core_->btLastSourceFormat.reset();
  }
  if (capture) capture->stop();
}

void AudioCaptureService::registerConfigurationObserver() {
  removeConfigurationObserver();
  if (!audioEngine_) return;
  // The engine is the connection's context, so the lambda is dropped when the engine is destroyed.
  configChangeObserver_ = QObject::connect(audioEngine_.get(), &AudioEngine::configurationChanged,
                                           audioEngine_.get(), [this] { handleConfigurationChange(); });
}

void AudioCaptureService::removeConfigurationObserver() {
  if (configChangeObserver_) QObject::disconnect(configChangeObserver_);
  configChangeObserver_ = {};
}

void AudioCaptureService::handleConfigurationChange() {
  // A change is reported only while the engine runs; how to react is left to the owner.
  if (!audioEngine_ || !audioEngine_->isRunning()) return;
  qCCritical(lcAudioCapture, "Audio configuration changed (device switch detected)");
  if (onAudioConfigurationChanged_) onAudioConfigurationChanged_();
}

std::vector<float> AudioCaptureService::stopRecording() {
  stopBluetoothCapture();
  removeConfigurationObserver();
  if (audioEngine_) {
    audioEngine_->removeTap();
    audioEngine_->stop();
    audioEngine_->reset();
  }
  std::vector<float> samples;
  {
    std::lock_guard guard(core_->bufferLock);
    // Swapping out the buffer hands the samples to the caller and leaves the buffer empty for the
    // next recording.
    samples.swap(core_->audioBuffer);
  }
  // The resampler holds back the last few milliseconds until told the stream ended.
  if (engineConverter_) {
    PcmBuffer tail(targetAudioFormat(), 4096);
    // The converter is dropped after flushing, so the next recording starts with fresh resampler
    // state.
    if (engineConverter_->flush(tail)) samples.insert(samples.end(), tail.samples.begin(), tail.samples.end());
    engineConverter_.reset();
  }
  // The duration is the sample count over targetSampleRate, for example 48000 samples at 16000 Hz
  // log as 3.0 s.
  qCInfo(lcAudioCapture, "Recording stopped, captured %ld samples (%ss)", long(samples.size()),
         qPrintable(QString::asprintf("%.1f", double(samples.size()) / targetSampleRate)));
  return samples;
}

}  // namespace parlwise
