#pragma once
// Uncompressed audio as the capture paths hand it on: 32-bit float frames, channels
// interleaved, at the rate and channel count of their source.
#include <cstdint>
#include <vector>

namespace parlwise {

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  bool isValid() const { return sampleRate > 0 && channelCount > 0; }
  bool operator==(const AudioFormat&) const = default;
};

// The format the recognisers and the own models consume.
inline constexpr double kTargetSampleRate = 16000.0;
inline AudioFormat targetAudioFormat() { return {kTargetSampleRate, 1}; }

struct PcmBuffer {
  AudioFormat format;
  std::vector<float> samples;  // frameLength() * channelCount values
  uint32_t frameCapacity = 0;  // largest frame count a conversion may write

  PcmBuffer() = default;
  PcmBuffer(AudioFormat f, uint32_t capacity) : format(f), frameCapacity(capacity) {
    samples.reserve(size_t(capacity) * f.channelCount);
  }
  uint32_t frameLength() const {
    return format.channelCount ? uint32_t(samples.size() / format.channelCount) : 0;
  }
  const float* channel0() const { return samples.data(); }
};

// Meter level of one buffer: root mean square × 5, capped at 1 (0 for an empty buffer).
float meterLevel(const float* samples, size_t count);

}  // namespace parlwise
