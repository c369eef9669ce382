#pragma once
// The decoder's key/value caches as two sets of arrays: the model reads "current" and writes
// "next"; after each step the two sets change places.
#include <map>
#include <string>

#include "gemma4/Gemma4Config.h"
#include "platform/coreml/MultiArray.h"

namespace parlwise::gemma4 {

class Gemma4KVCache {
 public:
  explicit Gemma4KVCache(const Gemma4Config& config);

  void reset();  // zeros all eight arrays in place
  // The four output feature names mapped to the "next" arrays.
  std::map<std::string, coreml::MultiArray> outputBackings() const;
  void swapAfterStep();

  const coreml::MultiArray& currentSlidingK() const { return currentSlidingK_; }
  const coreml::MultiArray& currentSlidingV() const { return currentSlidingV_; }
  const coreml::MultiArray& currentFullK() const { return currentFullK_; }
  const coreml::MultiArray& currentFullV() const { return currentFullV_; }
  const coreml::MultiArray& nextSlidingK() const { return nextSlidingK_; }
  const coreml::MultiArray& nextSlidingV() const { return nextSlidingV_; }
  const coreml::MultiArray& nextFullK() const { return nextFullK_; }
  const coreml::MultiArray& nextFullV() const { return nextFullV_; }

 private:
  Gemma4Config config_;
  coreml::MultiArray currentSlidingK_, currentSlidingV_, currentFullK_, currentFullV_;
  coreml::MultiArray nextSlidingK_, nextSlidingV_, nextFullK_, nextFullV_;
};

}  // namespace parlwise::gemma4
