#pragma once
// The ML program inside a package's model specification (model.mlmodel).
#include <map>
#include <string_view>

#include "platform/coreml/mil/Program.h"

namespace parlwise::coreml::package {

struct Specification {
  mil::Program program;
  // Feature names in the order of the model description.
  std::vector<std::string> inputNames, outputNames;
  // Sizes the description allows for flexible inputs.
  std::map<std::string, mil::ShapeBounds> inputBounds;
};

// The first function's inputs, states and outputs, inputs and outputs in the description's
// order (the order callers see).
struct Features {
  std::vector<mil::NamedType> inputs, states, outputs;
};
Features describedFeatures(const Specification& spec);

// Throws CoreMLError(invalidPackage) when the bytes are no ML program specification.
Specification readSpecification(std::string_view bytes);

}  // namespace parlwise::coreml::package
