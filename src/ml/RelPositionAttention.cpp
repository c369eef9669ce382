#include "ml/RelPositionAttention.h"

namespace parlwise::ml {

ggml_tensor* relShift(ggml_context* ctx, ggml_tensor* scores) {
  const int64_t p = scores->ne[0], t = scores->ne[1], heads = scores->ne[2];
  ggml_tensor* padded = ggml_pad_ext(ctx, scores, 1, 0, 0, 0, 0, 0, 0, 0);  // [P + 1, T, heads], contiguous
  const size_t f = ggml_element_size(padded);
  // Inside one head the padded block, read as rows of T, minus its first row is T rows of P.
  return ggml_view_3d(ctx, padded, t, t, heads, size_t(p) * f, size_t(p + 1) * size_t(t) * f, size_t(t) * f);
}

ggml_tensor* relPositionAttention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pos,
                                  ggml_tensor* posBiasU, ggml_tensor* posBiasV, float scale) {
  const int64_t headDim = q->ne[0], heads = q->ne[1], t = q->ne[2];
  auto byHead = [&](ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); };  // [headDim, rows, heads]
  ggml_tensor* qu = byHead(ggml_add(ctx, q, posBiasU));
  ggml_tensor* qv = byHead(ggml_add(ctx, q, posBiasV));
  ggml_tensor* content = ggml_mul_mat(ctx, byHead(k), qu);                  // [T, T, heads]
  ggml_tensor* position = relShift(ctx, ggml_mul_mat(ctx, byHead(pos), qv));  // [T, T, heads]
  ggml_tensor* weights = ggml_soft_max_ext(ctx, ggml_add(ctx, content, position), nullptr, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, headDim, heads]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, weights);                     // [headDim, T, heads]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [headDim, heads, T]
  return ggml_reshape_2d(ctx, o, headDim * heads, t);
}

}  // namespace parlwise::ml
