#pragma once
// The log-mel front end of the speaker encoder: 24 kHz audio, reflection pad of 384, 1024-point
// periodic-Hann frames every 256 samples, magnitudes of twice the DFT with a 1e-9 floor inside
// the root, 128 Slaney mel bands to 12 kHz, a 1e-5 floor and the natural log. Single
// precision throughout; no mutable state after construction.
#include <vector>

#include "ml/Fft.h"

namespace parlwise {

class Qwen3TTSSpeakerMelExtractor {
 public:
  static constexpr int kFftSize = 1024;
  static constexpr int kHop = 256;
  static constexpr int kPad = (kFftSize - kHop) / 2;
  static constexpr int kBins = kFftSize / 2 + 1;
  static constexpr int kMels = 128;
  static constexpr int kSampleRate = 24000;

  Qwen3TTSSpeakerMelExtractor();

  // n samples -> n + 768: the signal mirrored at each end without repeating the edge sample;
  // places a short signal cannot fill stay 0.
  static std::vector<float> reflectPad(const std::vector<float>& samples);
  // Frame-major, 513 per frame; (P - 1024) / 256 + 1 frames, none when P < 1024.
  std::vector<float> magnitudeSpectrogram(const std::vector<float>& padded) const;
  // Frame-major, 128 per frame.
  std::vector<float> logMelSpectrogram(const std::vector<float>& magnitudes, int frameCount) const;
  // Row-major nMels x nFreqs, area-normalised Slaney triangles.
  static std::vector<float> makeMelFilterbank(int nMels, int nFreqs, int sampleRate, int nFFT);

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilterbank() const { return melFilterbank_; }

 private:
  ml::RealFft fft_;
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbank_;
};

}  // namespace parlwise
