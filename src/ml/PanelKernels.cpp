#include "ml/PanelKernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/SimdLanes.h"

#pragma GCC target("avx2,fma,f16c")
// GCC 12 flags the undefined-vector idiom inside its own AVX-512 intrinsics headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define PARLWISE_PANEL_KERNELS 1
#endif

namespace parlwise::ml::panel {

#ifdef PARLWISE_PANEL_KERNELS
#ifdef __clang__
// clang does not take "#pragma GCC target".
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#endif

namespace {

// The 4-bit code of element e of a Q4_1 or Q5_1 block's nibbles: elements 0-15 in the low
// halves of the 16 bytes, 16-31 in the high halves.
int nibble(const uint8_t* qs, int64_t e) { return e < 16 ? qs[e] & 0x0F : qs[e - 16] >> 4; }

float halfAt(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// Eight codes of a block's nibbles from element e (a multiple of 8) as 32-bit lanes.
__m256i nibbles8(const uint8_t* qs, int64_t e) {
  const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs + e % 16)));
  return e < 16 ? _mm256_and_si256(bytes, _mm256_set1_epi32(0x0F)) : _mm256_srli_epi32(bytes, 4);
}

// Weight j of a row as F32.
float widen(RowType type, const uint8_t* row, int64_t j) {
  uint16_t h;
  switch (type) {
    case RowType::q4_1: {
      const uint8_t* block = row + (j / 32) * 20;
      return float(nibble(block + 4, j % 32)) * halfAt(block) + halfAt(block + 2);
    }
    case RowType::q5_1: {
      const uint8_t* block = row + (j / 32) * 24;
      uint32_t high;
      std::memcpy(&high, block + 4, 4);
      const int code = nibble(block + 8, j % 32) | int((high >> (j % 32)) & 1) << 4;
      return float(code) * halfAt(block) + halfAt(block + 2);
    }
    case RowType::f16: std::memcpy(&h, row + 2 * j, 2); return _cvtsh_ss(h);
    case RowType::bf16: {
      std::memcpy(&h, row + 2 * j, 2);
      const uint32_t bits = uint32_t(h) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case RowType::q8_0: {
      const uint8_t* block = row + (j / 32) * 34;
      std::memcpy(&h, block, 2);
      return _cvtsh_ss(h) * float(int8_t(block[2 + j % 32]));
    }
  }
  return 0.f;
}

// Weights [j, j + 8) of a row as F32 (j a multiple of 8).
__m256 widen8(RowType type, const uint8_t* row, int64_t j) {
  switch (type) {
    case RowType::q4_1: {
      const uint8_t* block = row + (j / 32) * 20;
      const __m256 codes = _mm256_cvtepi32_ps(nibbles8(block + 4, j % 32));
      return _mm256_fmadd_ps(codes, _mm256_set1_ps(halfAt(block)), _mm256_set1_ps(halfAt(block + 2)));
    }
    case RowType::q5_1: {
      const uint8_t* block = row + (j / 32) * 24;
      uint32_t high;
      std::memcpy(&high, block + 4, 4);
      const __m256i bits = _mm256_srlv_epi32(_mm256_set1_epi32(int(high >> (j % 32))), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      const __m256i fifth = _mm256_slli_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(1)), 4);
      const __m256 codes = _mm256_cvtepi32_ps(_mm256_or_si256(nibbles8(block + 8, j % 32), fifth));
      return _mm256_fmadd_ps(codes, _mm256_set1_ps(halfAt(block)), _mm256_set1_ps(halfAt(block + 2)));
    }
    case RowType::f16: return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * j)));
    case RowType::bf16: {
      const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * j)));
      return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
    }
    case RowType::q8_0: {
      const uint8_t* block = row + (j / 32) * 34;
      uint16_t h;
      std::memcpy(&h, block, 2);
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + j % 32));
      return _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(h)), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)));
    }
  }
  return _mm256_setzero_ps();
}

// r[i] holds 8 weights of row i; afterwards r[t] holds weight t of the 8 rows.
void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Rows [row, row + rows) of A as F32, k-major `width` rows wide: panel[k * width + i]; missing
// rows are zero.
void widenPanel(const Product& p, int64_t row, int64_t rows, float* panel, int64_t width = kPanelRows) {
  const int64_t k = p.segments * p.segmentLength;
  for (int64_t half = 0; half < width; half += 8) {
    const uint8_t* src[8];
    for (int64_t i = 0; i < 8; ++i) src[i] = half + i < rows ? p.a + (row + half + i) * p.rowBytes : nullptr;
    int64_t j = 0;
    for (; j + 8 <= k; j += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = src[i] ? widen8(p.type, src[i], j) : _mm256_setzero_ps();
      transpose8(r);
      for (int t = 0; t < 8; ++t) _mm256_store_ps(panel + (j + t) * width + half, r[t]);
    }
    for (; j < k; ++j)
      for (int64_t i = 0; i < 8; ++i) panel[j * width + half + i] = src[i] ? widen(p.type, src[i], j) : 0.f;
  }
}

