#include "ml/Int8Kernels.h"

// The AVX2 set: everything below is compiled for AVX2 + FMA + F16C and only ever called after
// the CPU check. Nothing here may be a template or inline function of a shared header: the
// linker could keep this file's copy for everyone.
//
// AVX2 has no byte dot product that sums into 32 bits; vpmaddubsw multiplies unsigned by signed
// bytes into saturating 16-bit pair sums. So each weight half-quad (8 rows x 4 inputs) is
// flipped back to signed, its magnitude goes in as the unsigned side and its sign moves onto the
// activation: |w| <= 128 and |a| <= 127 keep every pair sum below 2^15.
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#include <immintrin.h>
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#endif

namespace parlwise::ml::int8::avx2 {

namespace {

constexpr int kHalfRows = kGroupRows / 2;
constexpr size_t kQuadBytes = 64;  // 4 inputs of 16 rows; a half is 32 of them

// Ahead of a weight stream by this many bytes: the decode product reads each weight once.
constexpr size_t kPrefetchAhead = 8 * kBlockBytes;

inline int32_t load32(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// Eight rows of one group: their values (within each 64-byte quad) and their F16 scales, both
// advancing by kBlockBytes per block; `out` is where row 0's result goes for token 0.
struct Half {
  const uint8_t* values;
  const uint8_t* scales;
  float* out;
  int valid;  // rows of the eight that exist
};

Half half(const Product& p, int64_t index) {
  const uint8_t* group = p.weights + size_t(index / 2) * groupBytes(p.k);
  const size_t h = size_t(index % 2);
  const int64_t left = p.rows - index * kHalfRows;
  return {group + h * (kQuadBytes / 2), group + kScalesOffset + h * kHalfRows * 2, p.y + index * kHalfRows,
          int(left < kHalfRows ? left : kHalfRows)};
}

inline void store(const Half& h, size_t offset, __m256 v) {
  if (h.valid == kHalfRows) {
    _mm256_storeu_ps(h.out + offset, v);
    return;
  }
  alignas(32) float lanes[kHalfRows];
  _mm256_store_ps(lanes, v);
  for (int i = 0; i < h.valid; ++i) h.out[offset + size_t(i)] = lanes[i];
}

// A tile of R halves (8 R rows) by T tokens over the whole input: a half-quad's signed weights
// and magnitudes serve T tokens.
template <int R, int T>
void tile(const Half* halves, const uint8_t* a, size_t aStride, int64_t k, size_t yStride) {
  const int64_t blocks = k / kBlock;
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 sum[R][T];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) sum[r][t] = _mm256_setzero_ps();

  const size_t scales = size_t(k);
  for (int64_t b = 0; b < blocks; ++b) {
    const size_t off = size_t(b) * kBlockBytes;
    __m256i acc[R][T];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_si256();
#pragma GCC unroll 1
    for (int q = 0; q < 8; ++q) {
      __m256i sw[R], mw[R];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const uint8_t* src = halves[r].values + off + size_t(q) * kQuadBytes;
        if constexpr (T == 1)
          if (r % 2 == 0) _mm_prefetch(reinterpret_cast<const char*>(src + kPrefetchAhead), _MM_HINT_T0);
        sw[r] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), flip);
        mw[r] = _mm256_abs_epi8(sw[r]);
      }
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) {
        const __m256i av = _mm256_set1_epi32(load32(a + size_t(t) * aStride + size_t(b) * kBlock + size_t(q) * 4));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          const __m256i pairs = _mm256_maddubs_epi16(mw[r], _mm256_sign_epi8(av, sw[r]));
          acc[r][t] = _mm256_add_epi32(acc[r][t], _mm256_madd_epi16(pairs, ones));
        }
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m256 dw = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves[r].scales + off)));
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) {
        float da;
        __builtin_memcpy(&da, a + size_t(t) * aStride + scales + size_t(b) * 4, 4);
        sum[r][t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][t]), _mm256_mul_ps(dw, _mm256_set1_ps(da)), sum[r][t]);
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) store(halves[r], size_t(t) * yStride, sum[r][t]);
}

using TileFn = void (*)(const Half*, const uint8_t*, size_t, int64_t, size_t);

