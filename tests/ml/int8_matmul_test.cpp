// The packed int8 product against three references: the same integer arithmetic in double
// (catches any layout or lane slip exactly), ggml's own Q8_0 product, and a float64 product of
// the dequantised weights (both only as close as 8-bit activations allow).
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "GgmlContext.h"
#include "ReferenceScripts.h"
#include "ml/Blocks.h"
#include "ml/Int8Kernels.h"
#include "ml/Int8Matmul.h"
#include "ml/MlxQuant.h"

using namespace parlwise;
using namespace parlwise::ml;

namespace {

using Context = test::GgmlContext;

// A random [rows, k] matrix on the Q8_0 grid, with rows of different magnitude so that the
// scales of neighbouring lanes differ.
struct Weights {
  int64_t rows, k;
  std::vector<uint8_t> q8;
  std::vector<float> dequantised;
  Weights(int64_t rows_, int64_t k_, std::mt19937& rng) : rows(rows_), k(k_) {
    std::normal_distribution<float> normal;
    std::vector<float> w(size_t(rows * k));
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < k; ++c) w[size_t(r * k + c)] = normal(rng) * (0.02f + 0.01f * float(r % 7));
    const size_t rowBytes = ggml_row_size(GGML_TYPE_Q8_0, k);
    q8.resize(size_t(rows) * rowBytes);
    for (int64_t r = 0; r < rows; ++r) ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(&w[size_t(r * k)], &q8[size_t(r) * rowBytes], k);
    dequantised.resize(w.size());
    for (int64_t r = 0; r < rows; ++r) ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(&q8[size_t(r) * rowBytes], &dequantised[size_t(r * k)], k);
  }
  ggml_tensor* packed(ggml_context* ctx) const {
    ggml_tensor* t = newPackedInt8(ctx, k, rows);
    const size_t rowBytes = ggml_row_size(GGML_TYPE_Q8_0, k);
    for (int64_t g = 0; g < t->ne[1]; ++g)
      packQ8_0Group(&q8[size_t(g * 16) * rowBytes], rowBytes, std::min<int64_t>(16, rows - g * 16), k,
                    static_cast<uint8_t*>(t->data) + size_t(g) * t->nb[1]);
    return t;
  }
  ggml_tensor* ggmlQ8_0(ggml_context* ctx) const {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, rows);
    std::memcpy(t->data, q8.data(), q8.size());
    return t;
  }
};

// The activations as the product quantises them, and the weights' integers, multiplied in double.
std::vector<double> integerReference(const Weights& w, const std::vector<float>& x, int64_t tokens) {
  const int64_t k = w.k, blocks = k / 32;
  const size_t rowBytes = ggml_row_size(GGML_TYPE_Q8_0, k);
  std::vector<double> y(size_t(w.rows * tokens));
  for (int64_t t = 0; t < tokens; ++t) {
    std::vector<int> qa(static_cast<size_t>(k));
    std::vector<double> da(static_cast<size_t>(blocks));
    for (int64_t b = 0; b < blocks; ++b) {
      float amax = 0;
      for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[size_t(t * k + b * 32 + j)]));
      const float inverse = amax > 0 ? 127.f / amax : 0.f;
      da[size_t(b)] = amax / 127.f;
      for (int j = 0; j < 32; ++j) qa[size_t(b * 32 + j)] = int(std::nearbyint(x[size_t(t * k + b * 32 + j)] * inverse));
    }
    for (int64_t r = 0; r < w.rows; ++r) {
      double sum = 0;
      for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = &w.q8[size_t(r) * rowBytes + size_t(b) * 34];
        ggml_fp16_t d;
        std::memcpy(&d, block, 2);
        long dot = 0;
        for (int j = 0; j < 32; ++j) dot += long(int8_t(block[2 + j])) * qa[size_t(b * 32 + j)];
        sum += double(ggml_fp16_to_fp32(d)) * da[size_t(b)] * double(dot);
      }
      y[size_t(t * w.rows + r)] = sum;
    }
  }
  return y;
}

