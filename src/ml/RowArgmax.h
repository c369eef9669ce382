#pragma once
// The index of a row's largest value, for a decoder's greedy pick over the vocabulary: ggml's
// argmax scans the row on one thread while the others wait (about 0.1 ms for 152k logits).
#include <ggml.h>

namespace parlwise::ml {

// F32 [n] (one row): I32 [1], the first index of the greatest value (NaNs never win).
ggml_tensor* rowArgmax(ggml_context* ctx, ggml_tensor* x);

}  // namespace parlwise::ml
