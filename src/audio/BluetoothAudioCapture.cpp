/*
 * Turns the sound server's record stream into audio the rest of the capture code can use.
 * makePCMBuffer converts one raw chunk of signed 16- or 32-bit integers or 32-bit floats into
 * interleaved float samples. isDefaultInputBluetooth asks whether the default source is on the
 * Bluetooth bus. BluetoothAudioCapture owns at most one capture session: start installs the
 * handler, runs the session and keeps it only once it runs, and translates session failures into
 * BluetoothAudioCaptureError codes.
 */
#include "audio/BluetoothAudioCapture.h"

#include <cstring>

#include "foundation/Log.h"
#include "platform/pulse/PulseSource.h"

PARLWISE_DEFINE_LOG(lcBluetoothAudio, "BluetoothAudio")

namespace parlwise {
namespace {

// Message text for each code; the final empty return covers a value outside the three enumerators.
QString describe(BluetoothAudioCaptureError::Code code) {
  switch (code) {
    case BluetoothAudioCaptureError::Code::noAudioDevice: return QStringLiteral("No audio input device available.");
    case BluetoothAudioCaptureError::Code::cannotAddInput:
      return QStringLiteral("Cannot add audio input to capture session.");
    case BluetoothAudioCaptureError::Code::cannotAddOutput:
      return QStringLiteral("Cannot add audio output to capture session.");
  }
  return {};
}

}  // namespace

BluetoothAudioCaptureError::BluetoothAudioCaptureError(Code code) : CodedError(code, describe(code)) {}

// An absent default source yields false, and the bus must equal "bluetooth" exactly.
bool isDefaultInputBluetooth() {
  const auto source = pulse::defaultSource();
  return source && source->bus == "bluetooth";
}

// The sample type sets the bytes per sample, and integer division drops a trailing partial frame.
// Example: a 4002-byte S16 stereo chunk gives 4002 / (2 * 2) = 1000 frames and 2000 samples.
std::optional<PcmBuffer> makePCMBuffer(const SampleBuffer& sampleBuffer) {
  const auto& spec = sampleBuffer.spec;
  size_t bytesPerSample = 0;
  switch (spec.type) {
    case pulse::SampleType::S16: bytesPerSample = 2; break;
    case pulse::SampleType::S32:
    case pulse::SampleType::Float32: bytesPerSample = 4; break;
    case pulse::SampleType::Unsupported: return std::nullopt;
  }
  // A zero channel count would divide by zero on the next line; a zero rate is refused as well.
  if (spec.rate == 0 || spec.channels == 0) return std::nullopt;
  const size_t frames = sampleBuffer.bytes.size() / (bytesPerSample * spec.channels);
  // The cap keeps the frame count within INT32_MAX before it is narrowed to uint32_t.
  if (frames == 0 || frames > size_t(INT32_MAX)) return std::nullopt;
  PcmBuffer buffer(AudioFormat{double(spec.rate), spec.channels}, uint32_t(frames));
  const size_t count = frames * spec.channels;
  buffer.samples.resize(count);
  const char* data = sampleBuffer.bytes.data();
  for (size_t i = 0; i < count; ++i) {
    switch (spec.type) {
      case pulse::SampleType::S16: {
        int16_t v;
        // memcpy reads each sample without assuming the chunk's bytes are aligned.
        std::memcpy(&v, data + i * 2, 2);
        // Dividing by 32768 maps -32768..32767 onto -1.0 up to just under 1.0.
        buffer.samples[i] = float(v) / 32768.0f;
        break;
      }
      case pulse::SampleType::S32: {
        int32_t v;
        std::memcpy(&v, data + i * 4, 4);
        // The division runs in double because a float cannot hold every 32-bit value; 2^31 maps
        // the range onto -1.0 up to just under 1.0.
        buffer.samples[i] = float(double(v) / 2147483648.0);
        break;
      }
      // Float32 samples are copied bit for bit, with no scaling.
      default: std::memcpy(&buffer.samples[i], data + i * 4, 4); break;
    }
  }
  return buffer;
}

void BluetoothAudioCapture::start(SampleBufferHandler onSampleBuffer) {
  // Stopping first makes a second start replace the running session rather than add another.
  stop();
  auto session = std::make_unique<pulse::PulseCaptureSession>();
  // The handler is in place before the stream runs and cleared only after it stopped.
  onSampleBuffer_ = std::move(onSampleBuffer);
  try {
    // The lambda captures this and reads onSampleBuffer_ for every chunk on the stream's thread,
    // instead of holding its own copy of the handler.
    session->start([this](const SampleBuffer& chunk) {
      if (onSampleBuffer_) onSampleBuffer_(chunk);
    });
  } catch (const pulse::PulseCaptureError& error) {
    onSampleBuffer_ = nullptr;
    using C = pulse::PulseCaptureError::Code;
    // Each named failure maps to a code and serverUnavailable propagates unchanged; the final
    // throw covers a code the switch does not name.
    switch (error.code()) {
      case C::noSource: throw BluetoothAudioCaptureError(BluetoothAudioCaptureError::Code::noAudioDevice);
      case C::cannotCreateStream: throw BluetoothAudioCaptureError(BluetoothAudioCaptureError::Code::cannotAddInput);
      case C::cannotConnectStream: throw BluetoothAudioCaptureError(BluetoothAudioCaptureError::Code::cannotAddOutput);
      case C::serverUnavailable: throw;
    }
    throw;
  }
  // The session is stored only after it has started, so a failed start leaves isRunning false.
  captureSession_ = std::move(session);
  qCInfo(lcBluetoothAudio, "BluetoothAudioCapture started");
}

void BluetoothAudioCapture::stop() {
  // Calling stop when nothing runs does nothing, which is what lets start call it unconditionally.
  if (!captureSession_) return;
  captureSession_->stop();
  captureSession_.reset();
  onSampleBuffer_ = nullptr;
  qCInfo(lcBluetoothAudio, "BluetoothAudioCapture stopped");
}

}  // namespace parlwise
