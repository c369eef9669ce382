/*
 * Turns audio samples into normalised log-mel frames and cuts long recordings into chunks. The
 * constructor picks the Hann window and mel filterbank, keeping supplied ones only when their
 * sizes fit. extractFeatures copies the input, adds index-fixed dither, applies pre-emphasis and
 * pads half an FFT on each side. It then windows and transforms each hop, weights the power by the
 * filterbank, takes the log and normalises each mel bin over time. splitIntoChunks cuts at quiet
 * 50 ms windows, and splitLongChunk breaks any chunk still too long at its lowest-energy window.
 */
#include "asr/cohere/CohereFeatureExtractor.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "ml/MelFilterbank.h"

namespace parlwise {

namespace {

constexpr float kNormalisationEpsilon = 0.00001f;
// The features were trained on a packed real FFT that returns twice the DFT.
constexpr float kPowerScale = 4.0f;

double sumOfSquares(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return s;
}

}  // namespace

const CoherePreprocessorConfig& CoherePreprocessorConfig::defaults() {
  static const CoherePreprocessorConfig config;
  return config;
}

CohereFeatureExtractor::CohereFeatureExtractor(const CoherePreprocessorConfig& config,
                                               std::optional<std::vector<float>> pretrainedFilterbank,
                                               std::optional<std::vector<float>> pretrainedWindow)
    : config_(config), fft_(config.nFFT) {
  const int length = config_.windowLength();
  if (pretrainedWindow && int(pretrainedWindow->size()) == length) {
    window_ = std::move(*pretrainedWindow);
  } else {
    window_.resize(size_t(length));
    for (int n = 0; n < length; ++n)
      window_[size_t(n)] = 0.5f * (1.0f - std::cos(6.283185f * float(n) / float(length)));
  }
  const size_t fbSize = size_t(config_.nMels) * size_t(config_.frequencyBins());
  if (pretrainedFilterbank && pretrainedFilterbank->size() == fbSize)
    filterbank_ = std::move(*pretrainedFilterbank);
  else
    filterbank_ = ml::makeSlaneyMelFilterbank(config_.nMels, config_.frequencyBins(), config_.sampleRate, config_.nFFT);
}

CohereFeatures CohereFeatureExtractor::extractFeatures(std::span<const float> samples) const {
  const int nFFT = config_.nFFT, hop = config_.hopLength(), nMels = config_.nMels, bins = config_.frequencyBins();
  const size_t n = samples.size();
  std::vector<float> x(samples.begin(), samples.end());
  if (config_.dither > 0 && n > 0) {
    // A fixed function of the index, so equal input gives equal features.
    for (size_t i = 0; i < n; ++i) {
      // The index times a fixed constant, wrapped to 32 bits, gives u in [0, 1), so each offset
      // lies within plus or minus dither.
      const uint32_t h = static_cast<uint32_t>(uint64_t(i) * 2654435761ull);
      const float u = float(double(h) / 4294967296.0);
      x[i] += config_.dither * (2.0f * u - 1.0f);
    }
  }
  if (config_.preemph > 0 && n > 1)
    for (size_t i = n - 1; i >= 1; --i) x[i] -= config_.preemph * x[i - 1];

  const size_t half = size_t(nFFT / 2);
  std::vector<float> padded(n + 2 * half, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + long(half));
  // Centre padding makes frames = n/hop + 1: 16000 samples with hop 160 and nFFT 512 give
  // (16512-512)/160 + 1 = 101, and empty input still gives one frame.
  const int frames = int((padded.size() - size_t(nFFT)) / size_t(hop)) + 1;

  std::vector<float> windowBuffer(size_t(nFFT), 0.0f);
  // With the default 400-sample window, it sits centred at offset 56 in the 512-point frame, with
  // zeros on either side.
  std::copy(window_.begin(), window_.end(), windowBuffer.begin() + (nFFT - int(window_.size())) / 2);

  CohereFeatures out;
  out.frames = frames;
  out.nMels = nMels;
  out.data.assign(size_t(frames) * size_t(nMels), 0.0f);
  std::vector<float> frame(static_cast<size_t>(nFFT)), power(static_cast<size_t>(bins));
  std::vector<std::complex<float>> spectrum(static_cast<size_t>(bins));
  for (int t = 0; t < frames; ++t) {
    const float* src = padded.data() + size_t(t) * size_t(hop);
    for (int i = 0; i < nFFT; ++i) frame[size_t(i)] = src[i] * windowBuffer[size_t(i)];
    fft_.forward(frame, spectrum);
    for (int k = 0; k < bins; ++k) power[size_t(k)] = kPowerScale * std::norm(spectrum[size_t(k)]);
    float* row = out.data.data() + size_t(t) * size_t(nMels);
    for (int m = 0; m < nMels; ++m) {
      const float* w = filterbank_.data() + size_t(m) * size_t(bins);
      float e = 0;
      for (int k = 0; k < bins; ++k) e += w[k] * power[size_t(k)];
      // The guard value keeps the log finite when a mel energy is zero.
      row[m] = std::log(e + config_.logZeroGuardValue);
    }
  }

  for (int m = 0; m < nMels; ++m) {
    double sum = 0;
    for (int t = 0; t < frames; ++t) sum += out.data[size_t(t) * nMels + m];
    // frames is at least 1, because padding alone yields one frame.
    const float mean = float(sum / frames);
    float sigma = kNormalisationEpsilon;
    // The variance divides by frames-1; a single frame gets sigma = epsilon and normalises to 0.
    if (frames >= 2) {
      double var = 0;
      for (int t = 0; t < frames; ++t) {
        const double d = out.data[size_t(t) * nMels + m] - mean;
        var += d * d;
      }
      sigma = float(std::sqrt(var / (frames - 1))) + kNormalisationEpsilon;
    }
    for (int t = 0; t < frames; ++t) {
      float& v = out.data[size_t(t) * nMels + m];
      v = (v - mean) / sigma;
    }
  }
  return out;
}

std::vector<std::vector<float>> CohereFeatureExtractor::splitIntoChunks(std::span<const float> samples,
                                                                        float maxChunkSeconds) const {
  const float rate = float(config_.sampleRate);
  // At 16000 Hz and 7 s, maxLen is 112000 samples and minLen is 24000.
  const size_t maxLen = size_t(maxChunkSeconds * rate), minLen = size_t(rate * 1.5f);
  const size_t n = samples.size();
  const auto whole = [&] { return std::vector<std::vector<float>>{{samples.begin(), samples.end()}}; };
  if (n <= maxLen) return whole();

  // Energy is measured over 50 ms windows (800 samples at 16 kHz); a trailing partial window is
  // ignored.
  const size_t w = size_t(config_.sampleRate / 20);
  const size_t count = n / w;
  if (count == 0) return whole();
  std::vector<float> rms(count);
  for (size_t i = 0; i < count; ++i) rms[i] = float(std::sqrt(sumOfSquares(samples.subspan(i * w, w)) / double(w)));
  std::vector<float> sorted = rms;
  std::sort(sorted.begin(), sorted.end());
  // Quiet means below 40% of the median window RMS, taking the upper median for even counts.
  const float threshold = 0.4f * sorted[count / 2];

  std::vector<size_t> cuts;
  bool inQuiet = false;
  size_t runStart = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool quiet = rms[i] < threshold;
    if (quiet && !inQuiet) runStart = i;
    // A cut, in samples, falls at the middle window of each quiet run that ends; a run still open
    // at the end gives no cut.
    if (!quiet && inQuiet) cuts.push_back((runStart + i) / 2 * w);
    inQuiet = quiet;
  }

