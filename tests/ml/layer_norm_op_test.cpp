// The one-pass layer norm against float64: rows shorter and longer than the vector width, rows
// apart in memory and in planes, a missing weight or bias, and more threads than rows.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "GgmlContext.h"
#include "ml/LayerNormOp.h"

using namespace parlwise;
using namespace parlwise::ml;

namespace {

// Each case is one tensor shape: width values per row, rows per plane and planes. The gap pads
// every stored row so that x is a view whose rows are not contiguous. The weight and bias flags
// choose whether a null is passed, and threads goes to the graph compute.
struct Case {
  const char* name;
  int64_t width, rows, planes;
  int64_t gap;  // floats between one row's end and the next row's start in x
  bool weight, bias;
  int threads;
};

TEST(LayerNormOp, MatchesFloat64) {
  const Case cases[] = {
      {"one value", 1, 1, 1, 0, true, true, 1},
      {"short rows, more threads than rows", 7, 3, 1, 0, true, true, 5},
      {"a whole vector and a remainder", 37, 9, 1, 0, true, true, 3},
      {"the encoder's width", 896, 143, 1, 0, true, true, 4},
      {"rows apart in memory, in planes", 40, 5, 3, 11, true, true, 2},
      {"no weight", 33, 4, 1, 0, false, true, 2},
      {"no bias", 48, 4, 1, 0, true, false, 3},
      {"neither", 17, 6, 1, 0, false, false, 1},
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.f, 1.f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::GgmlContext ctx(size_t(16) << 20);
    // Rows are stored stride floats apart. For the case of width 40 and gap 11, stride is 51, so
    // row r starts at float 51·r.
    const int64_t stride = c.width + c.gap;
    ggml_tensor* storage = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, stride, c.rows, c.planes);
    // The view keeps storage's nb[1] and nb[2], so only the first width floats of each stored row
    // belong to x, and planes stay apart as well.
    ggml_tensor* x = ggml_view_3d(ctx.ctx, storage, c.width, c.rows, c.planes, storage->nb[1], storage->nb[2], 0);
    ggml_tensor* w = c.weight ? ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, c.width) : nullptr;
    ggml_tensor* b = c.bias ? ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, c.width) : nullptr;
    // The test fails rather than skips when the op does not take these tensors.
    ASSERT_TRUE(layerNormOpApplies(x, w, b)) << "needs AVX2 + FMA + F16C";
    const float eps = 1e-5f;
    ggml_tensor* y = layerNormOp(ctx.ctx, x, w, b, eps);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, y);
    // Two rounds over one built graph: the second refills x, w and b and computes again, so the op
    // must read the new data on a rerun.
    for (int round = 0; round < 2; ++round) {
      // An offset and a spread of their own per row, as a residual stream has.
      auto* xs = static_cast<float*>(storage->data);
      for (int64_t r = 0; r < c.rows * c.planes; ++r) {
        const float offset = 4.f * normal(rng), spread = std::exp(normal(rng));
        // The gap floats are filled too (i runs to stride), so a read past width would change the
        // result.
        for (int64_t i = 0; i < stride; ++i) xs[r * stride + i] = offset + spread * normal(rng);
      }
      for (ggml_tensor* v : {w, b})
        if (v)
          for (int64_t i = 0; i < c.width; ++i) static_cast<float*>(v->data)[i] = normal(rng);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
      for (int64_t r = 0; r < c.rows * c.planes; ++r) {
        const float* row = xs + r * stride;
        // The reference uses double: a two-pass mean, then the population variance divided by
        // width.
        double mean = 0, variance = 0;
        for (int64_t i = 0; i < c.width; ++i) mean += row[i];
        mean /= double(c.width);
        for (int64_t i = 0; i < c.width; ++i) variance += (row[i] - mean) * (row[i] - mean);
        variance /= double(c.width);
        const double scale = 1.0 / std::sqrt(variance + eps);
        for (int64_t i = 0; i < c.width; ++i) {
          const double gain = w ? static_cast<const float*>(w->data)[i] : 1.0;
          const double shift = b ? static_cast<const float*>(b->data)[i] : 0.0;
          const double want = (row[i] - mean) * scale * gain + shift;
          // y is contiguous even when x is not, so row r starts at r·width.
          const double got = static_cast<const float*>(y->data)[r * c.width + i];
          // Normalised values mostly lie within about ±4, hence |gain|·4 in the tolerance. With
          // gain 1 and shift 0 it is 2e-6·5 = 1e-5.
          ASSERT_NEAR(got, want, 2e-6 * (std::fabs(gain) * 4 + std::fabs(shift) + 1)) << "row " << r << " element " << i;
        }
      }
    }
  }
}

}  // namespace
