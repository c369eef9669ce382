/*
 * Computes the F16-weight by F32-column product one block of 16 weight rows at a time: multiply
 * widens the block into a k-major F32 panel in a per-thread buffer, then walks the columns in
 * tiles of up to six. Each tile keeps its 16-row by N-column result in registers over every
 * segment of its columns, and store then writes it out, clipped to the rows that exist.
 */
#include "ml/HalfKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#pragma GCC target("avx2,fma,f16c")

namespace parlwise::ml::half {

namespace {

// Rows [row, row + rows) of A as F32, k-major: panel[k * 16 + i]; missing rows are zero.
void widenPanel(const Product& p, int64_t row, int64_t rows, float* panel) {
  const int64_t k = p.segments * p.segmentLength;
  // Missing rows are zeroed so the tile's full 16-wide loads read defined values, which only feed
  // lanes that store never writes.
  if (rows < kPanelRows) std::fill(panel, panel + k * kPanelRows, 0.f);
  for (int64_t i = 0; i < rows; ++i) {
    const uint16_t* src = p.a + (row + i) * p.lda;
    int64_t j = 0;
    // Eight values at a time go through F16C and are scattered to this row's lane of the panel;
    // the rest of the row is converted one by one.
    for (; j + 8 <= k; j += 8) {
      alignas(32) float w[8];
      _mm256_store_ps(w, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j))));
      for (int t = 0; t < 8; ++t) panel[(j + t) * kPanelRows + i] = w[t];
    }
    for (; j < k; ++j) panel[j * kPanelRows + i] = _cvtsh_ss(src[j]);
  }
}

void store(const __m256& lo, const __m256& hi, float* out, int64_t rows) {
  if (rows == kPanelRows) {
    _mm256_storeu_ps(out, lo);
    _mm256_storeu_ps(out + 8, hi);
    return;
  }
  // A short last block goes through an aligned copy so only its rows reach the output.
  alignas(32) float w[kPanelRows];
  _mm256_store_ps(w, lo);
  _mm256_store_ps(w + 8, hi);
  std::copy(w, w + rows, out);
}

// 16 rows by N <= 6 columns. The accumulators are named, not an array, so that they stay in
// registers: 12 of them, two weight vectors and one broadcast fill the 16.
template <int N>
void tile(const Product& p, const float* panel, const char* const* columns, float* c, int64_t rows) {
  static_assert(N >= 1 && N <= kTileColumns);
  __m256 l0 = _mm256_setzero_ps(), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0;
  __m256 h0 = l0, h1 = l0, h2 = l0, h3 = l0, h4 = l0, h5 = l0;
  const float* a = panel;
  auto at = [&](int j, int64_t s) {
    // Columns past N reuse column 0 so every pointer is valid; the steps that would read them are
    // compiled out.
    return reinterpret_cast<const float*>(columns[j < N ? j : 0] + p.segmentOffsets[s]);
  };
  for (int64_t s = 0; s < p.segments; ++s) {
    const float *b0 = at(0, s), *b1 = at(1, s), *b2 = at(2, s), *b3 = at(3, s), *b4 = at(4, s), *b5 = at(5, s);
    // The panel is read straight through: step k of segment s matches panel row s * segmentLength
    // + k, the order widenPanel wrote.
    for (int64_t k = 0; k < p.segmentLength; ++k, a += kPanelRows) {
      const __m256 a0 = _mm256_load_ps(a), a1 = _mm256_load_ps(a + 8);
#define PARLWISE_HALF_STEP(j)                          \
  if constexpr (N > j) {                               \
    const __m256 x = _mm256_broadcast_ss(b##j + k);    \
    l##j = _mm256_fmadd_ps(a0, x, l##j);               \
    h##j = _mm256_fmadd_ps(a1, x, h##j);               \
  }
      PARLWISE_HALF_STEP(0)
      PARLWISE_HALF_STEP(1)
      PARLWISE_HALF_STEP(2)
      PARLWISE_HALF_STEP(3)
      PARLWISE_HALF_STEP(4)
      PARLWISE_HALF_STEP(5)
#undef PARLWISE_HALF_STEP
    }
  }
  store(l0, h0, c, rows);
  if constexpr (N > 1) store(l1, h1, c + p.ldc, rows);
  if constexpr (N > 2) store(l2, h2, c + 2 * p.ldc, rows);
  if constexpr (N > 3) store(l3, h3, c + 3 * p.ldc, rows);
  if constexpr (N > 4) store(l4, h4, c + 4 * p.ldc, rows);
  if constexpr (N > 5) store(l5, h5, c + 5 * p.ldc, rows);
}

}  // namespace

void multiply(const Product& p, int64_t rowBegin, int64_t rowEnd, int64_t firstColumn, int64_t count) {
  thread_local std::vector<float> storage;
  const int64_t k = p.segments * p.segmentLength;
  storage.resize(size_t(k * kPanelRows + 8));
  // The 8 spare floats let the start round up to a 32-byte boundary, as the aligned panel loads
  // need, and still leave room for k * 16 floats.
  float* panel = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.data()) + 31) & ~uintptr_t(31));
  for (int64_t row = rowBegin; row < rowEnd; row += kPanelRows) {
    const int64_t rows = std::min(kPanelRows, rowEnd - row);
    widenPanel(p, row, rows, panel);
    for (int64_t j = 0; j < count; j += kTileColumns) {
      float* c = p.c + (firstColumn + j) * p.ldc + row;
      const char* const* columns = p.columns + j;
      // Example: 14 columns run as tiles of 6, 6 and 2.
      switch (std::min(kTileColumns, count - j)) {
        case 6: tile<6>(p, panel, columns, c, rows); break;
        case 5: tile<5>(p, panel, columns, c, rows); break;
        case 4: tile<4>(p, panel, columns, c, rows); break;
        case 3: tile<3>(p, panel, columns, c, rows); break;
        case 2: tile<2>(p, panel, columns, c, rows); break;
        default: tile<1>(p, panel, columns, c, rows); break;
      }
    }
  }
}

}  // namespace parlwise::ml::half
