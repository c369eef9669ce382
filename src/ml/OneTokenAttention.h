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

// A decoder step's attention from its stacked projections, in one operation: per key/value head,
// the query heads and the key head RMS-normalised (times their weights) and turned by NEOX
// rotary embedding at `position`, the key and value rows written into the caches at `cacheRow`,
// and attention over the caches' first `keys` rows, as the separate operations compute it.
struct OneTokenStep {
  ggml_tensor* qkv = nullptr;         // F32 [(heads + 2 kvHeads) headDim]: queries, keys, values
  ggml_tensor* qNorm = nullptr;       // F32 [headDim]
  ggml_tensor* kNorm = nullptr;       // F32 [headDim]
  float eps = 0;
  ggml_tensor* position = nullptr;    // I32 [1]
  float ropeTheta = 0;
  ggml_tensor* cacheRow = nullptr;    // I64 [1]
  ggml_tensor* keyCache = nullptr;    // F16 [headDim, rows, kvHeads], written at cacheRow
  ggml_tensor* valueCache = nullptr;  // F16 [headDim, rows, kvHeads]
  int64_t keys = 0;
  ggml_tensor* mask = nullptr;        // F16 [>= keys] or null
  float scale = 1;
};
bool oneTokenStepApplies(const OneTokenStep& step);
// F32 [headDim * heads, 1], query head h on key/value head h / (heads / kvHeads).
ggml_tensor* oneTokenStep(ggml_context* ctx, const OneTokenStep& step);

}  // namespace parlwise::ml
