/*
 * Registers the add operation as an element-wise ggml_add through the shared binary lowering.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerAdd(exec::OpRegistry& r) {
  r.add({"add", [](OpContext& c) { lowerBinary(c, ggml_add); }});
}

}  // namespace parlwise::coreml::ops
