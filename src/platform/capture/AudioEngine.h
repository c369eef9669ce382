#pragma once
// Microphone input through Qt Multimedia (PipeWire or PulseAudio underneath). The device's
// own format is captured on a dedicated audio thread and handed, in blocks of a fixed
// frame count, to one tap callback on that thread.
#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/capture/PcmBuffer.h"

class QThread;

namespace parlwise {

class AudioEngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
class AudioSourceRunner;
}
namespace pulse {
class PulseDeviceMonitor;
}

class AudioEngine : public QObject {
  Q_OBJECT
 public:
  // Bound to the default input device at the time of creation; nothing is opened yet.
  AudioEngine();
  ~AudioEngine() override;

  QByteArray deviceId() const { return deviceId_; }
  // The device's capture format; a sample rate of 0 when there is no usable device.
  AudioFormat inputFormat() const { return inputFormat_; }

  using Tap = std::function<void(const PcmBuffer&)>;
  void installTap(uint32_t bufferFrames, Tap tap);
  void removeTap();

  void prepare();
  // Throws AudioEngineError when the device cannot be opened.
  void start();
  void stop();
  void reset();
  bool isRunning() const { return running_; }

 signals:
  // Main thread, while running: a capture source came or went, the default source changed,
  // or the device failed.
  void configurationChanged();

 private:
  void ensureThread();

  QByteArray deviceId_;
  AudioFormat inputFormat_;
  bool running_ = false;
  QThread* thread_ = nullptr;
  detail::AudioSourceRunner* runner_ = nullptr;
  std::unique_ptr<pulse::PulseDeviceMonitor> monitor_;  // while running
};

// The id of the default input device; empty when there is none.
QByteArray defaultInputDeviceId();
// The platform grants microphone access when a capture source exists.
bool microphoneAccessGranted();

}  // namespace parlwise
