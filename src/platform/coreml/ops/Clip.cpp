// clip(x, alpha, beta): x limited to [alpha, beta].
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerClip(exec::OpRegistry& r) {
  r.add({"clip", [](OpContext& c) {
           const float lo = c.number("alpha", 0), hi = c.number("beta", 0);
           c.setOutput(0, ggml_clamp(c.ctx(), contiguous(c.ctx(), c.tensor("x")), lo, hi));
         }, true});
}

}  // namespace parlwise::coreml::ops
