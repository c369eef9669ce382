#include "asr/qwen3/Qwen3AudioPreprocessor.h"

#include "ml/MelFilterbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

namespace parlwise {
namespace {

constexpr int kHalfWindow = Qwen3AudioPreprocessor::kWindowLength / 2;
constexpr float kPowerFloor = 1e-10f;
constexpr float kDynamicRangeDecades = 8.0f;
// The features were trained on a transform that returns twice the plain DFT, squared without
// rescaling; FFTW returns the plain DFT.
constexpr float kPowerScale = 4.0f;

// Reflects around the first and last sample without repeating them; recordings shorter than the
// reflection repeat their edge sample instead of reading outside.
std::vector<float> mirrorExtend(std::span<const float> x) {
  const long n = static_cast<long>(x.size());
  auto at = [&](long i) { return x[static_cast<size_t>(std::max(0L, std::min(i, n - 1)))]; };
  std::vector<float> p(x.size() + 2 * kHalfWindow);
  for (long k = 0; k < kHalfWindow; ++k) {
    p[k] = at(kHalfWindow - k);
    p[kHalfWindow + n + k] = at(n - 2 - k);
  }
  std::copy(x.begin(), x.end(), p.begin() + kHalfWindow);
  return p;
}

}  // namespace

Qwen3AudioPreprocessor::Qwen3AudioPreprocessor(int nMels)
    : nMels_(nMels),
      window_(ml::periodicHannWindow(kWindowLength)),
      filterbank_(ml::makeSlaneyMelFilterbank(nMels, kFrequencyBins, kSampleRate, kPaddedFft)),
      bandStart_(nMels),
      bandEnd_(nMels),
      fft_(kPaddedFft) {
  for (int m = 0; m < nMels; ++m) {
    const float* row = filterbank_.data() + static_cast<size_t>(m) * kFrequencyBins;
    int start = 0, end = kFrequencyBins;
    while (start < end && row[start] == 0.0f) ++start;
    while (end > start && row[end - 1] == 0.0f) --end;
    bandStart_[m] = start;
    bandEnd_[m] = end;
  }
}

MelFeatures Qwen3AudioPreprocessor::features(std::span<const float> samples16k) const {
  MelFeatures out;
  out.nMels = nMels_;
  if (samples16k.empty()) return out;

  const std::vector<float> padded = mirrorExtend(samples16k);
  // The frame centred on the last hop is analysed (it can set the maximum) but never returned.
  const long analysed = static_cast<long>(samples16k.size()) / kHopLength + 1;
  const long kept = std::min<long>(analysed - 1, kMaxFrames);
  out.frames = static_cast<int>(kept);
  out.data.assign(static_cast<size_t>(nMels_) * out.frames, 0.0f);

  std::vector<float> frame(kPaddedFft, 0.0f);
  std::vector<std::complex<float>> spectrum(kFrequencyBins);
  std::vector<float> power(kFrequencyBins);
  float maximum = -FLT_MAX;

  for (long f = 0; f < analysed; ++f) {
    const float* source = padded.data() + f * kHopLength;
    for (int i = 0; i < kWindowLength; ++i) frame[i] = source[i] * window_[i];
    fft_.forward(frame, spectrum);
    for (int k = 0; k < kFrequencyBins; ++k) power[k] = kPowerScale * std::norm(spectrum[k]);

    for (int m = 0; m < nMels_; ++m) {
      const float* weights = filterbank_.data() + static_cast<size_t>(m) * kFrequencyBins;
      float energy = 0.0f;
      for (int k = bandStart_[m]; k < bandEnd_[m]; ++k) energy += weights[k] * power[k];
      const float logEnergy = std::log10(std::clamp(energy, kPowerFloor, FLT_MAX));
      maximum = std::max(maximum, logEnergy);
      if (f < kept) out.data[static_cast<size_t>(m) * out.frames + f] = logEnergy;
    }
  }

  const float floor = maximum - kDynamicRangeDecades;
  for (float& v : out.data) v = 0.25f * std::max(v, floor) + 1.0f;
  return out;
}

}  // namespace parlwise
