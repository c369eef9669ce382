/*
 * Builds Slaney-style triangular mel filters and a periodic Hann window in single precision.
 * Filter edges are nMels + 2 points spaced evenly on the mel scale from 0 to half the sample rate,
 * then mapped back to Hz. Each band rises linearly from its lower edge to its centre, falls to its
 * upper edge, and is scaled so that its area in Hz is one.
 */
#include "ml/MelFilterbank.h"

#include <algorithm>
#include <cmath>

namespace parlwise::ml {
namespace {

constexpr float kMelPerLogStep = 14.545078f;  // 27 / ln 6.4
constexpr float kLogStepPerMel = 0.068751775f;  // ln 6.4 / 27

// The scale is linear below 1 kHz (3 mel per 200 Hz) and logarithmic above; both branches give 15
// at 1000 Hz, so the curve is continuous.
float hzToMel(float hz) { return hz < 1000.0f ? 3.0f * hz / 200.0f : 15.0f + std::log(hz / 1000.0f) * kMelPerLogStep; }
float melToHz(float mel) { return mel < 15.0f ? 200.0f * mel / 3.0f : 1000.0f * std::exp((mel - 15.0f) * kLogStepPerMel); }

}  // namespace

std::vector<float> makeSlaneyMelFilterbank(int nMels, int nFreqs, int sampleRate, int nFFT) {
  std::vector<float> edges(static_cast<size_t>(nMels) + 2);
  const float melMax = hzToMel(static_cast<float>(sampleRate) / 2.0f);
  for (int j = 0; j < nMels + 2; ++j)
    edges[j] = melToHz(melMax * static_cast<float>(j) / static_cast<float>(nMels + 1));

  std::vector<float> bank(static_cast<size_t>(nMels) * nFreqs, 0.0f);
  for (int m = 0; m < nMels; ++m) {
    const float lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
    // The peak height is 2 / base width, so the triangle's area, base × height / 2, is 1.
    const float norm = 2.0f / (upper - lower);
    for (int k = 0; k < nFreqs; ++k) {
      const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
      const float rising = (f - lower) / (centre - lower);
      const float falling = (upper - f) / (upper - centre);
      // Outside the triangle one slope is negative, so the max with 0 zeroes bins below lower and
      // above upper.
      bank[static_cast<size_t>(m) * nFreqs + k] = std::max(0.0f, std::min(rising, falling)) * norm;
    }
  }
  return bank;
}

std::vector<float> periodicHannWindow(int length) {
  const float twoPi = 6.2831855f;
  std::vector<float> window(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i)
    window[i] = 0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(length)));
  return window;
}

}  // namespace parlwise::ml
