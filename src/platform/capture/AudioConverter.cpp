/*
 * Converts streamed audio. make builds a soxr float resampler only when the rates differ. convert
 * averages the input channels down to mono when the output asks for it, and process runs the
 * frames through soxr or copies them unchanged. The file also computes a meter level from raw
 * samples.
 */
#include "platform/capture/AudioConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace parlwise {

// Root mean square, scaled by 5 and capped at 1. For example, a steady amplitude of 0.1 gives 0.5,
// and 0.2 or more gives 1.
float meterLevel(const float* samples, size_t count) {
  if (count == 0) return 0.0f;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return float(std::min(1.0, std::sqrt(sum / double(count)) * 5.0));
}

std::unique_ptr<AudioConverter> AudioConverter::make(AudioFormat from, AudioFormat to) {
  if (!from.isValid() || !to.isValid()) return nullptr;
  // The resampler is created with the output's channel count, so any mixing down to mono must
  // happen before it.
  if (to.channelCount != 1 && to.channelCount != from.channelCount) return nullptr;
  soxr* resampler = nullptr;
  if (from.sampleRate != to.sampleRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler = soxr_create(from.sampleRate, to.sampleRate, to.channelCount, &error, &io, &quality, nullptr);
    if (error) return nullptr;
  }
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, resampler));
}

AudioConverter::AudioConverter(AudioFormat from, AudioFormat to, soxr* resampler)
    : from_(from), to_(to), soxr_(resampler) {}

AudioConverter::~AudioConverter() {
  if (soxr_) soxr_delete(soxr_);
}

bool AudioConverter::convert(const PcmBuffer& input, PcmBuffer& output) {
  if (input.format != from_) return false;
  const size_t frames = input.frameLength();
  const float* in = input.samples.data();
  // Averages the interleaved channels frame by frame into mixed_, a member buffer reused across
  // calls.
  if (to_.channelCount == 1 && from_.channelCount > 1) {
    const uint32_t channels = from_.channelCount;
    mixed_.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (uint32_t c = 0; c < channels; ++c) sum += in[f * channels + c];
      mixed_[f] = sum / float(channels);
    }
    in = mixed_.data();
  }
  return process(in, frames, output, false);
}

bool AudioConverter::flush(PcmBuffer& output) { return process(nullptr, 0, output, true); }

bool AudioConverter::process(const float* in, size_t inFrames, PcmBuffer& output, bool endOfInput) {
  const uint32_t channels = to_.channelCount;
  output.format = to_;
  output.samples.clear();
  if (!soxr_) {
    // With equal rates, the frames are copied as they are, and a flush yields nothing.
    if (in) output.samples.assign(in, in + inFrames * channels);
    return true;
  }
  // With nothing to feed and the stream not at its end, soxr is not called.
  if (inFrames == 0 && !endOfInput) return true;
  if (endOfInput) in = nullptr;  // soxr's end-of-stream signal
  // Room for everything the filter can release now, so nothing piles up inside it.
  const size_t room = size_t(std::ceil(double(inFrames) * to_.sampleRate / from_.sampleRate)) + 1024;
  output.samples.resize(room * channels);
  size_t done = 0;
  size_t got = 0;
  const soxr_error_t error = soxr_process(soxr_, in, inFrames, &done, output.samples.data(), room, &got);
  // Cut to what soxr produced. On error, the output is emptied and false is returned.
  output.samples.resize(error ? 0 : got * channels);
  return !error;
}

}  // namespace parlwise
