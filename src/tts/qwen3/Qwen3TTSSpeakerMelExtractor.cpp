/*
 * Turns padded 24 kHz audio into a frame-major log-mel matrix in three calls, each feeding the
 * next: reflectPad, then magnitudeSpectrogram, then logMelSpectrogram with the frame count the
 * second call produced. The FFT plan, window and filterbank are built once in the constructor and
 * only read afterwards.
 */
#include "tts/qwen3/Qwen3TTSSpeakerMelExtractor.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "ml/MelFilterbank.h"

namespace parlwise {

Qwen3TTSSpeakerMelExtractor::Qwen3TTSSpeakerMelExtractor()
    : fft_(kFftSize),
      hannWindow_(ml::periodicHannWindow(kFftSize)),
      melFilterbank_(makeMelFilterbank(kMels, kBins, kSampleRate, kFftSize)) {}

std::vector<float> Qwen3TTSSpeakerMelExtractor::reflectPad(const std::vector<float>& x) {
  const long n = long(x.size());
  std::vector<float> y(x.size() + 2 * kPad, 0.0f);
  std::copy(x.begin(), x.end(), y.begin() + kPad);
  // For x = [a, b, c, d, e], the left side reads b, c, d outward from y[383], and the right side
  // reads d, c, b from y[389].
  for (long j = 0; j < kPad; ++j) {
    if (1 + j < n) y[kPad - 1 - j] = x[1 + j];
    if (n - 2 - j >= 0) y[n + kPad + j] = x[n - 2 - j];
  }
  return y;
}

std::vector<float> Qwen3TTSSpeakerMelExtractor::magnitudeSpectrogram(const std::vector<float>& padded) const {
  if (padded.size() < size_t(kFftSize)) return {};
  // One second of audio, 24000 samples, pads to 24768 and gives (24768 − 1024) / 256 + 1 = 93
  // frames.
  const size_t frames = (padded.size() - kFftSize) / kHop + 1;
  std::vector<float> magnitudes(frames * kBins);
  std::vector<float> windowed(kFftSize);
  std::vector<std::complex<float>> spectrum(kBins);
  for (size_t t = 0; t < frames; ++t) {
    const float* frame = padded.data() + t * kHop;
    for (int n = 0; n < kFftSize; ++n) windowed[n] = frame[n] * hannWindow_[n];
    fft_.forward(windowed, spectrum);
    float* out = magnitudes.data() + t * kBins;
    // The packed real transform this front end was made with returns twice the DFT.
    for (int k = 0; k < kBins; ++k) {
      const float re = 2.0f * spectrum[k].real(), im = 2.0f * spectrum[k].imag();
      // The floor keeps a silent bin at about 3.2e-5 rather than 0.
      out[k] = std::sqrt(re * re + im * im + 1e-9f);
    }
  }
  return magnitudes;
}

// `frameCount` must be at most magnitudes.size() / 513, because rows are read without a bounds
// check.
std::vector<float> Qwen3TTSSpeakerMelExtractor::logMelSpectrogram(const std::vector<float>& magnitudes, int frameCount) const {
  std::vector<float> mel(size_t(frameCount) * kMels);
  for (int t = 0; t < frameCount; ++t) {
    const float* row = magnitudes.data() + size_t(t) * kBins;
    for (int m = 0; m < kMels; ++m) {
      const float* filter = melFilterbank_.data() + size_t(m) * kBins;
      float sum = 0.0f;
      for (int j = 0; j < kBins; ++j) sum += row[j] * filter[j];
      // The floor bounds the output below at ln(1e-5), about −11.5.
      mel[size_t(t) * kMels + m] = std::log(std::max(sum, 1e-5f));
    }
  }
  return mel;
}

std::vector<float> Qwen3TTSSpeakerMelExtractor::makeMelFilterbank(int nMels, int nFreqs, int sampleRate, int nFFT) {
  return ml::makeSlaneyMelFilterbank(nMels, nFreqs, sampleRate, nFFT);
}

}  // namespace parlwise
