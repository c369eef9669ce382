#pragma once
// Compiles a model package (.mlpackage) into a compiled model folder (.mlmodelc) in a new
// temporary location; callers move it where they cache it.
#include <string>

namespace parlwise::coreml {

// Returns the compiled folder's path, named after the package with ".mlmodelc", inside a new
// temporary folder under `temporaryParent` (the system's temporary folder when empty; the
// caller's cache folder lets it move the result by renaming). Throws CoreMLError
// (invalidPackage, io, malformedProgram).
std::string compileModel(const std::string& packagePath, const std::string& temporaryParent = {});

// Where a package's compiled copy is kept: beside it, its base name with ".mlmodelc".
std::string compiledPathBeside(const std::string& packagePath);

// Compiles the package and moves the result to compiledPathBeside, replacing whatever is
// there; returns that path. Throws CoreMLError (the compiler's, or io for the remove or move).
std::string compileBeside(const std::string& packagePath);

}  // namespace parlwise::coreml
