#pragma once
// Errors of the ML Program runtime: one case per kind of failure, with a message that names
// the tensor, operation or file at fault.
#include <exception>
#include <string>

namespace parlwise::coreml {

enum class CoreMLErrorCode {
  io,                    // a file or folder could not be read or written
  malformedProgram,      // model.mil text (or a package's program) does not parse
  corruptWeights,        // weight file truncated, wrong sentinel, offset outside the file
  unsupportedOperation,  // an operation (or a form of one) this runtime does not run
  shapeMismatch,         // a tensor's shape differs from what the program or caller expects
  missingInput,          // a program input (or state) was not supplied
  typeMismatch,          // an element type differs from what is expected
  invalidPackage,        // a model package lacks its manifest, model or weights
};

class CoreMLError : public std::exception {
 public:
  CoreMLError(CoreMLErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  CoreMLErrorCode code() const noexcept { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  CoreMLErrorCode code_;
  std::string message_;
};

}  // namespace parlwise::coreml