// One token: four halves (two groups) at once keep two weight streams in flight per thread.
constexpr int kDecodeHalves = 4;
const TileFn kDecodeTiles[kDecodeHalves] = {tile<1, 1>, tile<2, 1>, tile<3, 1>, tile<4, 1>};
// Many tokens: one half by up to four tokens fills the sixteen registers.
constexpr int kMaxT = 4;
const TileFn kTokenTiles[kMaxT] = {tile<1, 1>, tile<1, 2>, tile<1, 3>, tile<1, 4>};

inline int64_t lesser(int64_t a, int64_t b) { return a < b ? a : b; }

inline float horizontalMax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

inline int32_t horizontalSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

}  // namespace

void quantizeActivations(const float* x, size_t xStride, int64_t tokens, int64_t k, uint8_t* out) {
  const int64_t blocks = k / kBlock;
  const size_t rowBytes = activationRowBytes(k);
  const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  // packs interleaves the two 128-bit lanes; this puts the 32 bytes back in input order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t t = 0; t < tokens; ++t) {
    const float* row = x + size_t(t) * xStride;
    uint8_t* q = out + size_t(t) * rowBytes;
    for (int64_t b = 0; b < blocks; ++b) {
      __m256 v[4];
      __m256 amax = _mm256_setzero_ps();
      for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_loadu_ps(row + b * kBlock + i * 8);
        amax = _mm256_max_ps(amax, _mm256_and_ps(v[i], signless));
      }
      const float m = horizontalMax(amax);
      const float d = m / 127.f;
      const __m256 inverse = _mm256_set1_ps(m > 0.f ? 127.f / m : 0.f);
      __m256i n[4];
      for (int i = 0; i < 4; ++i) n[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inverse));
      const __m256i words = _mm256_packs_epi32(n[0], n[1]), words2 = _mm256_packs_epi32(n[2], n[3]);
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(words, words2), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kBlock), bytes);
      const int32_t correction =
          -128 * horizontalSum(_mm256_add_epi32(_mm256_add_epi32(n[0], n[1]), _mm256_add_epi32(n[2], n[3])));
      __builtin_memcpy(q + k + b * 4, &d, 4);
      __builtin_memcpy(q + k + blocks * 4 + b * 4, &correction, 4);
    }
  }
}

void multiply(const Product& p, int64_t groupBegin, int64_t groupEnd) {
  const size_t aStride = activationRowBytes(p.k);
  const int64_t halvesOfRows = (p.rows + kHalfRows - 1) / kHalfRows;
  const int64_t first = 2 * groupBegin, last = lesser(2 * groupEnd, halvesOfRows);
  Half halves[kDecodeHalves];
  if (p.tokens == 1) {
    for (int64_t i = first; i < last; i += kDecodeHalves) {
      const int64_t r = lesser(kDecodeHalves, last - i);
      for (int64_t j = 0; j < r; ++j) halves[j] = half(p, i + j);
      kDecodeTiles[r - 1](halves, p.activations, aStride, p.k, p.yStride);
    }
    return;
  }
  // Both halves of a group over a chunk of tokens before the next chunk: the chunk's
  // activations stay in the first-level cache, the group in the second.
  for (int64_t g = first; g < last; g += 2) {
    const int64_t inGroup = lesser(2, last - g);
    for (int64_t t = 0; t < p.tokens; t += kMaxT) {
      const int64_t n = lesser(kMaxT, p.tokens - t);
      for (int64_t j = 0; j < inGroup; ++j) {
        Half h = half(p, g + j);
        h.out += size_t(t) * p.yStride;
        kTokenTiles[n - 1](&h, p.activations + size_t(t) * aStride, aStride, p.k, p.yStride);
      }
    }
  }
}

}  // namespace parlwise::ml::int8::avx2

#ifdef __clang__
#pragma clang attribute pop
#endif
#pragma GCC pop_options

#else
namespace parlwise::ml::int8::avx2 {
// Other CPUs: avx2Kernels() is null, so these are never called.
void quantizeActivations(const float*, size_t, int64_t, int64_t, uint8_t*) {}
void multiply(const Product&, int64_t, int64_t) {}
}  // namespace parlwise::ml::int8::avx2
#endif
