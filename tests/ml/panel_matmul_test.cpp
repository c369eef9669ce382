// The widened-panel product (F16, BF16, Q8_0, Q4_1 and Q5_1 weights) and convolution against a float64
// reference over the same weights and F32 activations: every row, column, tap and tail of the
// tiling must land where it belongs, with F32 accuracy.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "GgmlContext.h"
#include "ml/Blocks.h"
#include "ml/PanelKernels.h"
#include "ml/PanelMatmul.h"

using namespace parlwise;
using namespace parlwise::ml;

namespace {

using Context = test::GgmlContext;

void fillFloat(ggml_tensor* t, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  auto* f = static_cast<float*>(t->data);
  for (int64_t i = 0; i < ggml_nelements(t); ++i) f[i] = normal(rng) * (i % 5 == 0 ? 8.f : 1.f);
}

// Random rows stored as `t`'s type; returns them as that type holds them, row-major [rows, k].
std::vector<float> fillRows(ggml_tensor* t, std::mt19937& rng) {
  const int64_t k = t->ne[0], rows = ggml_nrows(t);
  std::normal_distribution<float> normal;
  std::vector<float> w(size_t(k * rows)), held(w.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * normal(rng) * (i % 7 == 0 ? 4.f : 1.f);
  for (int64_t r = 0; r < rows; ++r) {
    auto* row = static_cast<char*>(t->data) + r * t->nb[1];
    if (t->type == GGML_TYPE_F32) {
      std::memcpy(row, &w[size_t(r * k)], size_t(k) * sizeof(float));
      std::memcpy(&held[size_t(r * k)], row, size_t(k) * sizeof(float));
      continue;
    }
    ggml_get_type_traits_cpu(t->type)->from_float(&w[size_t(r * k)], row, k);
    ggml_get_type_traits(t->type)->to_float(row, &held[size_t(r * k)], k);
  }
  return held;
}

void compute(ggml_context* ctx, ggml_tensor* y, int threads) {
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
}

// |y - reference| within F32 rounding of the sum of |terms|.
void expectClose(double got, double want, double magnitude, const std::string& where) {
  EXPECT_LE(std::fabs(got - want), 1e-5 * magnitude + 1e-6) << where << ": got " << got << ", want " << want;
}

struct ProductCase {
  ggml_type type;
  int64_t rows, k, columns, batches;
  bool strided;  // x is a view with a gap between columns
  int threads;
  bool bias = false, gelu = false;  // through Linear: + b, then erf GELU
};

double geluOf(double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }

std::vector<float> fillBias(ggml_tensor* b, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  auto* f = static_cast<float*>(b->data);
  for (int64_t i = 0; i < b->ne[0]; ++i) f[i] = 2.f * normal(rng);
  return {f, f + b->ne[0]};
}

// The reference's sum with its bias and activation, and the magnitude its error scales with:
// GELU's slope stays below 1.13, and the vectorised erf adds up to 4e-7 of the value.
std::pair<double, double> finish(double sum, double magnitude, double bias, bool gelu) {
  const double v = sum + bias;
  if (!gelu) return {v, magnitude + std::fabs(bias)};
  return {geluOf(v), 1.13 * (magnitude + std::fabs(bias)) + 0.05 * std::fabs(v)};
}

TEST(PanelMatmul, ProductMatchesFloat64OnEveryTileAndTail) {
  if (!panel::kernelsSupported()) GTEST_SKIP() << "no AVX2 + FMA + F16C";
  const ProductCase cases[] = {
      {GGML_TYPE_F16, 16, 32, 16, 1, false, 1},     // one panel, whole tiles but the last
      {GGML_TYPE_F16, 37, 45, 17, 1, false, 3},     // row tail, k not a multiple of 8, column tail
      {GGML_TYPE_F16, 96, 64, 143, 1, false, 4},    // the encoder's token count
      {GGML_TYPE_F16, 24, 40, 9, 3, false, 2},      // columns over a third axis
      {GGML_TYPE_F16, 33, 16, 20, 1, true, 4},      // columns further apart than k
      {GGML_TYPE_F16, 640, 24, 4000, 1, false, 4},  // many column runs per panel
      {GGML_TYPE_BF16, 37, 45, 17, 1, false, 3},    // BF16, with the same tails
      {GGML_TYPE_BF16, 64, 96, 161, 1, true, 4},    // a decoder prompt
      {GGML_TYPE_Q8_0, 16, 32, 16, 1, false, 1},    // Q8_0, one block per row
      {GGML_TYPE_Q8_0, 45, 160, 23, 2, true, 3},    // several blocks, row and column tails
      {GGML_TYPE_Q4_1, 16, 32, 16, 1, false, 1},    // Q4_1 (2- to 4-bit checkpoints), one block per row
      {GGML_TYPE_Q4_1, 45, 160, 23, 2, true, 3},    // both nibble halves over several blocks, tails
      {GGML_TYPE_Q5_1, 16, 32, 16, 1, false, 1},    // Q5_1 (5-bit checkpoints): the fifth bit of every element
      {GGML_TYPE_Q5_1, 45, 160, 23, 2, true, 3},
      {GGML_TYPE_F16, 37, 45, 17, 1, false, 3, true, false},  // bias in the product's pass, row tail
      {GGML_TYPE_F16, 40, 64, 143, 1, true, 4, true, true},   // bias then GELU, the encoder's fc1
      {GGML_TYPE_Q8_0, 45, 160, 23, 2, true, 3, false, true}, // GELU alone
      {GGML_TYPE_F32, 21, 40, 19, 1, false, 2, true, true},   // ggml's product, then its add and GELU
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    Context ctx(size_t(256) << 20);
    ggml_tensor* w = ggml_new_tensor_2d(ctx.ctx, c.type, c.k, c.rows);
    const std::vector<float> weights = fillRows(w, rng);
    const int64_t pitch = c.strided ? c.k + 3 : c.k;
    ggml_tensor* storage = ggml_new_tensor_3d(ctx.ctx, GGML_TYPE_F32, pitch, c.columns, c.batches);
    fillFloat(storage, rng);
    ggml_tensor* x = ggml_view_3d(ctx.ctx, storage, c.k, c.columns, c.batches, storage->nb[1], storage->nb[2], 0);
    ASSERT_EQ(panelProductApplies(w, x), c.type != GGML_TYPE_F32);
    ggml_tensor* b = c.bias ? ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, c.rows) : nullptr;
    const std::vector<float> biases = b ? fillBias(b, rng) : std::vector<float>(size_t(c.rows), 0.f);
    const Linear linear{w, b};
    ggml_tensor* y = c.gelu ? linear.gelu(ctx.ctx, x) : linear(ctx.ctx, x);
    compute(ctx.ctx, y, c.threads);
    ASSERT_EQ(y->ne[0], c.rows);
    const auto* xs = static_cast<const float*>(storage->data);
    const auto* ys = static_cast<const float*>(y->data);
    for (int64_t col = 0; col < c.columns * c.batches; ++col)
      for (int64_t r = 0; r < c.rows; ++r) {
        double want = 0, magnitude = 0;
        for (int64_t i = 0; i < c.k; ++i) {
          const double term = double(weights[size_t(r * c.k + i)]) * xs[col * pitch + i];
          want += term;
          magnitude += std::fabs(term);
        }
        std::tie(want, magnitude) = finish(want, magnitude, biases[size_t(r)], c.gelu);
        expectClose(ys[col * c.rows + r], want, magnitude,
                    std::string(ggml_type_name(c.type)) + " " + std::to_string(c.rows) + "x" + std::to_string(c.k) + " row " + std::to_string(r) +
                        " column " + std::to_string(col));
      }
  }
}

// Both register tile sets where the CPU runs both, called directly: every column count from 1
// to past two tiles of either width, whole and part panels of either height (rows 32 to 52
// fill the second half of a 32-row panel only partly), a bias and GELU.
TEST(PanelMatmul, EachTileSetMatchesFloat64) {
  if (!panel::kernelsSupported()) GTEST_SKIP() << "no AVX2 + FMA + F16C";
  std::vector<panel::Tiles> tileSets = {panel::Tiles::avx2};
  if (panel::widestTiles() == panel::Tiles::avx512) tileSets.push_back(panel::Tiles::avx512);
  std::mt19937 rng(5);
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0})
    for (const bool finishing : {false, true}) {
      const int64_t rows = 53, k = 64, columns = 25;
      Context ctx(size_t(16) << 20);
      ggml_tensor* w = ggml_new_tensor_2d(ctx.ctx, type, k, rows);
      const std::vector<float> weights = fillRows(w, rng);
      ggml_tensor* x = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, k, columns);
      fillFloat(x, rng);
      std::vector<float> biases(static_cast<size_t>(rows));
      for (float& b : biases) b = std::normal_distribution<float>()(rng);
      const auto* xs = static_cast<const float*>(x->data);
      const panel::RowType rowType = type == GGML_TYPE_F16 ? panel::RowType::f16 : type == GGML_TYPE_BF16 ? panel::RowType::bf16 : panel::RowType::q8_0;
      for (const panel::Tiles tiles : tileSets)
        for (const int64_t step : {panel::kPanelRows, panel::jobRows(tiles)})
          for (int64_t count = 1; count <= columns; ++count) {
            std::vector<float> y(size_t(rows * count), NAN);
            std::vector<const char*> in;
            std::vector<float*> out;
            for (int64_t j = 0; j < count; ++j) {
              in.push_back(reinterpret_cast<const char*>(xs + j * k));
              out.push_back(y.data() + j * rows);
            }
            const int64_t offset = 0;
            const panel::Product p{static_cast<const uint8_t*>(w->data), rowType, int64_t(w->nb[1]), rows, 1, k, &offset,
                                   in.data(), out.data(), finishing ? biases.data() : nullptr, finishing};
            for (int64_t row = 0; row < rows; row += step) panel::multiply(p, row, std::min(rows, row + step), count, tiles);
            for (int64_t j = 0; j < count; ++j)
              for (int64_t r = 0; r < rows; ++r) {
                double want = 0, magnitude = 0;
                for (int64_t i = 0; i < k; ++i) {
                  const double term = double(weights[size_t(r * k + i)]) * xs[j * k + i];
                  want += term;
                  magnitude += std::fabs(term);
                }
                std::tie(want, magnitude) = finish(want, magnitude, finishing ? biases[size_t(r)] : 0.0, finishing);
                expectClose(y[size_t(j * rows + r)], want, magnitude,
                            std::string(tiles == panel::Tiles::avx512 ? "avx512 " : "avx2 ") + ggml_type_name(type) + " in " +
                                std::to_string(step) + "-row calls of " + std::to_string(count) + " columns, row " +
                                std::to_string(r) + " column " + std::to_string(j));
              }
          }
    }
}

