#pragma once
// A program whose input may be shorter along one axis than it declares: that size becomes
// flexible, and so does every size an operation computes, so each is worked out again from
// what reaches it. Constants keep their sizes; where one was sized by the declared input, the
// graph refuses to build or gives other results, which the caller must judge.
#include <string>

#include "platform/coreml/mil/Program.h"

namespace parlwise::coreml::mil {

Function withFreeAxis(const Function& function, const std::string& input, size_t axis);

}  // namespace parlwise::coreml::mil
