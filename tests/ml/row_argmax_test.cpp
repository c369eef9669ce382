// The greedy pick over a row: the first index of its greatest value, whichever thread's slice
// and running lane it falls in, with NaNs never winning.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "GgmlContext.h"
#include "ml/RowArgmax.h"

using namespace parlwise;

namespace {

struct Case {
  const char* what;
  int64_t n;
  int threads;
  std::vector<std::pair<int64_t, float>> set;  // values put over the random row
};

}  // namespace

TEST(RowArgmax, PicksTheFirstGreatestValue) {
  ggml_cpu_init();
  const float inf = INFINITY, nan = NAN;
  const Case cases[] = {
      {"vocabulary-sized, greatest in the last thread's slice", 151936, 4, {{151000, 50.f}}},
      {"greatest in the tail past the lanes", 1003, 3, {{1002, 50.f}}},
      {"a tie across slices: the first wins", 1000, 4, {{700, 50.f}, {20, 50.f}, {990, 50.f}}},
      {"a tie within one slice's lanes", 64, 1, {{13, 50.f}, {9, 50.f}, {10, 50.f}}},
      {"NaNs before and at the greatest", 500, 3, {{0, nan}, {7, nan}, {300, 50.f}, {301, nan}}},
      {"more threads than values", 5, 8, {{3, 50.f}}},
      {"every value -inf", 40, 3, {}},
      {"+inf", 100, 2, {{60, inf}, {61, inf}}},
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::GgmlContext ctx(size_t(c.n) * 4 + (1 << 20));
    ggml_tensor* x = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, c.n);
    auto* v = static_cast<float*>(x->data);
    for (int64_t i = 0; i < c.n; ++i) v[i] = c.set.empty() ? -inf : normal(rng);
    for (const auto& [i, value] : c.set) v[i] = value;
    int64_t expected = 0;
    for (int64_t i = 0; i < c.n; ++i)
      if (v[i] > v[expected] || std::isnan(v[expected])) expected = i;
    ggml_tensor* best = ml::rowArgmax(ctx.ctx, x);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, best);
    for (int run = 0; run < 2; ++run) {  // the graph runs again, as a decoder's step does
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
      int32_t got = -1;
      std::memcpy(&got, best->data, 4);
      EXPECT_EQ(got, expected) << "run " << run;
    }
  }
}
