#pragma once
// Named features of one prediction (inputs or outputs), in insertion order.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MultiArray.h"

namespace parlwise::coreml {

class FeatureProvider {
 public:
  FeatureProvider() = default;
  FeatureProvider(std::initializer_list<std::pair<std::string, MultiArray>> features);

  // Replaces a feature of the same name in place.
  void set(const std::string& name, MultiArray value);
  // The multi-array of that exact name, or nullptr.
  const MultiArray* multiArray(const std::string& name) const;
  std::vector<std::string> featureNames() const;

 private:
  std::vector<std::pair<std::string, MultiArray>> features_;
};

}  // namespace parlwise::coreml
