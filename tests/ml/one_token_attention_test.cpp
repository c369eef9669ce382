// A decoder step's attention (one query token over an F16 cache) against the same arithmetic in
// double, over shapes that cover every query-group width the kernel unrolls, head widths that
// leave a partial register block, hidden keys and a thread count that leaves threads idle.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "GgmlContext.h"
#include "ml/Blocks.h"
#include "ml/OneTokenAttention.h"

using namespace parlwise;

namespace {

enum class Mask { None, Prefix, Scattered, AllButLast };

struct Case {
  int64_t headDim, heads, kvHeads, keys;
  Mask mask;
  int threads;
};

float hiddenOrZero(Mask m, int64_t j, int64_t keys) {
  switch (m) {
    case Mask::None: return 0.f;
    case Mask::Prefix: return j <= keys / 2 ? 0.f : -INFINITY;
    case Mask::Scattered: return j % 3 == 1 ? -INFINITY : (j % 5 == 0 ? -1.5f : 0.f);  // also a finite bias
    case Mask::AllButLast: return j == keys - 1 ? 0.f : -INFINITY;
  }
  return 0.f;
}

}  // namespace

TEST(OneTokenAttention, MatchesDoublePrecisionOverTheCache) {
  ggml_cpu_init();
  const Case cases[] = {
      {128, 16, 8, 192, Mask::Prefix, 4},    // the 0.6B decoder's step
      {128, 16, 8, 1, Mask::None, 3},        // the first key alone
      {64, 8, 8, 37, Mask::Scattered, 3},    // one query head per key/value head
      {80, 12, 4, 50, Mask::None, 2},        // three per, a head width off the register block
      {128, 14, 2, 70, Mask::Scattered, 5},  // seven per; more threads than key/value heads
      {32, 8, 1, 300, Mask::AllButLast, 1},  // eight per
      {128, 32, 8, 17, Mask::Prefix, 8},     // four per
  };
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "head " << c.headDim << ", " << c.heads << "/" << c.kvHeads << " heads, " << c.keys
                                    << " keys, mask " << int(c.mask) << ", " << c.threads << " threads");
    const int64_t hd = c.headDim, capacity = c.keys + 9, group = c.heads / c.kvHeads;
    test::GgmlContext ctx(size_t(hd * capacity * c.kvHeads) * 8 + size_t(hd * c.heads) * 16 + (1 << 20));
    ggml_tensor* q = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, hd, c.heads, 1);
    ggml_tensor* kCache = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F16, hd, capacity, c.kvHeads);
    ggml_tensor* vCache = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F16, hd, capacity, c.kvHeads);
    ggml_tensor* mask = c.mask == Mask::None ? nullptr : ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F16, c.keys, 1);
    auto* qd = static_cast<float*>(q->data);
    for (int64_t i = 0; i < hd * c.heads; ++i) qd[i] = normal(rng);
    auto* kd = static_cast<ggml_fp16_t*>(kCache->data);
    auto* vd = static_cast<ggml_fp16_t*>(vCache->data);
    for (int64_t i = 0; i < hd * capacity * c.kvHeads; ++i) {
      kd[i] = ggml_fp32_to_fp16(normal(rng));
      vd[i] = ggml_fp32_to_fp16(normal(rng));
    }
    if (mask)
      for (int64_t j = 0; j < c.keys; ++j) static_cast<ggml_fp16_t*>(mask->data)[j] = ggml_fp32_to_fp16(hiddenOrZero(c.mask, j, c.keys));
    // The first `keys` rows of a longer cache, as a decoder's step reads them.
    ggml_tensor* k = ggml_view_3d(ctx.ctx, kCache, hd, c.keys, c.kvHeads, kCache->nb[1], kCache->nb[2], 0);
    ggml_tensor* v = ggml_view_3d(ctx.ctx, vCache, hd, c.keys, c.kvHeads, vCache->nb[1], vCache->nb[2], 0);
    if (!ml::oneTokenAttentionApplies(q, k, v, mask)) GTEST_SKIP() << "the CPU lacks AVX-512";
    const float scale = 1.f / std::sqrt(float(hd));
    ggml_tensor* y = ml::attention(ctx.ctx, q, k, v, mask, scale);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, y);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_nelements(y), hd * c.heads);

    double worst = 0;
    for (int64_t h = 0; h < c.heads; ++h) {
      const int64_t kv = h / group;
      std::vector<double> s(size_t(c.keys));
      double top = -INFINITY;
      for (int64_t j = 0; j < c.keys; ++j) {
        double dot = 0;
        for (int64_t i = 0; i < hd; ++i)
          dot += double(qd[h * hd + i]) * ggml_fp16_to_fp32(kd[(kv * capacity + j) * hd + i]);
        s[size_t(j)] = dot * scale + double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(hiddenOrZero(c.mask, j, c.keys))));
        top = std::max(top, s[size_t(j)]);
      }
      double total = 0;
      for (double& e : s) total += (e = std::exp(e - top));
      for (int64_t i = 0; i < hd; ++i) {
        double o = 0;
        for (int64_t j = 0; j < c.keys; ++j) o += s[size_t(j)] * ggml_fp16_to_fp32(vd[(kv * capacity + j) * hd + i]);
        worst = std::max(worst, std::fabs(double(static_cast<const float*>(y->data)[h * hd + i]) - o / total));
      }
    }
    EXPECT_LT(worst, 1e-6);  // F32 rounding; a slip in the softmax's 2^x alone is twice that
  }
}

