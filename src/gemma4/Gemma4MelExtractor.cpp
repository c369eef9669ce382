/*
 * Turns audio samples into log-mel frames. Each 320-sample window, stepped by 160 over the input
 * with 160 zeros in front, is Hann-weighted, zero-padded to 512 points and transformed. Its 257
 * magnitudes are then mixed through triangular filters into 128 values and logged. The window and
 * filters are built once in the constructor and only read by the const extract.
 */
#include "gemma4/Gemma4MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace parlwise::gemma4 {
namespace {

float hzToMel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float melToHz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

std::vector<float> periodicHann() {
  std::vector<float> w(size_t(Gemma4MelExtractor::kWindow));
  // The periodic form divides by N rather than N − 1, so the last point of the window is not zero.
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f - 0.5f * std::cos(6.283185f * float(i) / float(w.size()));
  return w;
}

std::vector<float> triangularFilters() {
  constexpr int64_t bins = Gemma4MelExtractor::kBins, mels = Gemma4MelExtractor::kMelBins;
  const float melMin = hzToMel(0.0f), melMax = hzToMel(8000.0f);
  // Spacing of the transform's bins in Hz: 16000 / 512 = 31.25.
  const float binWidth = 16000.0f / float(2 * (bins - 1));
  std::vector<float> position(size_t(mels + 2));
  for (int64_t i = 0; i < mels + 2; ++i) {
    // mels + 2 edges are spread evenly in mel from 0 to 8000 Hz and converted to fractional bin
    // positions. Filter j rises from edge j to edge j+1 and falls to edge j+2.
    const float m = melMin + (melMax - melMin) * float(i) / float(mels + 1);
    position[size_t(i)] = melToHz(m) / binWidth;
  }
  std::vector<float> filters(size_t(bins * mels), 0.0f);
  for (int64_t j = 0; j < mels; ++j) {
    const float lo = position[size_t(j)], c = position[size_t(j + 1)], hi = position[size_t(j + 2)];
    for (int64_t k = 0; k < bins; ++k) {
      const float t = float(k);
      float w = 0;
      // The 1e-10 floor avoids a division by zero where two edges coincide.
      if (lo <= t && t <= c) w = (t - lo) / std::max(c - lo, 1e-10f);
      else if (c < t && t <= hi) w = (hi - t) / std::max(hi - c, 1e-10f);
      // Stored at k * mels + j, so extract can add one bin's whole row of weights in a single
      // pass.
      filters[size_t(k * mels + j)] = w;
    }
  }
  return filters;
}

}  // namespace

Gemma4MelExtractor::Gemma4MelExtractor() : hannWindow_(periodicHann()), melFilters_(triangularFilters()), fft_(int(kFftSize)) {}

int64_t Gemma4MelExtractor::audioTokenCount(int64_t samples, int64_t maximum) {
  if (samples <= 160) return 0;
  // More than 160 samples are needed, then there is one token per 640 samples started. For
  // example, 161 or 800 samples give 1 token and 801 give 2, capped by `maximum`.
  return std::min(maximum, 1 + (samples - 161) / 640);
}

Gemma4MelFeatures Gemma4MelExtractor::extract(std::span<const float> samples) const {
  // Samples beyond kMaxSamples are ignored. The output is always the full 3000 × 128 grid, with
  // zeros past out.frames.
  const int64_t n = std::min<int64_t>(int64_t(samples.size()), kMaxSamples);
  const int64_t padded = n + kHop;  // 160 leading zeros, nothing appended
  Gemma4MelFeatures out;
  out.values.assign(size_t(kValues), 0.0f);
  // For example, 16000 samples give padded = 16160, and (16160 − 320 − 1) / 160 = 98, so 99
  // frames. The last frame ends at 16000, inside padded.
  out.frames = padded < kWindow ? 0 : std::min<int64_t>(kFrames, 1 + std::max<int64_t>(padded - kWindow - 1, 0) / kHop);
  // Indices below kHop read the leading zeros. With the frame count above, every index stays below
  // n + kHop.
  auto sample = [&](int64_t i) { return i < kHop ? 0.0f : samples[size_t(i - kHop)]; };

  std::vector<float> frame(static_cast<size_t>(kFftSize));
  std::vector<std::complex<float>> spectrum(static_cast<size_t>(kBins));
  std::vector<float> magnitude(static_cast<size_t>(kBins));
  for (int64_t f = 0; f < out.frames; ++f) {
    // Entries 320 to 511 remain zero as padding up to the 512-point transform.
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (int64_t j = 0; j < kWindow; ++j) frame[size_t(j)] = sample(f * kHop + j) * hannWindow_[size_t(j)];
    // The transform is the plain DFT already: no halving here.
    fft_.forward(frame, spectrum);
    for (int64_t k = 0; k < kBins; ++k) magnitude[size_t(k)] = std::abs(spectrum[size_t(k)]);
    float* mel = out.values.data() + f * kMelBins;
    for (int64_t k = 0; k < kBins; ++k) {
      const float m = magnitude[size_t(k)];
      // A zero-magnitude bin adds nothing, so its filter row is skipped.
      if (m == 0.0f) continue;
      const float* w = melFilters_.data() + k * kMelBins;
      for (int64_t j = 0; j < kMelBins; ++j) mel[j] += m * w[j];
    }
    // The 0.001 floor keeps the log finite for a silent frame, where log(0.001) ≈ −6.91.
    for (int64_t j = 0; j < kMelBins; ++j) mel[j] = std::log(mel[j] + 0.001f);
  }
  return out;
}

}  // namespace parlwise::gemma4
