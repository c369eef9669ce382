#pragma once
// The ML program inside a package's model specification (model.mlmodel).
#include <string_view>

#include "platform/coreml/mil/Program.h"

namespace parlwise::coreml::package {

struct Specification {
  mil::Program program;
  // Feature names in the order of the model description.
  std::vector<std::string> inputNames, outputNames;
};

// Throws CoreMLError(invalidPackage) when the bytes are no ML program specification.
Specification readSpecification(std::string_view bytes);

}  // namespace parlwise::coreml::package
