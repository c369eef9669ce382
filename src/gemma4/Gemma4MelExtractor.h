#pragma once
// 16 kHz mono samples → the encoder's fixed 3000 × 128 log-mel spectrogram (magnitudes, HTK
// mel scale, natural log), and the rule for how many audio soft tokens a clip is worth.
#include <cstdint>
#include <span>
#include <vector>

#include "ml/Fft.h"

namespace parlwise::gemma4 {

struct Gemma4MelFeatures {
  std::vector<float> values;  // 3000 × 128, frame-major
  int64_t frames = 0;         // frames that hold data
};

class Gemma4MelExtractor {
 public:
  static constexpr int64_t kSampleRate = 16000, kWindow = 320, kHop = 160, kFftSize = 512, kBins = 257, kMelBins = 128;
  static constexpr int64_t kMaxSamples = 480000, kFrames = 3000, kValues = kFrames * kMelBins;

  Gemma4MelExtractor();

  Gemma4MelFeatures extract(std::span<const float> samples) const;
  static int64_t audioTokenCount(int64_t samples, int64_t maximum);

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilters() const { return melFilters_; }  // 257 × 128, frequency-major

 private:
  std::vector<float> hannWindow_;
  std::vector<float> melFilters_;
  ml::RealFft fft_;
};

}  // namespace parlwise::gemma4