// The threads take their jobs from a counter the operation keeps: every compute of the same
// graph, with any number of threads, must do all of them again.
TEST(PanelMatmul, EveryComputeOfTheSameOperationDoesAllItsJobs) {
  if (!panel::kernelsSupported()) GTEST_SKIP() << "no AVX2 + FMA + F16C";
  std::mt19937 rng(11);
  const int64_t rows = 96, k = 48, columns = 40;
  Context ctx(size_t(16) << 20);
  ggml_tensor* w = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F16, k, rows);
  const std::vector<float> weights = fillRows(w, rng);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, k, columns);
  ggml_tensor* y = panelProduct(ctx.ctx, w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
  ggml_build_forward_expand(graph, y);
  for (const int threads : {3, 3, 1, 5, 2}) {
    fillFloat(x, rng);  // new activations each time: a skipped job would leave the last results
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, threads), GGML_STATUS_SUCCESS);
    const auto* xs = static_cast<const float*>(x->data);
    const auto* ys = static_cast<const float*>(y->data);
    for (int64_t j = 0; j < columns; ++j)
      for (int64_t r = 0; r < rows; ++r) {
        double want = 0, magnitude = 0;
        for (int64_t i = 0; i < k; ++i) {
          want += double(weights[size_t(r * k + i)]) * xs[j * k + i];
          magnitude += std::fabs(double(weights[size_t(r * k + i)]) * xs[j * k + i]);
        }
        expectClose(ys[j * rows + r], want, magnitude,
                    std::to_string(threads) + " threads, row " + std::to_string(r) + " column " + std::to_string(j));
      }
  }
}

