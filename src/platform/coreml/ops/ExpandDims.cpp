// expand_dims / squeeze only change the shape; the declared output shape says which.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerExpandDims(exec::OpRegistry& r) {
  r.add({"expand_dims", [](OpContext& c) { c.setOutput(0, reshapeTo(c, c.tensor("x"), c.outputType().shape)); }, true});
}

}  // namespace parlwise::coreml::ops
