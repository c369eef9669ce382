#pragma once
// The Cohere Transcribe configuration from "config.json": every value falls back to its
// default, key by key, when absent or of another JSON kind. The preprocessor settings are
// always the built-in ones.
#include <filesystem>
#include <string>
#include <vector>

#include "asr/cohere/CohereFeatureExtractor.h"

namespace parlwise {

struct CohereEncoderConfig {
  int featIn = 128;
  int nLayers = 48;
  int dModel = 1280;
  int nHeads = 8;
  int ffExpansionFactor = 4;
  int convKernelSize = 9;
  int subsamplingFactor = 8;
  int subsamplingConvChannels = 256;
  int posEmbMaxLen = 5000;
};

struct CohereDecoderConfig {
  int hiddenSize = 1024;
  int innerSize = 4096;
  int numAttentionHeads = 8;
  int numLayers = 8;
  int maxSequenceLength = 1024;
  std::string hiddenAct = "relu";
};

struct CohereHeadConfig {
  int hiddenSize = 1024;
  int numClasses = 16384;
};

struct CohereModelConfig {
  CohereEncoderConfig encoder;
  CohereDecoderConfig decoder;
  CohereHeadConfig head;
  CoherePreprocessorConfig preprocessor;
  int vocabSize = 16384;
  float maxAudioClipS = 35.0f;
  float overlapChunkSecond = 5.0f;
  int minEnergyWindowSamples = 1600;
  std::vector<std::string> supportedLanguages{"en", "fr", "de", "es", "it", "pt", "nl",
                                              "pl", "el", "ar", "ja", "zh", "vi", "ko"};

  // Never fails: a missing or malformed file gives the defaults.
  static CohereModelConfig load(const std::filesystem::path& modelDirectory);
};

}  // namespace parlwise
