// Windowed self-attention against a float64 softmax over the same queries, keys and values, to
// F32 rounding of scores up to about 30: every head, window, query block and key group must land
// where it belongs, and no key outside a query's window may count.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "GgmlContext.h"
#include "ml/WindowAttention.h"

using namespace parlwise;
using namespace parlwise::ml;

namespace {

// bounds splits the tokens into windows: window w is [bounds[w], bounds[w+1]), and the last bound
// is the token count.
struct Case {
  const char* name;
  int64_t headDim, heads;
  std::vector<int64_t> bounds;
  int threads;
};

// Assumes a contiguous F32 tensor whose data is already allocated; spread is the standard
// deviation.
void fill(ggml_tensor* t, std::mt19937& rng, float spread) {
  std::normal_distribution<float> normal(0.f, spread);
  auto* f = static_cast<float*>(t->data);
  for (int64_t i = 0; i < ggml_nelements(t); ++i) f[i] = normal(rng);
}

TEST(WindowAttention, MatchesFloat64WithinEachWindow) {
  // Skips the whole test where a head size of 64 is not served. A head size of 12 must never be
  // served.
  if (!windowAttentionApplies(64)) GTEST_SKIP() << "no AVX-512";
  EXPECT_FALSE(windowAttentionApplies(12));
  const Case cases[] = {
      {"one token", 8, 1, {0, 1}, 1},
      {"one window past a query block and a key group", 8, 3, {0, 37}, 3},
      {"the encoder's windows at 11 s", 64, 14, {0, 104, 143}, 4},
      {"short windows of every remainder", 16, 2, {0, 7, 15, 16, 49, 58}, 5},
  };
  // A fixed seed makes any failure repeat on the next run.
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t tokens = c.bounds.back();
    test::GgmlContext ctx(size_t(64) << 20);
    ggml_tensor* q = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, c.headDim, c.heads, tokens);
    ggml_tensor* k = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, c.headDim, c.heads, tokens);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, c.headDim, c.heads, tokens);
    // The scale is 1/sqrt(headDim), for example 1/8 when headDim is 64.
    const AttentionWindows windows{c.bounds, 1.0f / std::sqrt(float(c.headDim))};
    ggml_tensor* y = windowAttention(ctx.ctx, q, k, v, windows);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, y);
    // The second round runs the same graph on new inputs, so state kept between computes would
    // show as a mismatch.
    for (int round = 0; round < 2; ++round) {  // the same graph again, on new inputs
      fill(q, rng, 2.f);
      fill(k, rng, 2.f);
      fill(v, rng, 1.f);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
      // The layout is [headDim, heads, tokens] with headDim fastest, so (token, head, e) sits at
      // (token * heads + head) * headDim + e.
      const auto at = [&](const ggml_tensor* t, int64_t token, int64_t head, int64_t e) {
        return double(static_cast<const float*>(t->data)[(token * c.heads + head) * c.headDim + e]);
      };
      int failures = 0;
      for (size_t w = 0; w + 1 < c.bounds.size(); ++w)
        for (int64_t h = 0; h < c.heads; ++h)
          for (int64_t i = c.bounds[w]; i < c.bounds[w + 1]; ++i) {
            std::vector<double> p;
            double top = -INFINITY, sum = 0;
            // Only keys inside the query's own window enter the reference, so any weight given to
            // a key outside it shows up as a mismatch.
            for (int64_t j = c.bounds[w]; j < c.bounds[w + 1]; ++j) {
              double s = 0;
              for (int64_t e = 0; e < c.headDim; ++e) s += at(q, i, h, e) * at(k, j, h, e);
              p.push_back(s * windows.scale);
              top = std::max(top, p.back());
            }
            // Subtracting the largest score before exp keeps exp from overflowing; the weights are
            // then p[j] / sum.
            for (double& x : p) sum += (x = std::exp(x - top));
            for (int64_t e = 0; e < c.headDim; ++e) {
              // magnitude is the weighted sum of |v|, so the 1e-5 relative tolerance grows with
              // the size of the terms being summed; 1e-6 covers outputs near zero.
              double want = 0, magnitude = 0;
              for (size_t j = 0; j < p.size(); ++j) {
                want += p[j] / sum * at(v, c.bounds[w] + int64_t(j), h, e);
                magnitude += p[j] / sum * std::fabs(at(v, c.bounds[w] + int64_t(j), h, e));
              }
              const double got = static_cast<const float*>(y->data)[i * c.heads * c.headDim + h * c.headDim + e];
              // The count is kept per round, and the comparison only counts when it fails, so at
              // most five failures are printed per round.
              if (std::fabs(got - want) > 1e-5 * magnitude + 1e-6 && failures++ < 5)
                ADD_FAILURE() << "round " << round << ", token " << i << ", head " << h << ", element " << e << ": got " << got
                              << ", want " << want;
            }
          }
    }
  }
}

}  // namespace
