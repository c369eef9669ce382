#pragma once
// Self-attention in which every token attends only to the tokens of its own window (an audio
// encoder's blocks of consecutive chunks), on AVX-512: queries in the vector lanes, so that the
// scores, their softmax and the weighted values are all whole-register work and no key is
// scored that a mask would hide. ggml's flash attention scores every query against every key
// tile a window touches and converts the mask tile by tile.
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace parlwise::ml {

// The CPU has AVX-512 and the head width is a multiple of 8.
bool windowAttentionApplies(int64_t headDim);

struct AttentionWindows {
  std::vector<int64_t> bounds;  // running boundaries [0, ..., tokens]
  float scale = 1.f;            // of the scores
};

// q, k, v F32 [headDim, heads, tokens] (each head's row contiguous); `windows` kept alive by the
// caller for as long as the graph is computed. softmax(scale q k^T) v within each window:
// F32 [headDim * heads, tokens].
ggml_tensor* windowAttention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const AttentionWindows& windows);

}  // namespace parlwise::ml
