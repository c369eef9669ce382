// pow(x, y); a constant exponent of 2 or 0.5 maps onto ggml's exact square and root.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerPow(exec::OpRegistry& r) {
  r.add({"pow", [](OpContext& c) {
           ggml_context* ctx = c.ctx();
           if (c.isConstant("y") && c.constant("y").count() == 1) {
             const float e = c.constant("y").floatAt(0);
             ggml_tensor* x = contiguous(ctx, c.tensor("x"));
             if (e == 2.0f) return c.setOutput(0, ggml_sqr(ctx, x));
             if (e == 1.0f) return c.setOutput(0, x);
             if (e == 0.5f) return c.setOutput(0, ggml_sqrt(ctx, x));
           }
           // General case for positive bases: exp(y * log(x)).
           lowerBinary(c, [](ggml_context* g, ggml_tensor* x, ggml_tensor* y) {
             return ggml_exp(g, ggml_mul(g, ggml_log(g, x), y));
           });
         }});
}

}  // namespace parlwise::coreml::ops
