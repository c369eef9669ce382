/*
 * Holds features as name and value pairs in a vector searched linearly by exact name. Setting an
 * existing name overwrites its value where it stands, so featureNames lists names in order of
 * first insertion.
 */
#include "platform/coreml/FeatureProvider.h"

namespace parlwise::coreml {

// Each entry goes through set, so a name repeated in the list keeps its last value.
FeatureProvider::FeatureProvider(std::initializer_list<std::pair<std::string, MultiArray>> features) {
  for (const auto& [name, value] : features) set(name, value);
}

void FeatureProvider::set(const std::string& name, MultiArray value) {
  for (auto& f : features_)
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  features_.emplace_back(name, std::move(value));
}

const MultiArray* FeatureProvider::multiArray(const std::string& name) const {
  for (const auto& f : features_)
    if (f.first == name) return &f.second;
  return nullptr;
}

std::vector<std::string> FeatureProvider::featureNames() const {
  std::vector<std::string> names;
  names.reserve(features_.size());
  for (const auto& f : features_) names.push_back(f.first);
  return names;
}

}  // namespace parlwise::coreml