// erf within 4e-7 of the true value: a rational fit over [-4, 4], beyond which F32 erf is +-1.
// Over either vector width; inlined into kernels of that width.
template <class L>
typename L::V erfOf(typename L::V v) {
  const typename L::V x = L::max(L::min(v, L::all(4.f)), L::all(-4.f));
  const typename L::V x2 = L::mul(x, x);
  typename L::V p = L::all(-2.72614225801306e-10f);
  for (float a : {2.77068142495902e-08f, -2.10102402082508e-06f, -5.69250639462346e-05f, -7.34990630326855e-04f,
                  -2.95459980854025e-03f, -1.60960333262415e-02f})
    p = L::fma(p, x2, L::all(a));
  typename L::V q = L::all(-1.45660718464996e-05f);
  for (float b : {-2.13374055278905e-04f, -1.68282697438203e-03f, -7.37332916720468e-03f, -1.42647390514189e-02f})
    q = L::fma(q, x2, L::all(b));
  return L::div(L::mul(p, x), q);
}

template <class L>
typename L::V geluOf(typename L::V x) {
  const typename L::V e = erfOf<L>(L::mul(x, L::all(0.70710678118654752f)));
  return L::mul(L::mul(L::all(0.5f), x), L::add(L::all(1.f), e));
}

__m256 gelu8(__m256 x) { return geluOf<simd::Avx2>(x); }

// The bias and activation, then the store of `rows` results of one column. Inlined: a call
// would spill the tile's twelve accumulators around each column's store.
__attribute__((always_inline)) inline void store(const Product& p, __m256 lo, __m256 hi, const __m256* bias, float* out, int64_t rows) {
  if (p.bias) {
    lo = _mm256_add_ps(lo, bias[0]);
    hi = _mm256_add_ps(hi, bias[1]);
  }
  if (p.gelu) {
    lo = gelu8(lo);
    hi = gelu8(hi);
  }
  if (rows == kPanelRows) {
    _mm256_storeu_ps(out, lo);
    _mm256_storeu_ps(out + 8, hi);
    return;
  }
  alignas(32) float w[kPanelRows];
  _mm256_store_ps(w, lo);
  _mm256_store_ps(w + 8, hi);
  std::copy(w, w + rows, out);
}

// The panel's biases as the two halves `store` adds, zeros without a bias.
void loadBias(const Product& p, int64_t row, int64_t rows, __m256 bias[2]) {
  alignas(32) float b[kPanelRows] = {};
  if (p.bias) std::copy(p.bias + row, p.bias + row + rows, b);
  bias[0] = _mm256_load_ps(b);
  bias[1] = _mm256_load_ps(b + 8);
}

// 16 rows by N <= 6 columns. The accumulators are named, not an array, so that they stay in
// registers: 12 of them, two weight vectors and one broadcast fill the 16.
template <int N>
void tile(const Product& p, const float* panel, const char* const* columns, float* const* results, int64_t row,
          int64_t rows) {
  static_assert(N >= 1 && N <= kTileColumns);
  __m256 l0 = _mm256_setzero_ps(), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0;
  __m256 h0 = l0, h1 = l0, h2 = l0, h3 = l0, h4 = l0, h5 = l0;
  const float* a = panel;
  auto at = [&](int j, int64_t s) {
    return reinterpret_cast<const float*>(columns[j < N ? j : 0] + p.segmentOffsets[s]);
  };
  for (int64_t s = 0; s < p.segments; ++s) {
    const float *b0 = at(0, s), *b1 = at(1, s), *b2 = at(2, s), *b3 = at(3, s), *b4 = at(4, s), *b5 = at(5, s);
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
  __m256 bias[2];
  loadBias(p, row, rows, bias);
  store(p, l0, h0, bias, results[0] + row, rows);
  if constexpr (N > 1) store(p, l1, h1, bias, results[1] + row, rows);
  if constexpr (N > 2) store(p, l2, h2, bias, results[2] + row, rows);
  if constexpr (N > 3) store(p, l3, h3, bias, results[3] + row, rows);
  if constexpr (N > 4) store(p, l4, h4, bias, results[4] + row, rows);
  if constexpr (N > 5) store(p, l5, h5, bias, results[5] + row, rows);
}

#define PARLWISE_WIDE_TILE __attribute__((target("avx512f,avx2,fma,f16c")))
constexpr int64_t kWideTileColumns = 12;

PARLWISE_WIDE_TILE __mmask16 firstLanes(int64_t rows) { return rows >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << rows) - 1); }

