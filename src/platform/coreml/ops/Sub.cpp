/*
 * Registers sub, lowered elementwise through lowerBinary with ggml_sub.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerSub(exec::OpRegistry& r) {
  r.add({"sub", [](OpContext& c) { lowerBinary(c, ggml_sub); }});
}

}  // namespace parlwise::coreml::ops
