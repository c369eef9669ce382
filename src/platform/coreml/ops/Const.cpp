// const: a value known at load, inline or from the weight file.
#include "platform/coreml/exec/OpRegistry.h"

namespace parlwise::coreml::ops {

void registerConst(exec::OpRegistry& r) {
  r.add({"const", [](exec::OpContext& c) { c.setConstantOutput(0, c.constant("val")); }, true});
}

}  // namespace parlwise::coreml::ops
