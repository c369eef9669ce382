/*
 * Registers sqrt, lowered elementwise through lowerUnary with ggml_sqrt.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerSqrt(exec::OpRegistry& r) {
  r.add({"sqrt", [](OpContext& c) { lowerUnary(c, ggml_sqrt); }});
}

}  // namespace parlwise::coreml::ops
