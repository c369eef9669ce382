#pragma once
// The parsed form of an ML program (model.mil text or a package's program).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/mil/Types.h"

namespace parlwise::coreml::mil {

// A weight stored in the model's blob file.
struct BlobRef {
  std::string path;  // as written, "@model_path/weights/weight.bin"
  uint64_t offset = 0;
};

// A compile-time value: an immediate tensor or a blob reference, with its declared type.
struct Literal {
  TensorType type;
  HostTensor immediate;  // when !blob
  bool isBlob = false;
  BlobRef blob;
};

// One binding of an operation parameter: a named value or a literal.
struct Binding {
  bool isName = true;
  std::string name;
  Literal literal;
};

// A parameter's bindings; more than one for variadic parameters ("values = (a, b)").
struct Argument {
  std::vector<Binding> bindings;
  bool isTuple = false;
};

struct NamedType {
  std::string name;
  TensorType type;
};

struct Operation {
  std::string type;
  std::vector<NamedType> outputs;
  // Inputs and attributes (other than "name") share one namespace.
  std::map<std::string, Argument> arguments;
  std::string name;  // the "name" attribute when present
  int line = 0;
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<NamedType> inputs;  // in declaration order, states included
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
};

struct Program {
  std::string version;
  std::vector<Function> functions;
  const Function* function(const std::string& name) const {
    for (const auto& f : functions)
      if (f.name == name) return &f;
    return nullptr;
  }
};

}  // namespace parlwise::coreml::mil
