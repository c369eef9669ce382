#pragma once
// Operation type -> lowering. Each operation lives in its own file under ops/ and adds itself
// through one register function listed in OpRegistry.cpp.
#include <string>

#include "platform/coreml/exec/OpContext.h"

namespace parlwise::coreml::exec {

class OpRegistry {
 public:
  static const OpRegistry& instance();
  const OpInfo* find(const std::string& type) const;
  void add(OpInfo info);

 private:
  OpRegistry();
  std::vector<OpInfo> ops_;
};

}  // namespace parlwise::coreml::exec
