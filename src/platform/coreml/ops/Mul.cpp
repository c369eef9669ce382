/*
 * Registers the mul operation, whose lowering passes ggml_mul to lowerBinary.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerMul(exec::OpRegistry& r) {
  r.add({"mul", [](OpContext& c) { lowerBinary(c, ggml_mul); }});
}

}  // namespace parlwise::coreml::ops
