#pragma once
// Attention of one query token over an F16 key/value cache, for a decoder's step. ggml's
// flash attention takes the query heads one at a time and keeps its running sum in F16; here
// each thread takes a key/value head and all the query heads that share it, so every cached
// row is read once per step, and everything past the F16 cache is F32.
#include <ggml.h>

namespace parlwise::ml {

// q F32 [headDim, heads, 1]; k and v F16 [headDim, keys, kvHeads] with contiguous rows; mask
// F16 [>= keys, ...] or null; this CPU runs the kernel.
bool oneTokenAttentionApplies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask);
// softmax(scale q k + mask) v, query head h on key/value head h / (heads / kvHeads): F32 [headDim * heads, 1].
ggml_tensor* oneTokenAttention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               float scale);

}  // namespace parlwise::ml