// The bias and activation, then the store of the first `rows` (<= 16) results of one column.
__attribute__((always_inline)) PARLWISE_WIDE_TILE inline void store16(const Product& p, __m512 v, __m512 bias, float* out,
                                                                     int64_t rows) {
  if (rows <= 0) return;
  if (p.bias) v = _mm512_add_ps(v, bias);
  if (p.gelu) v = geluOf<simd::Avx512>(v);
  _mm512_mask_storeu_ps(out, firstLanes(rows), v);
}

// H sixteen-row halves (one AVX-512 register each) by N <= 12 columns, over a panel H * 16
// rows wide. Two halves by twelve columns keep 24 accumulators: per step two weight loads and
// twelve broadcasts feed 24 products, so the loads stay below the multiply rate.
template <int H, int N>
PARLWISE_WIDE_TILE __attribute__((flatten)) void wideTile(const Product& p, const float* panel, const char* const* columns, float* const* results,
                                 int64_t row, int64_t rows) {
  static_assert((H == 1 || H == 2) && N >= 1 && N <= kWideTileColumns);
  __m512 lo[N], hi[N];
#pragma GCC unroll 12
  for (int j = 0; j < N; ++j) lo[j] = hi[j] = _mm512_setzero_ps();
  const float* a = panel;
  for (int64_t s = 0; s < p.segments; ++s) {
    const float* b[N];
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) b[j] = reinterpret_cast<const float*>(columns[j] + p.segmentOffsets[s]);
    for (int64_t k = 0; k < p.segmentLength; ++k, a += H * kPanelRows) {
      const __m512 w0 = _mm512_load_ps(a);
      const __m512 w1 = H == 2 ? _mm512_load_ps(a + kPanelRows) : w0;
#pragma GCC unroll 12
      for (int j = 0; j < N; ++j) {
        const __m512 x = _mm512_set1_ps(b[j][k]);
        lo[j] = _mm512_fmadd_ps(w0, x, lo[j]);
        if constexpr (H == 2) hi[j] = _mm512_fmadd_ps(w1, x, hi[j]);
      }
    }
  }
  const __m512 bias0 = p.bias ? _mm512_maskz_loadu_ps(firstLanes(rows), p.bias + row) : _mm512_setzero_ps();
  const __m512 bias1 = p.bias && rows > 16 ? _mm512_maskz_loadu_ps(firstLanes(rows - 16), p.bias + row + 16) : bias0;
#pragma GCC unroll 12
  for (int j = 0; j < N; ++j) {
    store16(p, lo[j], bias0, results[j] + row, rows);
    if constexpr (H == 2) store16(p, hi[j], bias1, results[j] + row + 16, rows - 16);
  }
}

// r[i] holds 16 weights of row i; afterwards r[t] holds weight t of the 16 rows.
PARLWISE_WIDE_TILE void transpose16(__m512 r[16]) {
  __m512 t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // u[4q + c]: weights c, c + 4, c + 8, c + 12 of rows 4q..4q+3, one per 128-bit block.
  for (int q = 0; q < 4; ++q) {
    u[4 * q] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
    u[4 * q + 1] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
    u[4 * q + 2] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
    u[4 * q + 3] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88), v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
    const __m512 v2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88), v3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    r[c] = _mm512_shuffle_f32x4(v0, v2, 0x88);
    r[c + 8] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
    r[c + 4] = _mm512_shuffle_f32x4(v1, v3, 0x88);
    r[c + 12] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
  }
}

// Weights [j, j + 16) of an F16 or BF16 row as F32.
PARLWISE_WIDE_TILE __m512 widen16(RowType type, const uint8_t* row, int64_t j) {
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * j));
  if (type == RowType::f16) return _mm512_cvtph_ps(h);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// Bytes ahead of each row the widening prefetches: far enough to cover a memory read.
constexpr int64_t kWidenAhead = 512;

// widenPanel for F16 and BF16 rows in whole AVX-512 registers: 16 by 16 blocks, converted and
// transposed in registers. The panel is widened once per job and so is a fixed share of the work.
PARLWISE_WIDE_TILE void widenPanel16(const Product& p, int64_t row, int64_t rows, float* panel, int64_t width) {
  const int64_t k = p.segments * p.segmentLength, whole = k / 16 * 16;
  for (int64_t half = 0; half < width; half += 16) {
    const uint8_t* src[16];
    for (int64_t i = 0; i < 16; ++i) src[i] = half + i < rows ? p.a + (row + half + i) * p.rowBytes : nullptr;
    for (int64_t j = 0; j < whole; j += 16) {
      // Sixteen rows are too many streams for the hardware prefetcher: without this the
      // widening waits on memory for a third as long as the tiles compute.
      if (j % 32 == 0)
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
          if (src[i]) _mm_prefetch(reinterpret_cast<const char*>(src[i] + 2 * j + kWidenAhead), _MM_HINT_T0);
      __m512 r[16];
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) r[i] = src[i] ? widen16(p.type, src[i], j) : _mm512_setzero_ps();
      transpose16(r);
#pragma GCC unroll 16
      for (int t = 0; t < 16; ++t) _mm512_store_ps(panel + (j + t) * width + half, r[t]);
    }
    for (int64_t j = whole; j < k; ++j)
      for (int64_t i = 0; i < 16; ++i) panel[j * width + half + i] = src[i] ? widen(p.type, src[i], j) : 0.f;
  }
}

