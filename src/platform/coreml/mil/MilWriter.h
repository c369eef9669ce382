#pragma once
// Writes a program in the MIL text form that parseProgram reads back.
#include <string>

#include "platform/coreml/mil/Program.h"

namespace parlwise::coreml::mil {

std::string writeProgram(const Program& program);

}  // namespace parlwise::coreml::mil
