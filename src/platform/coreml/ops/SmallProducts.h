#pragma once
// Products of a matrix with a few vectors, and the activations of recurrent gates, for graphs
// of tiny operands (a convolution over a handful of positions, one step of a recurrent
// cell). ggml's products are built for many columns: at a few they spend more on setup and
// on reading the matrix once per column than on the sums. AVX2 where the CPU has it.
#include <cstdint>

namespace parlwise::coreml::ops {

// out[r * outStride + j] = sum over k < len of a[r * lda + k] * b[j * ldb + k], for rows
// [firstRow, lastRow) and columns [0, columns).
void smallProduct(const float* a, int64_t lda, int64_t firstRow, int64_t lastRow, const float* b, int64_t ldb,
                  int64_t columns, int64_t len, float* out, int64_t outStride);

// x = 1 / (1 + exp(-x)) and x = tanh(x), to a few units in the last place.
void sigmoidInPlace(float* x, int64_t n);
void tanhInPlace(float* x, int64_t n);

// The two implementations the functions above choose between.
namespace portable {
void smallProduct(const float* a, int64_t lda, int64_t firstRow, int64_t lastRow, const float* b, int64_t ldb,
                  int64_t columns, int64_t len, float* out, int64_t outStride);
void sigmoidInPlace(float* x, int64_t n);
void tanhInPlace(float* x, int64_t n);
}  // namespace portable

namespace avx2 {
bool available();
void smallProduct(const float* a, int64_t lda, int64_t firstRow, int64_t lastRow, const float* b, int64_t ldb,
                  int64_t columns, int64_t len, float* out, int64_t outStride);
void sigmoidInPlace(float* x, int64_t n);
void tanhInPlace(float* x, int64_t n);
}  // namespace avx2

}  // namespace parlwise::coreml::ops
