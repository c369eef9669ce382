/*
 * Chooses once, at static initialisation, between the AVX2 and portable forms of the small product
 * and the two activations, and forwards each call to the chosen form. The portable forms are plain
 * loops: each output element is one dot product of row r of a with row j of b.
 */
#include "platform/coreml/ops/SmallProducts.h"

#include <cmath>

namespace parlwise::coreml::ops {

namespace portable {

void smallProduct(const float* a, int64_t lda, int64_t firstRow, int64_t lastRow, const float* b, int64_t ldb,
                  int64_t columns, int64_t len, float* out, int64_t outStride) {
  for (int64_t r = firstRow; r < lastRow; ++r)
    for (int64_t j = 0; j < columns; ++j) {
      float acc = 0;
      // b is read by rows of stride ldb, one per output column. With len 0 the sum stays 0, so the
      // output is zeros.
      for (int64_t k = 0; k < len; ++k) acc += a[r * lda + k] * b[j * ldb + k];
      out[r * outStride + j] = acc;
    }
}

void sigmoidInPlace(float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void tanhInPlace(float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

}  // namespace portable

namespace {
// Set once, so every call in a run takes the same path.
const bool kAvx2 = avx2::available();
}

void smallProduct(const float* a, int64_t lda, int64_t firstRow, int64_t lastRow, const float* b, int64_t ldb,
                  int64_t columns, int64_t len, float* out, int64_t outStride) {
  (kAvx2 ? avx2::smallProduct : portable::smallProduct)(a, lda, firstRow, lastRow, b, ldb, columns, len, out, outStride);
}

void sigmoidInPlace(float* x, int64_t n) { (kAvx2 ? avx2::sigmoidInPlace : portable::sigmoidInPlace)(x, n); }
void tanhInPlace(float* x, int64_t n) { (kAvx2 ? avx2::tanhInPlace : portable::tanhInPlace)(x, n); }

}  // namespace parlwise::coreml::ops
