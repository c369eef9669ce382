#pragma once
// Writes an ML program specification and model packages around it: the counterpart of
// readSpecification, for tools and tests that make packages.
#include <map>
#include <string>
#include <vector>

#include "platform/coreml/package/SpecificationReader.h"

namespace parlwise::coreml::package {

// The model.mlmodel bytes of the program's first function (its inputs, states and outputs
// described in spec's name order, flexible inputs with their bounds).
std::string writeSpecification(const Specification& spec);

// A package folder: Manifest.json, Data/com.apple.CoreML/model.mlmodel and the weight files
// (by name, beside it under weights/). Throws CoreMLError(io).
void writePackage(const std::string& folder, const Specification& spec, const std::map<std::string, std::vector<uint8_t>>& weights = {});

}  // namespace parlwise::coreml::package
