/*
 * Runs one decoder step per call. predict copies the caller's half-precision embedding and
 * per-layer input into arrays the engine owns. It writes the position, rebuilds both causal masks
 * and the update mask for that position, and passes these with the cache's current key/value
 * arrays to the compiled model. The cache's next arrays are given as output backings, so the model
 * writes the new caches into them, and swapAfterStep then makes them current. The six input arrays
 * are allocated once in the constructor and reused on every call.
 */
#include "gemma4/Gemma4CoreMLEngine.h"

#include <cstring>

#include "gemma4/Gemma4KVCache.h"
#include "platform/coreml/FeatureProvider.h"

namespace parlwise::gemma4 {
namespace {

using coreml::MultiArray;
using coreml::MultiArrayDataType;

// Raw binary16 bit patterns stored as Half, so filling a mask never converts from float.
constexpr Half kZero = 0x0000, kOne = 0x3C00, kMostNegative = 0xFBFF;  // 0, 1.0, -65504

// Reinterprets the array's storage as halves, which is only meaningful for arrays created as
// Float16, as all three mask arrays are.
Half* halves(const MultiArray& a) { return static_cast<Half*>(a.dataPointer()); }

// The first element of a named output, or nullptr.
const MultiArray* firstOutput(const coreml::FeatureProvider& outputs, const char* name) {
  const MultiArray* a = outputs.multiArray(name);
  // An output that is absent and one with no elements both give nullptr, so predict treats either
  // as missing instead of reading element 0 of an empty array.
  return a && a->count() > 0 ? a : nullptr;
}

}  // namespace

Gemma4EngineError Gemma4EngineError::positionOutOfRange(int64_t position, int64_t contextLength) {
  return {Gemma4EngineErrorCode::positionOutOfRange,
          QStringLiteral("Gemma4CoreMLEngine: position %1 is out of range [0, %2)").arg(position).arg(contextLength)};
}
Gemma4EngineError Gemma4EngineError::outputMissing() {
  return {Gemma4EngineErrorCode::outputMissing,
          QStringLiteral("Gemma4CoreMLEngine: required output features (token_id / token_logit / eos_logit) missing")};
}

Gemma4CoreMLEngine::Gemma4CoreMLEngine(const QString& modelPath, const Gemma4Config& config, coreml::ComputeUnits units)
    : config_(config),
      model_(Gemma4CompiledModel::load(modelPath, units)),
      inputsEmbedsArray_({1, 1, config.hiddenSize}, MultiArrayDataType::Float16),
      perLayerInputsArray_({1, 1, config.numLayers, config.perLayerInputDim}, MultiArrayDataType::Float16),
      positionIDsArray_({1}, MultiArrayDataType::Int32),
      causalMaskSlidingArray_({1, 1, 1, config.contextLength}, MultiArrayDataType::Float16),
      causalMaskFullArray_({1, 1, 1, config.contextLength}, MultiArrayDataType::Float16),
      updateMaskArray_({1, 1, config.contextLength, 1}, MultiArrayDataType::Float16) {}

void Gemma4CoreMLEngine::fillCausalMask(MultiArray& mask, int64_t position) {
  Half* m = halves(mask);
  // Columns up to and including position stay open and later ones are blocked. For example,
  // position 2 in a context of 5 gives 0, 0, 0, -65504, -65504. The sliding and full masks get the
  // same fill.
  for (int64_t c = 0; c < mask.count(); ++c) m[c] = c <= position ? kZero : kMostNegative;
}

void Gemma4CoreMLEngine::fillUpdateMask(MultiArray& mask, int64_t position) {
  Half* m = halves(mask);
  // Exactly one row is 1.0. For example, position 3 in a context of 5 gives 0, 0, 0, 1, 0.
  for (int64_t r = 0; r < mask.count(); ++r) m[r] = r == position ? kOne : kZero;
}

Gemma4StepResult Gemma4CoreMLEngine::predict(const Half* inputsEmbeds, const Half* perLayerInputs, int64_t position, Gemma4KVCache& cache) {
  // Checked before anything is written, so an out-of-range position leaves the input arrays and
  // the cache as they were. It also keeps the one-hot row inside the mask.
  if (position < 0 || position >= config_.contextLength) throw Gemma4EngineError::positionOutOfRange(position, config_.contextLength);
  // Byte counts are element counts times 2, the size of one Half. The caller's buffers must hold
  // hiddenSize and perLayerWidth() values.
  std::memcpy(inputsEmbedsArray_.dataPointer(), inputsEmbeds, size_t(config_.hiddenSize) * 2);
  std::memcpy(perLayerInputsArray_.dataPointer(), perLayerInputs, size_t(config_.perLayerWidth()) * 2);
  *static_cast<int32_t*>(positionIDsArray_.dataPointer()) = int32_t(position);
  fillCausalMask(causalMaskSlidingArray_, position);
  fillCausalMask(causalMaskFullArray_, position);
  fillUpdateMask(updateMaskArray_, position);

  // The feature names must match the compiled model's inputs. The cache arrays passed in are
  // always the current set.
  const coreml::FeatureProvider inputs{{"inputs_embeds", inputsEmbedsArray_},
                                       {"per_layer_inputs", perLayerInputsArray_},
                                       {"position_ids", positionIDsArray_},
                                       {"causal_mask_sliding", causalMaskSlidingArray_},
                                       {"causal_mask_full", causalMaskFullArray_},
                                       {"update_mask", updateMaskArray_},
                                       {"k_sliding_in", cache.currentSlidingK()},
                                       {"v_sliding_in", cache.currentSlidingV()},
                                       {"k_full_in", cache.currentFullK()},
                                       {"v_full_in", cache.currentFullV()}};
  coreml::PredictionOptions options;
  // The model writes its k/v outputs into the cache's next arrays rather than into fresh outputs.
  options.outputBackings = cache.outputBackings();
  const coreml::FeatureProvider outputs = model_.model->prediction(inputs, options);
  // Reached only if prediction returned, so a throw leaves current and next unswapped. The swap
  // comes before the outputs are checked, so outputMissing still leaves the cache advanced.
  cache.swapAfterStep();

  const MultiArray* token = firstOutput(outputs, "token_id");
  const MultiArray* tokenLogit = firstOutput(outputs, "token_logit");
  const MultiArray* eosLogit = firstOutput(outputs, "eos_logit");
  if (!token || !tokenLogit || !eosLogit) throw Gemma4EngineError::outputMissing();
  return {token->intAt(0), tokenLogit->floatAt(0), eosLogit->floatAt(0)};
}

}  // namespace parlwise::gemma4
