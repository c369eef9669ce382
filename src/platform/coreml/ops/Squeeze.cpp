/*
 * Registers squeeze as a reshape of x to the output shape the program declares.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerSqueeze(exec::OpRegistry& r) {
  r.add({"squeeze", [](OpContext& c) { c.setOutput(0, reshapeTo(c, c.tensor("x"), c.outputType().shape)); }, true});
}

}  // namespace parlwise::coreml::ops