std::vector<double> floatReference(const Weights& w, const std::vector<float>& x, int64_t tokens) {
  std::vector<double> y(size_t(w.rows * tokens));
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t r = 0; r < w.rows; ++r) {
      double sum = 0;
      for (int64_t c = 0; c < w.k; ++c) sum += double(w.dequantised[size_t(r * w.k + c)]) * x[size_t(t * w.k + c)];
      y[size_t(t * w.rows + r)] = sum;
    }
  return y;
}

// Largest difference relative to the reference's root mean square.
double relativeError(const float* got, const std::vector<double>& expected) {
  double worst = 0, squares = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::fabs(double(got[i]) - expected[i]));
    squares += expected[i] * expected[i];
  }
  return worst / std::sqrt(squares / double(expected.size()));
}

struct ProductCase {
  int64_t rows, k, tokens;
  int threads;
  bool stridedInput;  // every other column of a wider tensor
};

}  // namespace

class Int8Matmul : public testing::Test {
 protected:
  void SetUp() override {
    if (!int8::kernelsSupported()) GTEST_SKIP() << "the CPU lacks AVX2 and AVX-512 VNNI";
    ggml_cpu_init();
  }
};

// Every kernel set this CPU runs, not only the one products pick, reads the same packed matrix
// to the same integers, and writes no row past the matrix's last.
TEST_F(Int8Matmul, EveryKernelSetMatchesTheIntegerArithmetic) {
  struct Case {
    int64_t rows, k, tokens;
  };
  const Case cases[] = {
      {37, 96, 1},    // the last group's second half is all padding
      {45, 64, 3},    // its second half is partial
      {200, 256, 1},  // decode over whole tiles and a remainder
      {24, 1024, 6},  // a last group of one half, tokens past one tile
      {130, 160, 9},
  };
  std::vector<const int8::Kernels*> sets;
  for (const int8::Kernels* set : {int8::vnniKernels(), int8::avx2Kernels()})
    if (set) sets.push_back(set);
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    const Weights w(c.rows, c.k, rng);
    std::normal_distribution<float> normal;
    std::vector<float> x(size_t(c.k * c.tokens));
    for (auto& v : x) v = normal(rng);
    x[1] = -11.f;
    const auto expected = integerReference(w, x, c.tokens);
    Context ctx(size_t(c.rows * c.k) * 2 + (1 << 20));
    const ggml_tensor* packed = w.packed(ctx.ctx);
    std::vector<uint8_t> firstActivations;
    for (const int8::Kernels* set : sets) {
      SCOPED_TRACE(testing::Message() << set->name << ": " << c.rows << " rows, K " << c.k << ", " << c.tokens << " tokens");
      std::vector<uint8_t> activations(int8::activationRowBytes(c.k) * size_t(c.tokens));
      set->quantizeActivations(x.data(), size_t(c.k), c.tokens, c.k, activations.data());
      if (firstActivations.empty()) firstActivations = activations;
      EXPECT_EQ(activations, firstActivations) << "kernel sets quantise the activations differently";
      // Rows 3 apart: whatever lands past a token's last row shows.
      const size_t yStride = size_t(c.rows) + 3;
      std::vector<float> y(yStride * size_t(c.tokens), -7.f);
      const int8::Product p{static_cast<const uint8_t*>(packed->data), c.k, c.rows, activations.data(), c.tokens,
                            y.data(), yStride};
      // Two calls over a split of the groups, as two threads would make them.
      const int64_t groups = packed->ne[1], middle = groups / 2;
      set->multiply(p, 0, middle);
      set->multiply(p, middle, groups);
      std::vector<float> got(size_t(c.rows * c.tokens));
      for (int64_t t = 0; t < c.tokens; ++t) {
        std::copy_n(&y[size_t(t) * yStride], c.rows, &got[size_t(t * c.rows)]);
        for (size_t i = size_t(c.rows); i < yStride; ++i) EXPECT_EQ(y[size_t(t) * yStride + i], -7.f) << "token " << t;
      }
      EXPECT_LT(relativeError(got.data(), expected), 1e-5);
    }
  }
}