namespace {

struct StepCase {
  int64_t headDim, heads, kvHeads, keys;
  int32_t position;
  int64_t row;  // the cache row written: the position, or another slot
  int threads;
  float spread = 3;  // of the projections: near the norm's epsilon, it shows
};

}  // namespace

// The whole step in one operation (norms, rotation, cache writes, attention) against ggml's own
// separate operations on the same inputs: the same cache rows, the same attention up to rounding.
TEST(OneTokenAttention, StepMatchesTheSeparateOperations) {
  ggml_cpu_init();
  const StepCase cases[] = {
      {128, 16, 8, 192, 150, 150, 4},  // the 0.6B decoder's step
      {128, 16, 8, 64, 0, 0, 3, 1e-3f},  // the first position, projections near the epsilon
      {64, 8, 8, 40, 39, 39, 2},       // one query head per key/value head, the last row read
      {80, 12, 4, 30, 1000, 7, 5},     // a far position in another slot; more threads than heads
      {128, 16, 2, 20, 17, 17, 1},     // eight query heads per key/value head
  };
  const float eps = 1e-6f, theta = 1e6f;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "head " << c.headDim << ", " << c.heads << "/" << c.kvHeads << " heads, " << c.keys
                                    << " keys, position " << c.position << ", row " << c.row << ", " << c.threads << " threads");
    const int64_t hd = c.headDim, capacity = c.keys + 5, width = (c.heads + 2 * c.kvHeads) * hd;
    test::GgmlContext ctx(size_t(hd * capacity * c.kvHeads) * 8 + size_t(width) * 64 + (8 << 20));
    ggml_tensor* qkv = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, width, 1);
    ggml_tensor* qw = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, hd);
    ggml_tensor* kw = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, hd);
    ggml_tensor* position = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_I32, 1);
    ggml_tensor* row = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_I64, 1);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F16, c.keys, 1);
    ggml_tensor* caches[2][2];  // [fused, separate][keys, values]
    for (auto& pair : caches)
      for (ggml_tensor*& t : pair) t = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F16, hd, capacity, c.kvHeads);
    for (int64_t i = 0; i < width; ++i) static_cast<float*>(qkv->data)[i] = c.spread * normal(rng);
    for (int64_t i = 0; i < hd; ++i) {
      static_cast<float*>(qw->data)[i] = 1 + 0.3f * normal(rng);
      static_cast<float*>(kw->data)[i] = 1 + 0.3f * normal(rng);
    }
    *static_cast<int32_t*>(position->data) = c.position;
    *static_cast<int64_t*>(row->data) = c.row;
    for (int which = 0; which < 2; ++which)
      for (int64_t i = 0; i < hd * capacity * c.kvHeads; ++i) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(normal(rng));
        for (auto& pair : caches) static_cast<ggml_fp16_t*>(pair[which]->data)[i] = h;
      }
    // Rows past the written one hold an earlier sequence's keys: hidden.
    for (int64_t j = 0; j < c.keys; ++j)
      static_cast<ggml_fp16_t*>(mask->data)[j] = ggml_fp32_to_fp16(j <= std::max<int64_t>(c.row, c.keys / 2) ? 0.f : -INFINITY);
    const float scale = 1.f / std::sqrt(float(hd));
    const ml::OneTokenStep step{qkv, qw, kw, eps, position, theta, row, caches[0][0], caches[0][1], c.keys, mask, scale};
    if (!ml::oneTokenStepApplies(step)) GTEST_SKIP() << "the CPU lacks AVX-512";
    ggml_tensor* fused = ml::oneTokenStep(ctx.ctx, step);

    auto heads = [&](int64_t n, int64_t first) {
      return ggml_view_3d(ctx.ctx, qkv, hd, n, 1, size_t(hd) * 4, qkv->nb[1], size_t(first * hd) * 4);
    };
    ggml_tensor* q = ml::ropeNeox(ctx.ctx, ml::RmsNorm{qw, eps}(ctx.ctx, heads(c.heads, 0)), position, theta);
    ggml_tensor* k = ml::ropeNeox(ctx.ctx, ml::RmsNorm{kw, eps}(ctx.ctx, heads(c.kvHeads, c.heads)), position, theta);
    ggml_tensor* v = heads(c.kvHeads, c.heads + c.kvHeads);
    ggml_tensor* keys = ggml_set_rows(ctx.ctx, caches[1][0], ggml_permute(ctx.ctx, k, 0, 2, 1, 3), row);
    ggml_tensor* values = ggml_set_rows(ctx.ctx, caches[1][1], ggml_permute(ctx.ctx, v, 0, 2, 1, 3), row);
    keys = ggml_view_3d(ctx.ctx, keys, hd, c.keys, c.kvHeads, keys->nb[1], keys->nb[2], 0);
    values = ggml_view_3d(ctx.ctx, values, hd, c.keys, c.kvHeads, values->nb[1], values->nb[2], 0);
    ggml_tensor* separate = ml::attention(ctx.ctx, q, keys, values, mask, scale);

    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, fused);
    ggml_build_forward_expand(graph, separate);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);

    // Every cache row as the separate writes left it (a rounding apart at most in the keys).
    for (int which = 0; which < 2; ++which) {
      int differing = 0;
      double worst = 0;
      for (int64_t i = 0; i < hd * capacity * c.kvHeads; ++i) {
        const float a = ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(caches[0][which]->data)[i]);
        const float b = ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(caches[1][which]->data)[i]);
        if (a != b) ++differing, worst = std::max(worst, double(std::fabs(a - b)) / std::max(1e-3f, std::fabs(b)));
      }
      EXPECT_LE(worst, 1e-3) << (which ? "values" : "keys");
      if (which) EXPECT_EQ(differing, 0) << "values are copied as they are";
    }
    double worst = 0, largest = 0;
    for (int64_t i = 0; i < hd * c.heads; ++i) {
      const double b = static_cast<const float*>(separate->data)[i];
      worst = std::max(worst, std::fabs(static_cast<const float*>(fused->data)[i] - b));
      largest = std::max(largest, std::fabs(b));
    }
    EXPECT_LT(worst, 1e-4 * std::max(1.0, largest));
  }
}
