#pragma once
// The log-mel front end of Qwen3-ASR: 16 kHz mono samples to [nMels, frames] features,
// 25 ms periodic-Hann windows every 10 ms, a 512-point transform, Slaney mel bands and the
// Whisper-style log compression (8 decades below the maximum, then (x + 4) / 4).
#include "ml/Fft.h"
#include "ml/MelFeatures.h"

#include <span>
#include <vector>

namespace parlwise {

using ml::MelFeatures;

class Qwen3AudioPreprocessor {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kWindowLength = 400;
  static constexpr int kHopLength = 160;
  static constexpr int kPaddedFft = 512;
  static constexpr int kFrequencyBins = kPaddedFft / 2 + 1;
  static constexpr int kMaxFrames = 120000;

  explicit Qwen3AudioPreprocessor(int nMels = 128);

  // Immutable after construction: safe to call from several threads at once.
  // frames = min(floor(N / 160), 120000); an empty input gives zero frames.
  MelFeatures features(std::span<const float> samples16k) const;

  int nMels() const { return nMels_; }

 private:
  int nMels_;
  std::vector<float> window_;
  std::vector<float> filterbank_;  // [nMels, 257] row-major
  // Non-zero span of each mel band's row, so the projection skips the zeros.
  std::vector<int> bandStart_;
  std::vector<int> bandEnd_;
  ml::RealFft fft_;
};

}  // namespace parlwise
