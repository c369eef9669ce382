// The products of a matrix with a few vectors and the gate activations, each implementation
// against double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/coreml/ops/SmallProducts.h"

namespace parlwise::coreml::ops {
namespace {

struct Implementation {
  const char* name;
  decltype(&smallProduct) product;
  decltype(&sigmoidInPlace) sigmoid, tanh;
};

std::vector<Implementation> implementations() {
  std::vector<Implementation> all = {{"portable", portable::smallProduct, portable::sigmoidInPlace, portable::tanhInPlace}};
  if (avx2::available()) all.push_back({"avx2", avx2::smallProduct, avx2::sigmoidInPlace, avx2::tanhInPlace});
  return all;
}

// Shapes around the kernels' blocks: row counts that fill no whole block, lengths with and
// without a partial vector, one to nine columns, padded rows and output, a first row past 0.
TEST(SmallProducts, ProductsMatchDoublePrecision) {
  struct Case {
    int64_t rows, len, columns, firstRow, pad;
  };
  const Case cases[] = {{1, 1, 1, 0, 0},  {9, 8, 1, 0, 0},  {17, 13, 1, 3, 0}, {7, 5, 2, 0, 3},  {13, 29, 3, 1, 0},
                        {11, 64, 4, 0, 0}, {10, 37, 5, 2, 5}, {6, 100, 8, 0, 1}, {5, 17, 9, 4, 0}, {14, 387, 4, 0, 0}};
  constexpr float kUntouched = 1234.5f;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (const Implementation& impl : implementations())
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(impl.name) + " rows " + std::to_string(c.rows) + " len " + std::to_string(c.len) + " columns " +
                   std::to_string(c.columns));
      const int64_t lda = c.len + c.pad, ldb = c.len + c.pad, outStride = c.columns + c.pad;
      std::vector<float> a(size_t(c.rows * lda)), b(size_t(c.columns * ldb)), out(size_t(c.rows * outStride), kUntouched);
      for (float& v : a) v = uniform(rng);
      for (float& v : b) v = uniform(rng);
      impl.product(a.data(), lda, c.firstRow, c.rows, b.data(), ldb, c.columns, c.len, out.data(), outStride);
      for (int64_t r = 0; r < c.rows; ++r)
        for (int64_t j = 0; j < outStride; ++j) {
          const float got = out[size_t(r * outStride + j)];
          if (r < c.firstRow || j >= c.columns) {
            EXPECT_EQ(got, kUntouched) << "row " << r << " column " << j << " is not the product's";
            continue;
          }
          double want = 0, scale = 0;
          for (int64_t k = 0; k < c.len; ++k) {
            const double term = double(a[size_t(r * lda + k)]) * b[size_t(j * ldb + k)];
            want += term;
            scale += std::fabs(term);
          }
          EXPECT_NEAR(got, want, 1e-6 * (1 + scale)) << "row " << r << " column " << j;
        }
    }
}

// Both ends of the range (where e^-x overflows and tanh rounds to 1), around zero, the bounds
// of tanh's polynomial and a sweep, in a count that ends on a partial vector.
TEST(SmallProducts, ActivationsMatchDoublePrecision) {
  std::vector<float> x = {-100, -88, -87.5f, -20, -8, -7.9f, -1, -1e-3f, -4e-4f, -1e-5f, 0, 1e-5f, 3e-4f, 5e-4f, 0.5f, 1, 5, 7.9f, 8, 20, 88, 100};
  for (int i = -500; i <= 500; ++i) x.push_back(float(i) * 0.02f);
  ASSERT_NE(x.size() % 8, 0u);
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    std::vector<float> s = x, t = x;
    impl.sigmoid(s.data(), int64_t(s.size()));
    impl.tanh(t.data(), int64_t(t.size()));
    for (size_t i = 0; i < x.size(); ++i) {
      const double sigmoid = 1 / (1 + std::exp(-double(x[i]))), tanh = std::tanh(double(x[i]));
      EXPECT_NEAR(s[i], sigmoid, 5e-7 * std::fabs(sigmoid) + 1e-30) << "sigmoid(" << x[i] << ")";
      EXPECT_NEAR(t[i], tanh, 5e-7 * std::fabs(tanh) + 1e-30) << "tanh(" << x[i] << ")";
    }
  }
}

}  // namespace
}  // namespace parlwise::coreml::ops
