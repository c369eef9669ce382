/*
 * Registers relu, lowered elementwise onto ggml_relu through lowerUnary.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerRelu(exec::OpRegistry& r) {
  r.add({"relu", [](OpContext& c) { lowerUnary(c, ggml_relu); }, true});
}

}  // namespace parlwise::coreml::ops
