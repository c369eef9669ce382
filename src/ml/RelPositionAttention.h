#pragma once
// Self-attention with relative positions (Transformer-XL style, as conformers use it): content
// scores from queries plus bias u against the keys, position scores from queries plus bias v
// against projected position rows, aligned by the relative shift.
#include <ggml.h>

namespace parlwise::ml {

// scores [P, T, heads] (P = 2T - 1 position rows ordered from T - 1 down to -(T - 1)) to
// [T, T, heads] where column j of row i holds the score against relative position i - j:
// pad one zero column in front, read as [T, P + 1], drop the first row, read as [T, P], keep
// the first T columns. The result is a view.
ggml_tensor* relShift(ggml_context* ctx, ggml_tensor* scores);

// q, k, v [headDim, heads, T] (views are fine); posBiasU/V [headDim, heads]; pos [headDim, heads, P].
// softmax(scale * ((q + u)·kᵀ + relShift((q + v)·posᵀ))) · v, result [headDim * heads, T].
ggml_tensor* relPositionAttention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pos,
                                  ggml_tensor* posBiasU, ggml_tensor* posBiasV, float scale);

}  // namespace parlwise::ml
