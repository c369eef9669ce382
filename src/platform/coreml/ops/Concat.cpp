// concat(values, axis); interleaving is not supported.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerConcat(exec::OpRegistry& r) {
  r.add({"concat", [](OpContext& c) {
           if (c.boolean("interleave", false)) c.fail(CoreMLErrorCode::unsupportedOperation, "interleave is not supported");
           const size_t n = c.count("values");
           if (n == 0) c.fail(CoreMLErrorCode::malformedProgram, "no values");
           const int dim = exec::ggmlAxis(c.integer("axis", 0), c.type("values", 0).shape.size());
           ggml_tensor* out = contiguous(c.ctx(), c.tensor("values", 0));
           for (size_t i = 1; i < n; ++i) out = ggml_concat(c.ctx(), out, contiguous(c.ctx(), c.tensor("values", i)), dim);
           c.setOutput(0, out);
         }, true});
}

}  // namespace parlwise::coreml::ops