TEST(PanelMatmul, GeluErfMatchesFloat64) {
  Context ctx(size_t(16) << 20);
  const int64_t n = 200003;  // a tail past the last whole vector
  ggml_tensor* x = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, n);
  auto* xs = static_cast<float*>(x->data);
  for (int64_t i = 0; i < n; ++i) xs[i] = -12.f + 24.f * float(i) / float(n);
  ggml_tensor* y = geluErf(ctx.ctx, x);
  compute(ctx.ctx, y, 3);
  const auto* ys = static_cast<const float*>(y->data);
  for (int64_t i = 0; i < n; ++i) {
    const double v = xs[i];
    EXPECT_NEAR(ys[i], geluOf(v), 1e-6 * std::max(1.0, std::fabs(v))) << "at " << v;
  }
}

TEST(PanelMatmul, FewColumnsStayWithGgml) {
  Context ctx(size_t(1) << 20);
  ggml_tensor* w = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F16, 64, 32);
  EXPECT_FALSE(panelProductApplies(w, ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, 64, 1)));
  EXPECT_FALSE(panelProductApplies(w, ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, 64, 8)));
  for (ggml_type other : {GGML_TYPE_F32, GGML_TYPE_Q4_0, GGML_TYPE_Q8_1})
    EXPECT_FALSE(panelProductApplies(ggml_new_tensor_2d(ctx.ctx, other, 64, 32),
                                     ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, 64, 64)))
        << ggml_type_name(other);
}

