#pragma once
// One decoder step per call: the position's input embedding and per-layer inputs, the
// position, the two causal masks and the one-hot update row go in with the current caches;
// the model writes the updated caches into the cache's "next" arrays and names the next token.
#include <QString>

#include <cstdint>

#include "foundation/CodedError.h"
#include "gemma4/Gemma4CompiledModel.h"
#include "gemma4/Gemma4Config.h"
#include "gemma4/Half.h"
#include "platform/coreml/MultiArray.h"

namespace parlwise::gemma4 {

class Gemma4KVCache;

enum class Gemma4EngineErrorCode { positionOutOfRange, outputMissing };

class Gemma4EngineError : public CodedError<Gemma4EngineErrorCode> {
 public:
  static Gemma4EngineError positionOutOfRange(int64_t position, int64_t contextLength);
  static Gemma4EngineError outputMissing();

 private:
  using CodedError::CodedError;
};

struct Gemma4StepResult {
  int32_t tokenID = 0;
  float tokenLogit = 0;
  float eosLogit = 0;
};

class Gemma4CoreMLEngine {
 public:
  // Loads (compiling unless the path ends in .mlmodelc); throws CoreMLError.
  Gemma4CoreMLEngine(const QString& modelPath, const Gemma4Config& config, coreml::ComputeUnits units);

  // Throws Gemma4EngineError or the runtime's CoreMLError; the cache advances only when the
  // prediction ran.
  Gemma4StepResult predict(const Half* inputsEmbeds, const Half* perLayerInputs, int64_t position, Gemma4KVCache& cache);

  // 0 up to and including `position`, -65504 beyond; 1.0 in row `position` of the update mask.
  static void fillCausalMask(coreml::MultiArray& mask, int64_t position);
  static void fillUpdateMask(coreml::MultiArray& mask, int64_t position);

  const coreml::MultiArray& causalMaskSliding() const { return causalMaskSlidingArray_; }
  const coreml::MultiArray& causalMaskFull() const { return causalMaskFullArray_; }
  const coreml::MultiArray& updateMask() const { return updateMaskArray_; }

 private:
  Gemma4Config config_;
  Gemma4CompiledModel model_;
  coreml::MultiArray inputsEmbedsArray_, perLayerInputsArray_, positionIDsArray_;
  coreml::MultiArray causalMaskSlidingArray_, causalMaskFullArray_, updateMaskArray_;
};

}  // namespace parlwise::gemma4