template <int H>
PARLWISE_WIDE_TILE void wideTiles(const Product& p, const float* panel, const char* const* columns, float* const* results,
                                  int64_t row, int64_t rows, int64_t n) {
  using Fn = void (*)(const Product&, const float*, const char* const*, float* const*, int64_t, int64_t);
  static constexpr Fn kTiles[kWideTileColumns] = {wideTile<H, 1>, wideTile<H, 2>,  wideTile<H, 3>,  wideTile<H, 4>,
                                                  wideTile<H, 5>, wideTile<H, 6>,  wideTile<H, 7>,  wideTile<H, 8>,
                                                  wideTile<H, 9>, wideTile<H, 10>, wideTile<H, 11>, wideTile<H, 12>};
  kTiles[n - 1](p, panel, columns, results, row, rows);
}

}  // namespace

Tiles widestTiles() {
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide ? Tiles::avx512 : Tiles::avx2;
}

int64_t jobRows(Tiles tiles) { return tiles == Tiles::avx512 ? 2 * kPanelRows : kPanelRows; }

void multiply(const Product& p, int64_t rowBegin, int64_t rowEnd, int64_t count, Tiles tiles) {
  // Kept between calls and never cleared: a vector's resize would zero the part it regrows,
  // each time a deeper product follows a shallower one.
  thread_local std::unique_ptr<float[]> storage;
  thread_local size_t capacity = 0;
  const int64_t k = p.segments * p.segmentLength, step = jobRows(tiles);
  if (const size_t need = size_t(k * step + 16); need > capacity) {
    storage.reset(new float[need]);
    capacity = need;
  }
  float* panel = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.get()) + 63) & ~uintptr_t(63));
  for (int64_t row = rowBegin; row < rowEnd; row += step) {
    const int64_t rows = std::min(step, rowEnd - row);
    if (tiles == Tiles::avx512) {
      const bool two = rows > kPanelRows;
      const int64_t width = two ? 2 * kPanelRows : kPanelRows;
      if (p.type == RowType::f16 || p.type == RowType::bf16) widenPanel16(p, row, rows, panel, width);
      else widenPanel(p, row, rows, panel, width);
      for (int64_t j = 0; j < count; j += kWideTileColumns) {
        const int64_t n = std::min(kWideTileColumns, count - j);
        if (two) wideTiles<2>(p, panel, p.columns + j, p.results + j, row, rows, n);
        else wideTiles<1>(p, panel, p.columns + j, p.results + j, row, rows, n);
      }
      continue;
    }
    widenPanel(p, row, rows, panel);
    for (int64_t j = 0; j < count; j += kTileColumns) {
      const char* const* columns = p.columns + j;
      float* const* results = p.results + j;
      switch (std::min(kTileColumns, count - j)) {
        case 6: tile<6>(p, panel, columns, results, row, rows); break;
        case 5: tile<5>(p, panel, columns, results, row, rows); break;
        case 4: tile<4>(p, panel, columns, results, row, rows); break;
        case 3: tile<3>(p, panel, columns, results, row, rows); break;
        case 2: tile<2>(p, panel, columns, results, row, rows); break;
        default: tile<1>(p, panel, columns, results, row, rows); break;
      }
    }
  }
}

void geluErf(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, gelu8(_mm256_loadu_ps(x + i)));
  if (i < n) {
    alignas(32) float tail[8] = {};
    std::copy(x + i, x + n, tail);
    _mm256_store_ps(tail, gelu8(_mm256_load_ps(tail)));
    std::copy(tail, tail + (n - i), y + i);
  }
}

#ifdef __clang__
#pragma clang attribute pop
#endif
#else
// Other CPUs: kernelsSupported() is false, so this is never called.
Tiles widestTiles() { return Tiles::avx2; }
int64_t jobRows(Tiles) { return kPanelRows; }
void multiply(const Product&, int64_t, int64_t, int64_t, Tiles) {}
void geluErf(const float*, float*, int64_t) {}
#endif

}  // namespace parlwise::ml::panel