struct ConvCase {
  int64_t in, width, height, batches, out;
  int kernel, stride, padding, threads;
  bool bias = false, gelu = false;
  int border = 0;  // zero pixels around the result
  ggml_type type = GGML_TYPE_F16;
};

TEST(PanelMatmul, ConvolutionMatchesFloat64OnEveryTap) {
  if (!panel::kernelsSupported()) GTEST_SKIP() << "no AVX2 + FMA + F16C";
  const ConvCase cases[] = {
      {8, 9, 7, 1, 16, 3, 2, 1, 1},    // the encoder's front end, in small
      {12, 10, 11, 3, 21, 3, 2, 1, 4}, // row tail, odd sizes, several chunks
      {5, 6, 6, 2, 18, 3, 1, 0, 3},    // stride 1, no padding
      {16, 13, 5, 1, 32, 2, 1, 1, 2},  // an even kernel
      {1, 20, 16, 2, 24, 3, 2, 1, 3},  // one input channel: the first layer
      {8, 9, 7, 2, 16, 3, 2, 1, 3, true, true, 1},   // the front end's bias, GELU and next padding
      {1, 20, 16, 2, 24, 3, 2, 1, 2, true, true, 1}, // the same for the first layer
      {5, 6, 6, 2, 18, 3, 1, 0, 3, true, false, 2},  // a wider border, no GELU
      {12, 10, 11, 2, 21, 3, 2, 1, 4, true, true, 1, GGML_TYPE_F32},  // ggml's per-tap products
      {1, 20, 16, 2, 24, 3, 2, 1, 3, true, true, 1, GGML_TYPE_F32},   // ggml's im2col
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    Context ctx(size_t(64) << 20);
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx.ctx, c.type, c.in, c.kernel, c.kernel, c.out);
    const std::vector<float> taps = fillRows(kernel, rng);
    ggml_tensor* b = c.bias ? ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, c.out) : nullptr;
    const std::vector<float> biases = b ? fillBias(b, rng) : std::vector<float>(size_t(c.out), 0.f);
    ggml_tensor* x = ggml_new_tensor_4d(ctx.ctx, GGML_TYPE_F32, c.in, c.width, c.height, c.batches);
    fillFloat(x, rng);
    ggml_tensor* y = conv2dChannelsFirst(ctx.ctx, kernel, b, x, c.stride, c.padding, c.gelu, c.border);
    std::fill_n(static_cast<float*>(y->data), ggml_nelements(y), NAN);  // what a reused buffer may hold
    compute(ctx.ctx, y, c.threads);
    const int64_t ow = (c.width + 2 * c.padding - c.kernel) / c.stride + 1;
    const int64_t oh = (c.height + 2 * c.padding - c.kernel) / c.stride + 1;
    const int64_t pw = ow + 2 * c.border, ph = oh + 2 * c.border;
    ASSERT_EQ(y->ne[0], c.out);
    ASSERT_EQ(y->ne[1], pw);
    ASSERT_EQ(y->ne[2], ph);
    ASSERT_EQ(y->ne[3], c.batches);
    const auto* xs = static_cast<const float*>(x->data);
    const auto* ys = static_cast<const float*>(y->data);
    for (int64_t b = 0; b < c.batches; ++b)
      for (int64_t py = 0; py < ph; ++py)
        for (int64_t px = 0; px < pw; ++px)
          for (int64_t o = 0; o < c.out; ++o) {
            const int64_t ox = px - c.border, oy = py - c.border;
            const float got = ys[((b * ph + py) * pw + px) * c.out + o];
            if (ox < 0 || oy < 0 || ox >= ow || oy >= oh) {
              ASSERT_EQ(got, 0.f) << "border pixel " << px << "," << py << " of the result";
              continue;
            }
            double want = 0, magnitude = 0;
            for (int64_t ty = 0; ty < c.kernel; ++ty)
              for (int64_t tx = 0; tx < c.kernel; ++tx) {
                const int64_t ix = ox * c.stride + tx - c.padding, iy = oy * c.stride + ty - c.padding;
                if (ix < 0 || iy < 0 || ix >= c.width || iy >= c.height) continue;
                for (int64_t i = 0; i < c.in; ++i) {
                  const double term = double(taps[size_t(((o * c.kernel + ty) * c.kernel + tx) * c.in + i)]) *
                                      xs[((b * c.height + iy) * c.width + ix) * c.in + i];
                  want += term;
                  magnitude += std::fabs(term);
                }
              }
            std::tie(want, magnitude) = finish(want, magnitude, biases[size_t(o)], c.gelu);
            expectClose(got, want, magnitude,
                        "conv in " + std::to_string(c.in) + " out " + std::to_string(o) + " at " + std::to_string(ox) +
                            "," + std::to_string(oy) + "," + std::to_string(b));
          }
  }
}

}  // namespace
