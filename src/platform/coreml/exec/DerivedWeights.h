#pragma once
// Forms of a model's constant weights that kernels make while a graph is built (packed panels,
// re-laid-out rows), kept once per model so that every graph of it, whatever its input sizes,
// shares one copy and makes it once. Only weights viewing the model's mapped weight files are
// kept, by where they lie: those bytes never change while the model lives.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/mil/Types.h"

namespace parlwise::coreml::exec {

class DerivedWeights {
 public:
  // The key of `kind` (the form and all else it depends on) made from these constants; none
  // when one of them is its own copy of more than a few values, which no key can stand for.
  static std::optional<std::string> key(const std::string& kind, const std::vector<const mil::HostTensor*>& sources);

  std::shared_ptr<const void> find(const std::string& key) const;
  void keep(const std::string& key, std::shared_ptr<const void> made);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const void>> made_;
};

}  // namespace parlwise::coreml::exec