  std::vector<std::vector<float>> chunks;
  size_t last = 0;
  for (size_t c : cuts) {
    // Cuts closer than maxLen to the previous one are skipped, so each chunk before the tail is at
    // least maxLen long.
    if (c - last < maxLen) continue;
    chunks.emplace_back(samples.begin() + long(last), samples.begin() + long(c));
    last = c;
  }
  if (last < n) {
    // A tail shorter than minLen is appended to the previous chunk instead of standing alone.
    if (n - last < minLen && !chunks.empty())
      chunks.back().insert(chunks.back().end(), samples.begin() + long(last), samples.end());
    else
      chunks.emplace_back(samples.begin() + long(last), samples.end());
  }

  std::vector<std::vector<float>> out;
  for (auto& chunk : chunks) {
    if (chunk.size() <= maxLen) {
      out.push_back(std::move(chunk));
      continue;
    }
    for (auto& piece : splitLongChunk(chunk, maxLen, minLen)) out.push_back(std::move(piece));
  }
  if (out.empty()) return whole();
  return out;
}

std::vector<std::vector<float>> CohereFeatureExtractor::splitLongChunk(std::span<const float> chunk, size_t maxSamples,
                                                                       size_t minSamples) const {
  std::vector<std::vector<float>> pieces;
  const size_t b = chunk.size(), w = size_t(config_.sampleRate / 20);
  if (b == 0) return pieces;
  size_t start = 0;
  // Each round searches 50 ms windows that start from 70% of maxSamples and still end by
  // maxSamples, and keeps the quietest.
  while (b - start > maxSamples) {
    // If no window can be measured, the cut falls at maxSamples.
    size_t best = maxSamples;
    double bestEnergy = INFINITY;
    for (size_t o = maxSamples * 7 / 10; o + w <= maxSamples; o += w) {
      // A window past the chunk's end cannot be measured; it is no candidate.
      if (start + o + w > b) break;
      const double e = sumOfSquares(chunk.subspan(start + o, w));
      if (e < bestEnergy) {
        bestEnergy = e;
        best = o;
      }
    }
    // A cut never falls below minSamples; with maxSamples 112000 the search starts at 78400.
    const size_t cut = std::max(best, minSamples);
    const size_t end = std::min(b, start + cut);
    pieces.emplace_back(chunk.begin() + long(start), chunk.begin() + long(end));
    // When the cut reaches the end, the remainder is already the last piece and the tail step is
    // skipped.
    if (start + cut >= b) return pieces;
    start += cut;
  }
  if (b - start < minSamples && !pieces.empty())
    pieces.back().insert(pieces.back().end(), chunk.begin() + long(start), chunk.end());
  else
    pieces.emplace_back(chunk.begin() + long(start), chunk.end());
  return pieces;
}

}  // namespace parlwise
