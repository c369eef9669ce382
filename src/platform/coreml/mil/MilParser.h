#pragma once
// Parser of the MIL text form (model.mil) of ML programs, both the older spelling with
// typed scalars (tensor<string, []>("x")) and the newer one (string("x")).
#include <string>
#include <string_view>

#include "platform/coreml/mil/Program.h"

namespace parlwise::coreml::mil {

// Throws CoreMLError(malformedProgram) naming the line and what was expected.
Program parseProgram(std::string_view text);

}  // namespace parlwise::coreml::mil
