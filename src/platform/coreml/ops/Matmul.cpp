// matmul(x, y, transpose_x, transpose_y) on the two innermost axes; ggml computes b · aᵀ.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerMatmul(exec::OpRegistry& r) {
  r.add({"matmul", [](OpContext& c) {
           ggml_context* ctx = c.ctx();
           const mil::Shape& xs = c.type("x").shape;
           const mil::Shape& ys = c.type("y").shape;
           if (xs.size() < 2 || ys.size() < 2) c.fail(CoreMLErrorCode::unsupportedOperation, "x and y must have rank 2 or more");
           ggml_tensor* x = contiguous(ctx, c.tensor("x"));
           ggml_tensor* y = contiguous(ctx, c.tensor("y"));
           // ggml wants x as [K, M] and y as [K, N] (innermost first).
           if (c.boolean("transpose_x", false)) x = ggml_cont(ctx, ggml_transpose(ctx, x));
           if (!c.boolean("transpose_y", false)) y = ggml_cont(ctx, ggml_transpose(ctx, y));
           if (x->ne[0] != y->ne[0]) c.fail(CoreMLErrorCode::shapeMismatch, "inner dimensions of x and y differ");
           if (x->ne[2] % y->ne[2] || x->ne[3] % y->ne[3])
             c.fail(CoreMLErrorCode::shapeMismatch, "batch dimensions of x and y do not broadcast");
           c.setOutput(0, ggml_mul_mat(ctx, y, x));
         }});
}

}  // namespace parlwise::coreml::ops
