// softmax along any axis, layer_norm over trailing axes, batch_norm and instance_norm over
// the channel axis 1, through ggml's soft_max and norm.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

// x with `axis` moved innermost, as a contiguous node, and the permutation back.
struct Innermost {
  // x permuted so that ggml dimension `axis` sits at position 0, then made contiguous. When that
  // dimension is already 0 this is x itself.
  ggml_tensor* node;
  int axis;  // ggml dimension that was moved
};
// Swaps dimensions 0 and g. A swap is its own inverse, so moveBack undoes it with the same
// permutation: g = 2 gives {2, 1, 0, 3} both ways.
Innermost moveInnermost(ggml_context* ctx, ggml_tensor* x, int g) {
  if (g == 0) return {x, 0};
  int perm[4] = {0, 1, 2, 3};
  std::swap(perm[0], perm[g]);
  return {ggml_cont(ctx, ggml_permute(ctx, x, perm[0], perm[1], perm[2], perm[3])), g};
}
ggml_tensor* moveBack(ggml_context* ctx, ggml_tensor* y, int g) {
  if (g == 0) return y;
  int perm[4] = {0, 1, 2, 3};
  std::swap(perm[0], perm[g]);
  return ggml_cont(ctx, ggml_permute(ctx, y, perm[0], perm[1], perm[2], perm[3]));
}

// Per-channel parameter of x [N, C, ...] as a node broadcasting over x.
ggml_tensor* perChannel(OpContext& c, const char* param, const mil::Shape& xs) {
  // Every axis is 1 except axis 1, which holds C. For x [2, 8, 4, 4] the parameter becomes [1, 8,
  // 1, 1] and broadcasts over x in the ggml ops.
  mil::Shape shape(xs.size(), 1);
  shape[1] = xs[1];
  return reshapeTo(c, c.tensor(param), shape);
}

}  // namespace

void registerNormalization(exec::OpRegistry& r) {
  r.add({"softmax", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           // The MIL axis is turned into a ggml dimension (innermost first), because soft_max
           // works along dimension 0.
           const int g = exec::ggmlAxis(c.integer("axis", -1), xs);
           const Innermost m = moveInnermost(c.ctx(), dense(c, "x"), g);
           c.setOutput(0, moveBack(c.ctx(), ggml_soft_max(c.ctx(), m.node), g), xs);
         }});
  r.add({"layer_norm", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           // With no axes parameter, the mask covers every axis.
           std::vector<bool> mask = axisMask(c, c.has("axes") ? c.ints("axes") : std::vector<int64_t>{}, xs.size());
           // The normalised axes must be the trailing ones, which the converters emit.
           size_t first = xs.size();
           while (first > 0 && mask[first - 1]) --first;
           // first backs up over the trailing masked axes. Any masked axis before them makes the
           // counts differ: for the mask {F, T, F, T}, first is 3 and the count is 2 ≠ 1.
           if (std::count(mask.begin(), mask.end(), true) != int64_t(xs.size() - first))
             c.fail(CoreMLErrorCode::unsupportedOperation, "layer_norm over axes that are not the trailing ones");
           int64_t inner = 1, outer = 1;
           // inner multiplies the normalised axes and outer the rest. x [2, 3, 4] with axes [-1]
           // gives 6 rows of 4.
           for (size_t a = 0; a < xs.size(); ++a) (a < first ? outer : inner) *= xs[a];
           ggml_tensor* y = ggml_norm(c.ctx(), ggml_reshape_2d(c.ctx(), dense(c, "x"), inner, outer), c.number("epsilon", 1e-5f));
           // gamma and beta as [inner, 1] broadcast across every row.
           if (c.has("gamma")) y = ggml_mul(c.ctx(), y, ggml_reshape_2d(c.ctx(), dense(c, "gamma"), inner, 1));
           if (c.has("beta")) y = ggml_add(c.ctx(), y, ggml_reshape_2d(c.ctx(), dense(c, "beta"), inner, 1));
           c.setOutput(0, reshapeTo(c, y, xs), xs);
         }});
  r.add({"batch_norm", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           if (xs.size() < 2) c.fail(CoreMLErrorCode::shapeMismatch, "x must be [N, C, ...]");
           ggml_context* ctx = c.ctx();
           // ggml_scale_bias(v, 1, eps) gives var + eps per channel.
           ggml_tensor* var = ggml_scale_bias(ctx, perChannel(c, "variance", xs), 1.0f, c.number("epsilon", 1e-5f));
           // (x - mean) / sqrt(var + eps), each per-channel node broadcasting over x.
           ggml_tensor* y = ggml_div(ctx, ggml_sub(ctx, dense(c, "x"), perChannel(c, "mean", xs)), ggml_sqrt(ctx, var));
           if (c.has("gamma")) y = ggml_mul(ctx, y, perChannel(c, "gamma", xs));
           if (c.has("beta")) y = ggml_add(ctx, y, perChannel(c, "beta", xs));
           c.setOutput(0, y, xs);
         }});
  r.add({"instance_norm", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           if (xs.size() < 3) c.fail(CoreMLErrorCode::shapeMismatch, "x must be [N, C, ...]");
           // plane is the element count of each (n, c) pair. For [2, 3, 4, 5] that is 20 values
           // per row over 6 rows, each row normalised by ggml_norm.
           const int64_t plane = mil::elementCount(xs) / (xs[0] * xs[1]);
           ggml_context* ctx = c.ctx();
           ggml_tensor* y = ggml_norm(ctx, ggml_reshape_2d(ctx, dense(c, "x"), plane, xs[0] * xs[1]), c.number("epsilon", 1e-5f));
           y = reshapeTo(c, y, xs);
           if (c.has("gamma")) y = ggml_mul(ctx, y, perChannel(c, "gamma", xs));
           if (c.has("beta")) y = ggml_add(ctx, y, perChannel(c, "beta", xs));
           c.setOutput(0, y, xs);
         }});
}

}  // namespace parlwise::coreml::ops
