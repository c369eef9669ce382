#include "platform/coreml/mil/FreeAxis.h"

#include <stdexcept>

namespace parlwise::coreml::mil {

namespace {

bool makesConstant(const Operation& op) { return op.type == "const" || op.type.rfind("constexpr_", 0) == 0; }

}  // namespace

Function withFreeAxis(const Function& function, const std::string& input, size_t axis) {
  Function free = function;
  bool found = false;
  for (NamedType& in : free.inputs)
    if (in.name == input && !in.type.isState && axis < in.type.shape.size()) {
      in.type.shape[axis] = -1;
      found = true;
    }
  if (!found) throw std::invalid_argument("no input '" + input + "' with axis " + std::to_string(axis));
  for (Operation& op : free.operations) {
    if (makesConstant(op)) continue;
    for (NamedType& out : op.outputs)
      // Above four axes a size cannot be read back from the graph: those stay as declared.
      if (out.type.shape.size() <= 4)
        for (int64_t& d : out.type.shape) d = -1;
  }
  return free;
}

}  // namespace parlwise::coreml::mil
