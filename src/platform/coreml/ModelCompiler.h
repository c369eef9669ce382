#pragma once
// Compiles a model package (.mlpackage) into a compiled model folder (.mlmodelc) in a new
// temporary location; callers move it where they cache it.
#include <string>

namespace parlwise::coreml {

// Returns the compiled folder's path, named after the package with ".mlmodelc". Throws
// CoreMLError (invalidPackage, io, malformedProgram).
std::string compileModel(const std::string& packagePath);

}  // namespace parlwise::coreml
