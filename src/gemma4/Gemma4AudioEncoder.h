#pragma once
// The audio encoder model: the 3000 × 128 log-mel spectrogram in, one hidden-width embedding
// per audio soft token out.
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/CodedError.h"
#include "gemma4/Gemma4CompiledModel.h"
#include "gemma4/Gemma4Config.h"
#include "gemma4/Half.h"

namespace parlwise::gemma4 {

enum class Gemma4AudioEncoderErrorCode { shapeMismatch, unexpectedOutputShape, outputMissing };

class Gemma4AudioEncoderError : public CodedError<Gemma4AudioEncoderErrorCode> {
 public:
  static Gemma4AudioEncoderError shapeMismatch(int64_t expected, int64_t actual);
  static Gemma4AudioEncoderError unexpectedOutputShape(const std::vector<int64_t>& shape);
  static Gemma4AudioEncoderError outputMissing();

 private:
  using CodedError::CodedError;
};

struct Gemma4AudioEmbeddings {
  std::vector<Half> values;  // rows × width, token-major
  int64_t rows = 0;
  int64_t width = 0;
};

class Gemma4AudioEncoder {
 public:
  Gemma4AudioEncoder(const QString& modelPath, const Gemma4Config& config, coreml::ComputeUnits units);

  // Throws Gemma4AudioEncoderError or the runtime's CoreMLError.
  Gemma4AudioEmbeddings encode(std::span<const float> mel);

 private:
  Gemma4Config config_;
  Gemma4CompiledModel model_;
  coreml::MultiArray melInputArray_;
};

}  // namespace parlwise::gemma4
