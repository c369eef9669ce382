#pragma once
// Capture from a Bluetooth headset: the default source read directly over the sound
// server's record stream, whose chunks arrive one at a time on the stream's own thread.
#include <QString>
#include "foundation/CodedError.h"
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/PcmBuffer.h"
#include "platform/pulse/PulseCaptureSession.h"

namespace parlwise {

enum class BluetoothAudioCaptureErrorCode { noAudioDevice, cannotAddInput, cannotAddOutput };

class BluetoothAudioCaptureError : public CodedError<BluetoothAudioCaptureErrorCode> {
 public:
  explicit BluetoothAudioCaptureError(Code code);
};

// One chunk of the record stream in the device's own format.
using SampleBuffer = pulse::SampleChunk;

// The default source's "device.bus" is "bluetooth"; false when the server cannot be asked.
bool isDefaultInputBluetooth();

// Float frames of a chunk at its own rate and channel count; absent when it holds no frame
// or its sample type is not one the server hands out.
std::optional<PcmBuffer> makePCMBuffer(const SampleBuffer& sampleBuffer);

class BluetoothAudioCapture {
 public:
  using SampleBufferHandler = std::function<void(const SampleBuffer&)>;
  BluetoothAudioCapture() = default;
  BluetoothAudioCapture(const BluetoothAudioCapture&) = delete;
  BluetoothAudioCapture& operator=(const BluetoothAudioCapture&) = delete;

  // Throws BluetoothAudioCaptureError, or pulse::PulseCaptureError when the sound server
  // itself cannot be reached.
  void start(SampleBufferHandler onSampleBuffer);
  void stop();
  bool isRunning() const { return captureSession_ != nullptr; }

 private:
  std::unique_ptr<pulse::PulseCaptureSession> captureSession_;
  SampleBufferHandler onSampleBuffer_;
};

}  // namespace parlwise