TEST_F(Int8Matmul, ProductMatchesIntegerArithmeticAndGgmlsQ8_0) {
  const ProductCase cases[] = {
      {16, 32, 1, 1, false},     // one group, one block
      {37, 96, 1, 3, false},     // a partial last group; K a multiple of 32 only
      {1000, 256, 1, 3, false},  // decode over tiles of four groups and a remainder
      {100, 160, 2, 1, false},   {100, 160, 3, 3, false}, {45, 64, 5, 3, true}, {100, 160, 7, 3, false},
      {70, 3072, 9, 1, false},   // long rows
      {3000, 3072, 1, 2, false},  // one token's chunks capped by their bytes
      {200, 1024, 161, 3, false},  // a prompt
      {33, 128, 64, 3, true},
  };
  std::mt19937 rng(14);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, K " << c.k << ", " << c.tokens << " tokens, " << c.threads
                                    << " threads" << (c.stridedInput ? ", strided input" : ""));
    const Weights w(c.rows, c.k, rng);
    std::normal_distribution<float> normal;
    std::vector<float> x(size_t(c.k * c.tokens));
    for (auto& v : x) v = normal(rng);
    x[3] = 9.f;  // an outlier: its block's scale is coarse, the others' are not

    Context ctx(size_t(c.rows * c.k) * 8 + size_t(c.k * c.tokens) * 32 + size_t(c.rows * c.tokens) * 16 + (1 << 20));
    ggml_tensor* input = nullptr;
    if (c.stridedInput) {
      ggml_tensor* wide = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, c.k, 2 * c.tokens);
      for (int64_t t = 0; t < c.tokens; ++t)
        std::memcpy(static_cast<float*>(wide->data) + 2 * t * c.k, &x[size_t(t * c.k)], size_t(c.k) * 4);
      input = ggml_view_2d(ctx.ctx, wide, c.k, c.tokens, 2 * wide->nb[1], 0);
    } else {
      input = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, c.k, c.tokens);
      std::memcpy(input->data, x.data(), x.size() * 4);
    }
    ggml_tensor* packed = product(ctx.ctx, w.packed(ctx.ctx), input);
    ggml_tensor* q8 = ggml_mul_mat(ctx.ctx, w.ggmlQ8_0(ctx.ctx), input);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, packed);
    ggml_build_forward_expand(graph, q8);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
    ASSERT_EQ(packed->ne[0], c.rows);
    ASSERT_EQ(packed->ne[1], c.tokens);

    const auto* got = static_cast<const float*>(packed->data);
    const double exact = relativeError(got, integerReference(w, x, c.tokens));
    const auto real = floatReference(w, x, c.tokens);
    const double ours = relativeError(got, real), ggmls = relativeError(static_cast<const float*>(q8->data), real);
    // Float rounding alone against the same integers; 8-bit activations against the real product,
    // as close as ggml's own Q8_0 (whose activation scales are F16, ours F32).
    std::printf("max error / rms: %.2e exact, %.4f ours, %.4f ggml Q8_0\n", exact, ours, ggmls);
    EXPECT_LT(exact, 1e-5);
    EXPECT_LT(ours, 0.05);
    EXPECT_LT(ours, 1.2 * ggmls + 1e-3);
  }
}

