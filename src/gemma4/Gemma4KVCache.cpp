/*
 * Keeps two equal sets of four Float16 key/value arrays, each shaped layers × KV heads × context ×
 * head dimension. Sliding and full layers use their own layer counts and head sizes. The engine
 * reads the current set and has the model write into the next set through outputBackings.
 * swapAfterStep is called after each prediction so the freshly written set becomes current.
 */
#include "gemma4/Gemma4KVCache.h"

#include <cstring>
#include <utility>

namespace parlwise::gemma4 {
namespace {

using coreml::MultiArray;
using coreml::MultiArrayDataType;

MultiArray cacheArray(int64_t layers, const Gemma4Config& c, int64_t headDim) {
  return MultiArray({layers, c.numKVHeads, c.contextLength, headDim}, MultiArrayDataType::Float16);
}

// Byte count is the element count times 2 for Float16.
void zero(const MultiArray& a) { std::memset(a.dataPointer(), 0, size_t(a.count()) * 2); }

}  // namespace

Gemma4KVCache::Gemma4KVCache(const Gemma4Config& config)
    : config_(config),
      currentSlidingK_(cacheArray(config.numSlidingKVLayers, config, config.slidingHeadDim)),
      currentSlidingV_(cacheArray(config.numSlidingKVLayers, config, config.slidingHeadDim)),
      currentFullK_(cacheArray(config.numFullKVLayers, config, config.fullHeadDim)),
      currentFullV_(cacheArray(config.numFullKVLayers, config, config.fullHeadDim)),
      nextSlidingK_(cacheArray(config.numSlidingKVLayers, config, config.slidingHeadDim)),
      nextSlidingV_(cacheArray(config.numSlidingKVLayers, config, config.slidingHeadDim)),
      nextFullK_(cacheArray(config.numFullKVLayers, config, config.fullHeadDim)),
      nextFullV_(cacheArray(config.numFullKVLayers, config, config.fullHeadDim)) {
  // All eight arrays start zeroed, so the first step reads an empty cache.
  reset();
}

void Gemma4KVCache::reset() {
  for (const MultiArray* a : {&currentSlidingK_, &currentSlidingV_, &currentFullK_, &currentFullV_, &nextSlidingK_, &nextSlidingV_,
                              &nextFullK_, &nextFullV_})
    zero(*a);
}

std::map<std::string, MultiArray> Gemma4KVCache::outputBackings() const {
  // The keys must match the model's output feature names exactly.
  return {{"k_sliding_out", nextSlidingK_}, {"v_sliding_out", nextSlidingV_}, {"k_full_out", nextFullK_}, {"v_full_out", nextFullV_}};
}

void Gemma4KVCache::swapAfterStep() {
  // After the swaps, the arrays the model just wrote are current, and the old current set becomes
  // the target for the next step.
  std::swap(currentSlidingK_, nextSlidingK_);
  std::swap(currentSlidingV_, nextSlidingV_);
  std::swap(currentFullK_, nextFullK_);
  std::swap(currentFullV_, nextFullV_);
}

}  // namespace parlwise::gemma4
