#include "ml/Int8Kernels.h"

// The AVX-512 VNNI set: everything below is compiled for it and only ever called after the CPU check.
// Nothing here may be a template or inline function of a shared header: the linker could keep
// this file's copy for everyone.
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
// GCC 12 flags the undefined-vector idiom inside its own AVX-512 intrinsics headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,f16c,fma")
#include <immintrin.h>
#ifdef __clang__
// clang does not take "#pragma GCC target".
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,f16c,fma"))), apply_to = function)
#endif

namespace parlwise::ml::int8::vnni {

namespace {

// Ahead of a weight stream by this many bytes: the decode product reads each weight once.
constexpr size_t kPrefetchAhead = 4 * kBlockBytes;

inline int32_t load32(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// A tile of R groups (16 R rows) by T tokens over the whole input: the weight registers of a
// quad serve T tokens, the broadcast activation R groups.
template <int R, int T>
void tile(const uint8_t* const* w, const uint8_t* a, size_t aStride, int64_t k, float* y, size_t yStride,
          const __mmask16* masks) {
  const int64_t blocks = k / kBlock;
  __m512 sum[R][T];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) sum[r][t] = _mm512_setzero_ps();

  const size_t scales = size_t(k), corrections = size_t(k) + size_t(blocks) * 4;
  for (int64_t b = 0; b < blocks; ++b) {
    const size_t off = size_t(b) * kBlockBytes;
    __m512i acc[R][T];
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
      const __m512i correction = _mm512_set1_epi32(load32(a + size_t(t) * aStride + corrections + size_t(b) * 4));
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][t] = correction;
    }
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      __m512i wv[R];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const uint8_t* src = w[r] + off + size_t(q) * 64;
        if constexpr (T == 1) _mm_prefetch(reinterpret_cast<const char*>(src + kPrefetchAhead), _MM_HINT_T0);
        wv[r] = _mm512_loadu_si512(src);
      }
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) {
        const __m512i av = _mm512_set1_epi32(load32(a + size_t(t) * aStride + size_t(b) * kBlock + size_t(q) * 4));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[r][t] = _mm512_dpbusd_epi32(acc[r][t], wv[r], av);
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 dw = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[r] + off + kScalesOffset)));
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) {
        float da;
        __builtin_memcpy(&da, a + size_t(t) * aStride + scales + size_t(b) * 4, 4);
        sum[r][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][t]), _mm512_mul_ps(dw, _mm512_set1_ps(da)), sum[r][t]);
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) _mm512_mask_storeu_ps(y + size_t(t) * yStride + size_t(r) * kGroupRows, masks[r], sum[r][t]);
}

using TileFn = void (*)(const uint8_t* const*, const uint8_t*, size_t, int64_t, float*, size_t, const __mmask16*);

// [R - 1][T - 1]
constexpr int kMaxR = 4, kMaxT = 4;
const TileFn kTiles[kMaxR][kMaxT] = {
    {tile<1, 1>, tile<1, 2>, tile<1, 3>, tile<1, 4>},
    {tile<2, 1>, tile<2, 2>, tile<2, 3>, tile<2, 4>},
    {tile<3, 1>, nullptr, nullptr, nullptr},
    {tile<4, 1>, nullptr, nullptr, nullptr},
};

inline int64_t lesser(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

void quantizeActivations(const float* x, size_t xStride, int64_t tokens, int64_t k, uint8_t* out) {
  const int64_t blocks = k / kBlock;
  const size_t rowBytes = activationRowBytes(k);
  const __m512 signless = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  for (int64_t t = 0; t < tokens; ++t) {
    const float* row = x + size_t(t) * xStride;
    uint8_t* q = out + size_t(t) * rowBytes;
    for (int64_t b = 0; b < blocks; ++b) {
      const __m512 v0 = _mm512_loadu_ps(row + b * kBlock), v1 = _mm512_loadu_ps(row + b * kBlock + 16);
      const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_and_ps(v0, signless), _mm512_and_ps(v1, signless)));
      const float d = amax / 127.f;
      const __m512 inverse = _mm512_set1_ps(amax > 0.f ? 127.f / amax : 0.f);
      const __m512i i0 = _mm512_cvtps_epi32(_mm512_mul_ps(v0, inverse));
      const __m512i i1 = _mm512_cvtps_epi32(_mm512_mul_ps(v1, inverse));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kBlock), _mm512_cvtepi32_epi8(i0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kBlock + 16), _mm512_cvtepi32_epi8(i1));
      const int32_t correction = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(i0, i1));
      __builtin_memcpy(q + k + b * 4, &d, 4);
      __builtin_memcpy(q + k + blocks * 4 + b * 4, &correction, 4);
    }
  }
}

void multiply(const Product& p, int64_t groupBegin, int64_t groupEnd) {
  const size_t stride = groupBytes(p.k);
  const size_t aStride = activationRowBytes(p.k);
  const int64_t maxR = p.tokens == 1 ? kMaxR : 2;
  for (int64_t g = groupBegin; g < groupEnd; g += maxR) {
    const int64_t r = lesser(maxR, groupEnd - g);
    const uint8_t* w[kMaxR];
    __mmask16 masks[kMaxR];
    for (int64_t i = 0; i < r; ++i) {
      w[i] = p.weights + size_t(g + i) * stride;
      const int64_t valid = lesser(kGroupRows, p.rows - (g + i) * kGroupRows);
      masks[i] = __mmask16(valid >= kGroupRows ? 0xffff : (1u << valid) - 1);
    }
    for (int64_t t = 0; t < p.tokens; t += kMaxT) {
      const int64_t n = lesser(kMaxT, p.tokens - t);
      kTiles[r - 1][n - 1](w, p.activations + size_t(t) * aStride, aStride, p.k, p.y + size_t(t) * p.yStride + size_t(g) * kGroupRows,
                           p.yStride, masks);
    }
  }
}

}  // namespace parlwise::ml::int8::vnni

#ifdef __clang__
#pragma clang attribute pop
#endif
#pragma GCC diagnostic pop
#pragma GCC pop_options

#else
namespace parlwise::ml::int8::vnni {
// Other CPUs: vnniKernels() is null, so these are never called.
void quantizeActivations(const float*, size_t, int64_t, int64_t, uint8_t*) {}
void multiply(const Product&, int64_t, int64_t) {}
}  // namespace parlwise::ml::int8::vnni
#endif