// A decoder computes one graph step after step with new inputs: every run of it must do the
// whole product again, with the threads it has.
TEST_F(Int8Matmul, AGraphRunAgainComputesTheNewInput) {
  std::mt19937 rng(5);
  const Weights w(3000, 128, rng);
  for (const int64_t tokens : {int64_t(1), int64_t(5)}) {
    SCOPED_TRACE(testing::Message() << tokens << " tokens");
    Context ctx(size_t(w.rows * w.k) * 2 + (4 << 20));
    ggml_tensor* input = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, w.k, tokens);
    ggml_tensor* y = product(ctx.ctx, w.packed(ctx.ctx), input);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, y);
    std::normal_distribution<float> normal;
    for (const int threads : {3, 3, 1, 4}) {
      std::vector<float> x(size_t(w.k * tokens));
      for (auto& v : x) v = normal(rng);
      std::memcpy(input->data, x.data(), x.size() * 4);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, threads), GGML_STATUS_SUCCESS);
      EXPECT_LT(relativeError(static_cast<const float*>(y->data), integerReference(w, x, tokens)), 1e-5) << threads << " threads";
    }
  }
}

// A decoder's step takes its norm and its residual sum inside the product: the same bits as the
// separate operations, for every split of the rows among threads.
TEST_F(Int8Matmul, NormAndResidualInsideTheProductMatchTheSeparateOperations) {
  struct Case {
    int64_t rows, k, tokens;
    int threads;
    bool norm, residual;
  };
  const Case cases[] = {
      {37, 96, 1, 3, true, false},  {1000, 256, 1, 4, true, true}, {70, 3072, 1, 1, false, true},
      {300, 128, 1, 7, true, true}, {100, 160, 5, 3, false, true},  // the residual of a prompt's product
  };
  std::mt19937 rng(21);
  std::normal_distribution<float> normal;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, K " << c.k << ", " << c.tokens << " tokens, " << c.threads
                                    << " threads" << (c.norm ? ", norm" : "") << (c.residual ? ", residual" : ""));
    const Weights w(c.rows, c.k, rng);
    Context ctx(size_t(c.rows * c.k) * 4 + size_t(c.k + c.rows) * size_t(c.tokens) * 64 + (1 << 20));
    auto filled = [&](int64_t n0, int64_t n1, float scale) {
      ggml_tensor* t = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, n0, n1);
      for (int64_t i = 0; i < n0 * n1; ++i) static_cast<float*>(t->data)[i] = scale * normal(rng);
      return t;
    };
    ggml_tensor* x = filled(c.k, c.tokens, 3.f);
    ggml_tensor* normWeight = c.norm ? filled(c.k, 1, 1.f) : nullptr;
    ggml_tensor* residual = c.residual ? filled(c.rows, c.tokens, 1.f) : nullptr;
    const float eps = 1e-6f;
    ggml_tensor* packed = w.packed(ctx.ctx);
    ggml_tensor* fused = packedInt8Product(ctx.ctx, packed, x, {normWeight, eps, residual});
    ggml_tensor* separate = product(ctx.ctx, packed, c.norm ? ggml_mul(ctx.ctx, ggml_rms_norm(ctx.ctx, x, eps), normWeight) : x);
    if (residual) separate = ggml_add(ctx.ctx, residual, separate);
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, fused);
    ggml_build_forward_expand(graph, separate);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
    const auto* got = static_cast<const float*>(fused->data);
    const auto* expected = static_cast<const float*>(separate->data);
    for (int64_t i = 0; i < c.rows * c.tokens; ++i) ASSERT_EQ(got[i], expected[i]) << "output " << i;
  }
}

