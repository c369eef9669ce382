#include "ml/RowArgmax.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ml/JobCounter.h"

namespace parlwise::ml {

namespace {

// Each of up to kSlices threads leaves its slice's best here (value, index); the last thread
// out picks among them and writes the answer first.
constexpr int kSlices = 64;

struct Best {
  float value;
  int32_t index;
};

Best bestOf(const float* x, int64_t begin, int64_t end) {
  // Eight running maxima, so the comparisons do not wait on each other.
  constexpr int kLanes = 8;
  float most[kLanes];
  int64_t at[kLanes];
  for (int l = 0; l < kLanes; ++l) most[l] = -INFINITY, at[l] = -1;
  int64_t i = begin;
  for (; i + kLanes <= end; i += kLanes)
    for (int l = 0; l < kLanes; ++l) {
      const float v = x[i + l];
      if (v > most[l] || (at[l] < 0 && v == most[l])) most[l] = v, at[l] = i + l;
    }
  Best b{-INFINITY, -1};
  for (int l = 0; l < kLanes; ++l)
    if (at[l] >= 0 && (most[l] > b.value || (most[l] == b.value && (b.index < 0 || at[l] < b.index))))
      b = {most[l], int32_t(at[l])};
  for (; i < end; ++i)  // past every lane's indices: only a greater value wins
    if (x[i] > b.value || (b.index < 0 && x[i] == b.value)) b = {x[i], int32_t(i)};
  return b;
}

void argmaxOp(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const auto* row = static_cast<const float*>(x->data);
  const int64_t n = x->ne[0];
  const int slices = std::min(nth, kSlices);
  auto* out = static_cast<int32_t*>(dst->data);
  Best* bests = reinterpret_cast<Best*>(out + 2);
  if (ith < slices) {
    const int64_t per = (n + slices - 1) / slices;
    const int64_t begin = std::min(n, ith * per), end = std::min(n, begin + per);
    bests[ith] = bestOf(row, begin, end);
  }
  if (!JobCounter(dst).leave(nth)) return;
  Best b{-INFINITY, -1};
  for (int s = 0; s < slices; ++s)  // slices in order, so the first of equals wins
    if (bests[s].index >= 0 && (b.index < 0 || bests[s].value > b.value)) b = bests[s];
  out[0] = std::max(b.index, int32_t(0));
}

}  // namespace

ggml_tensor* rowArgmax(ggml_context* ctx, ggml_tensor* x) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && ggml_nrows(x) == 1 && x->ne[0] <= INT32_MAX);
  static_assert(sizeof(Best) == 2 * sizeof(int32_t));
  ggml_tensor* args[] = {x};
  ggml_tensor* all = ggml_custom_4d(ctx, GGML_TYPE_I32, 2 + 2 * kSlices, 1, 1, 1, args, 1, argmaxOp, GGML_N_TASKS_MAX, nullptr);
  return ggml_view_1d(ctx, all, 1, 0);
}

}  // namespace parlwise::ml
