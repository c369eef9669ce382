#pragma once
// Microphone capture for the own speech models: the whole dictation as 16 kHz mono float
// samples, a live level, the unconverted input buffers for the live preview, and a notice
// when the audio configuration changes.
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/BluetoothAudioCapture.h"
#include "platform/capture/AudioConverter.h"
#include "platform/capture/AudioEngine.h"

namespace parlwise {

class AudioCaptureError : public std::exception {
 public:
  enum class Code { invalidFormat };
  explicit AudioCaptureError(Code code = Code::invalidFormat) : code_(code) {}
  Code code() const { return code_; }
  QString description() const { return QString::fromUtf8(what()); }
  const char* what() const noexcept override {
    return "Invalid audio format. The selected microphone may not be available.";
  }

 private:
  Code code_;
};

class AudioCaptureService {
 public:
  AudioCaptureService();
  ~AudioCaptureService();
  AudioCaptureService(const AudioCaptureService&) = delete;
  AudioCaptureService& operator=(const AudioCaptureService&) = delete;

  static constexpr double targetSampleRate = kTargetSampleRate;

  void prewarm();
  // Throws AudioCaptureError, BluetoothAudioCaptureError or AudioEngineError.
  void startRecording();
  std::vector<float> stopRecording();
  static QCoro::Task<bool> requestMicPermission();

  // The level and raw-buffer callbacks run on the audio thread; receivers that touch
  // main-thread state post there themselves. The configuration callback runs on the main thread.
  void setOnAudioLevel(std::function<void(float)> fn);
  void setOnRawAudioBuffer(std::function<void(const PcmBuffer&)> fn);
  void setOnAudioConfigurationChanged(std::function<void()> fn);

  bool hasPrewarmedEngine() const { return prewarmedEngine_ != nullptr; }
  void clearPrewarmedEngine() { prewarmedEngine_.reset(); }
  bool isRecording() const;

  // What the audio threads share with the main thread.
  struct Core;

 private:
  void startBluetoothRecording();
  void stopBluetoothCapture();
  void registerConfigurationObserver();
  void removeConfigurationObserver();
  void handleConfigurationChange();

  std::unique_ptr<AudioEngine> audioEngine_;
  std::shared_ptr<AudioConverter> engineConverter_;
  std::shared_ptr<Core> core_;
  QMetaObject::Connection configChangeObserver_;
  std::unique_ptr<AudioEngine> prewarmedEngine_;
  std::function<void()> onAudioConfigurationChanged_;
};

}  // namespace parlwise
