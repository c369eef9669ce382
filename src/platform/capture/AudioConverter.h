#pragma once
// Streaming sample-rate and channel conversion over libsoxr. One converter serves one
// recording: it keeps the filter state between buffers, so every input buffer must be
// given to it exactly once.
#include <memory>

#include "platform/capture/PcmBuffer.h"

struct soxr;

namespace parlwise {

class AudioConverter {
 public:
  // Absent when either format is unusable or the output has neither one channel nor the
  // input's channel count.
  static std::unique_ptr<AudioConverter> make(AudioFormat from, AudioFormat to);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  AudioFormat inputFormat() const { return from_; }
  AudioFormat outputFormat() const { return to_; }

  // Consumes all of `input` and replaces the samples of `output` with every frame the filter
  // releases. The rate ratio makes that one frame more than `frameCapacity` now and then;
  // holding such frames back would make the delay grow through a long recording.
  // False when the input's format is not the converter's or the resampler fails.
  bool convert(const PcmBuffer& input, PcmBuffer& output);
  // Drains the frames still held by the filter at the end of the stream.
  bool flush(PcmBuffer& output);

 private:
  AudioConverter(AudioFormat from, AudioFormat to, soxr* resampler);
  bool process(const float* in, size_t inFrames, PcmBuffer& output, bool endOfInput);

  AudioFormat from_;
  AudioFormat to_;
  soxr* soxr_ = nullptr;  // null when the rates are equal
  std::vector<float> mixed_;
};

}  // namespace parlwise
