#pragma once
// The Cohere log-mel front end: dither, pre-emphasis, centred 512-point frames with a 400-sample
// periodic Hann window, power 4·|X|², Slaney mel energies, natural log and per-bin
// normalisation; and the chunker that cuts long recordings at quiet points.
#include <optional>
#include <span>
#include <vector>

#include "ml/Fft.h"

namespace parlwise {

struct CoherePreprocessorConfig {
  int sampleRate = 16000;
  int nMels = 128;
  int nFFT = 512;
  float windowSize = 0.025f;
  float windowStride = 0.01f;
  float preemph = 0.97f;
  float dither = 0.00001f;
  float logZeroGuardValue = 5.9604645e-8f;  // 2^-24

  // Products taken in single precision: 0.01f * 16000 is exactly 160, in double it truncates to 159.
  int windowLength() const { return static_cast<int>(windowSize * static_cast<float>(sampleRate)); }
  int hopLength() const { return static_cast<int>(windowStride * static_cast<float>(sampleRate)); }
  int frequencyBins() const { return nFFT / 2 + 1; }

  static const CoherePreprocessorConfig& defaults();
};

// Frame-major features: data[frame * nMels + mel].
struct CohereFeatures {
  int frames = 0;
  int nMels = 0;
  std::vector<float> data;
};

class CohereFeatureExtractor {
 public:
  // A pretrained window or filterbank is used only when its length fits; otherwise the computed one.
  explicit CohereFeatureExtractor(const CoherePreprocessorConfig& config,
                                  std::optional<std::vector<float>> pretrainedFilterbank = std::nullopt,
                                  std::optional<std::vector<float>> pretrainedWindow = std::nullopt);

  const CoherePreprocessorConfig& config() const { return config_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& filterbank() const { return filterbank_; }

  CohereFeatures extractFeatures(std::span<const float> samples) const;
  // Chunks whose concatenation is the input, in order.
  std::vector<std::vector<float>> splitIntoChunks(std::span<const float> samples, float maxChunkSeconds = 7.0f) const;

 private:
  std::vector<std::vector<float>> splitLongChunk(std::span<const float> chunk, size_t maxSamples, size_t minSamples) const;

  CoherePreprocessorConfig config_;
  std::vector<float> window_;
  std::vector<float> filterbank_;  // [nMels, frequencyBins], row-major by mel bin
  ml::RealFft fft_;
};

}  // namespace parlwise
