/*
 * Registers sigmoid as a unary op lowered through ggml_sigmoid.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerSigmoid(exec::OpRegistry& r) {
  r.add({"sigmoid", [](OpContext& c) { lowerUnary(c, ggml_sigmoid); }});
}

}  // namespace parlwise::coreml::ops
