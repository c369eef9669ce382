#pragma once
// The two configuration records of a Qwen3-ASR checkpoint. Sizes are built in for 0.6B and
// 1.7B (chosen from the repository id); a config.json that states dimensions overrides them
// once they pass the checks, and its quantization record gives the width, the group size and
// per-module overrides.
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "ml/WeightStore.h"

namespace parlwise {

struct Qwen3AudioEncoderConfig {
  int64_t dModel = 896;
  int64_t encoderAttentionHeads = 14;
  int64_t encoderFFNDim = 3584;
  int64_t encoderLayers = 18;
  int64_t numMelBins = 128;
  int64_t maxSourcePositions = 1500;
  int64_t outputDim = 1024;
  int64_t downsampleHiddenSize = 480;
  int64_t nWindow = 50;
  int64_t nWindowInfer = 800;
  float layerNormEps = 1e-5f;
  int64_t convOutInputDim = 7680;
};

struct Qwen3TextDecoderConfig {
  int64_t vocabSize = 151936;
  int64_t hiddenSize = 1024;
  int64_t numLayers = 28;
  int64_t numHeads = 16;
  int64_t numKVHeads = 8;
  int64_t headDim = 128;
  int64_t intermediateSize = 3072;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  int64_t groupSize = 64;
  int64_t bits = 16;
};

struct Qwen3ModelConfig {
  Qwen3AudioEncoderConfig audio;
  Qwen3TextDecoderConfig text;
  ml::QuantizationConfig quantization;  // empty for a 16-bit checkpoint
};

bool isLargeModel(const QString& repoID);
int64_t guessQuantizationBits(const QString& repoID);
// "bits" of config.json's quantization record when it is an integer, else guessed from the id.
int64_t detectQuantizationBits(const std::filesystem::path& modelDirectory, const QString& repoID);

Qwen3AudioEncoderConfig builtInAudioConfig(bool large);
Qwen3TextDecoderConfig builtInTextConfig(bool large, int64_t bits);

// The full configuration of a downloaded checkpoint. Throws ml::ModelWeightsError:
// unsupportedQuantization when config.json names a width or group size no kernel handles,
// badConfig when it is missing or garbage or gives a dimension the network cannot be built
// with (the encoder serves only its built-in windowing of 50 frames).
Qwen3ModelConfig loadQwen3ModelConfig(const std::filesystem::path& modelDirectory, const QString& repoID);

// The configuration against the weights before anything is built from it: layer counts
// equal the layers present, the convolution kernels have the configured shapes.
void checkQwen3Weights(const Qwen3ModelConfig& config, const std::map<std::string, ml::TensorView>& tensors);

}  // namespace parlwise