// A decoder step's MLP takes the SwiGLU of its gate and values inside the down product: what
// ggml's SwiGLU and the product give, but for the rounding of e^x, over gates of both signs and
// far from zero, and splits among threads.
TEST_F(Int8Matmul, GatedInputInsideTheProductMatchesTheSeparateOperations) {
  if (!int8GatedInputRuns()) GTEST_SKIP() << "the CPU lacks AVX-512";
  struct Case {
    int64_t rows, k;
    int threads;
    float spread;  // of the gates: SiLU's tails show past a few units
  };
  const Case cases[] = {{1024, 3072, 4, 2.f}, {37, 96, 3, 12.f}, {300, 160, 7, 1.f}, {70, 3104, 1, 40.f}};
  std::mt19937 rng(23);
  std::normal_distribution<float> normal;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, K " << c.k << ", " << c.threads << " threads, gates of spread " << c.spread);
    const Weights w(c.rows, c.k, rng);
    Context ctx(size_t(c.rows * c.k) * 4 + size_t(3 * c.k + 2 * c.rows) * 64 + (1 << 20));
    ggml_tensor* x = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, 2 * c.k);
    ggml_tensor* residual = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, c.rows);
    for (int64_t i = 0; i < 2 * c.k; ++i) static_cast<float*>(x->data)[i] = (i < c.k ? c.spread : 1.f) * normal(rng);
    for (int64_t i = 0; i < c.rows; ++i) static_cast<float*>(residual->data)[i] = normal(rng);
    ggml_tensor* packed = w.packed(ctx.ctx);
    ggml_tensor* fused = packedInt8Product(ctx.ctx, packed, x, {nullptr, 0, residual, true});
    ggml_tensor* separate = ggml_add(ctx.ctx, residual, product(ctx.ctx, packed, swiglu(ctx.ctx, x)));
    ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(graph, fused);
    ggml_build_forward_expand(graph, separate);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, c.threads), GGML_STATUS_SUCCESS);
    double worst = 0, largest = 0;
    for (int64_t i = 0; i < c.rows; ++i) {
      const double expected = static_cast<const float*>(separate->data)[i];
      worst = std::max(worst, std::fabs(static_cast<const float*>(fused->data)[i] - expected));
      largest = std::max(largest, std::fabs(expected));
    }
    EXPECT_LT(worst, 1e-4 * largest);
  }
}

TEST_F(Int8Matmul, EmbeddingRowsAreTheQ8_0RowsExactly) {
  std::mt19937 rng(7);
  const Weights w(50, 96, rng);
  Context ctx(1 << 20);
  ggml_tensor* table = w.packed(ctx.ctx);
  ggml_tensor* ids = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_I32, 4);
  const int32_t wanted[] = {49, 0, 17, 49};  // the partial last group, the first lane, a repeat
  std::memcpy(ids->data, wanted, sizeof wanted);
  ggml_tensor* rows = embeddingRows(ctx.ctx, table, ids);
  ggml_cgraph* graph = ggml_new_graph(ctx.ctx);
  ggml_build_forward_expand(graph, rows);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.ctx, graph, 3), GGML_STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i)
    for (int64_t c = 0; c < w.k; ++c)
      ASSERT_EQ(static_cast<const float*>(rows->data)[i * w.k + c], w.dequantised[size_t(wanted[i] * w.k + c)]) << i << "," << c;
}

TEST_F(Int8Matmul, MlxMatricesPackOntoTheSameGridAsTheirQ8_0Form) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vectors.safetensors");
  test::runReference("mlx_quant.py", {"--out", path, "--rows", "21", "--cols", "256", "--dtype", "bfloat16"});
  const auto tensors = readSafetensors(path.toStdString());
  for (int bits : {6, 8})
    for (int group : {32, 128}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " group " << group);
      const std::string n = "q" + std::to_string(bits) + "g" + std::to_string(group);
      const AffineMatrix m{&tensors.at(n + ".weight"), &tensors.at(n + ".scales"), &tensors.at(n + ".biases"), {bits, group}};
      const auto q8 = convertAffine(m, GGML_TYPE_Q8_0);
      Context ctx(1 << 20);
      ggml_tensor* packed = newPackedInt8(ctx.ctx, m.columns(), m.rows());
      convertAffineIntoPackedInt8(m, static_cast<uint8_t*>(packed->data));
      std::vector<float> expected(size_t(m.columns())), got(expected.size());
      for (int64_t r = 0; r < m.rows(); ++r) {
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(&q8[size_t(r) * ggml_row_size(GGML_TYPE_Q8_0, m.columns())], expected.data(), m.columns());
        dequantizePackedRow(packed, r, got.data());
        ASSERT_EQ(got, expected) << "row " << r;
      }
    }
}
