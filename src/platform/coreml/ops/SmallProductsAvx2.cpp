// The AVX2 forms of SmallProducts.h, built for that instruction set alone and called only
// where the CPU reports it.
#include "platform/coreml/ops/CpuFeatures.h"
#include "platform/coreml/ops/SmallProducts.h"

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC target("avx2,fma")
#include <immintrin.h>
#endif

namespace parlwise::coreml::ops::avx2 {

bool available() { return cpuHasAvx2Fma(); }

#if defined(__x86_64__) && defined(__GNUC__)
#ifdef __clang__
// clang does not take "#pragma GCC target".
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#endif

namespace {

float horizontalSum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// Lanes of the last partial vector of a row: k + lane < len.
__m256i tailMask(int64_t remaining) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(remaining)), lanes);
}

// Rows `R` of a against columns `C` of b, R * C running sums: each vector of a row is loaded
// once for all columns, each of a column once for all rows.
template <int R, int C, bool Tail>
inline void step(const float* a, int64_t lda, const float* b, int64_t ldb, int64_t k, __m256i mask, __m256 (&acc)[R][C]) {
  __m256 av[R];
  for (int r = 0; r < R; ++r) av[r] = Tail ? _mm256_maskload_ps(a + r * lda + k, mask) : _mm256_loadu_ps(a + r * lda + k);
  for (int j = 0; j < C; ++j) {
    const __m256 bv = Tail ? _mm256_maskload_ps(b + j * ldb + k, mask) : _mm256_loadu_ps(b + j * ldb + k);
    for (int r = 0; r < R; ++r) acc[r][j] = _mm256_fmadd_ps(av[r], bv, acc[r][j]);
  }
}

template <int R, int C>
void block(const float* a, int64_t lda, const float* b, int64_t ldb, int64_t len, float* out, int64_t outStride) {
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < C; ++j) acc[r][j] = _mm256_setzero_ps();
  const __m256i all = _mm256_set1_epi32(-1);
  int64_t k = 0;
  for (; k + 8 <= len; k += 8) step<R, C, false>(a, lda, b, ldb, k, all, acc);
  if (k < len) step<R, C, true>(a, lda, b, ldb, k, tailMask(len - k), acc);
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < C; ++j) out[r * outStride + j] = horizontalSum(acc[r][j]);
}

// Rows [r, last) against C columns, R rows at a time, the rest one by one.
template <int R, int C>
void rowsOf(const float* a, int64_t lda, int64_t r, int64_t last, const float* b, int64_t ldb, int64_t len, float* out,
            int64_t outStride) {
  for (; r + R <= last; r += R) block<R, C>(a + r * lda, lda, b, ldb, len, out + r * outStride, outStride);
  for (; r < last; ++r) block<1, C>(a + r * lda, lda, b, ldb, len, out + r * outStride, outStride);
}

// e^x for x in [-87.3, 88.7] (beyond, the bounds' values): x = n ln 2 + r with |r| <= ln 2 / 2,
// a degree-5 polynomial for e^r, and 2^n put into the exponent.
__m256 expOf(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.33654f)), _mm256_set1_ps(88.72283f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n in two halves, so n = 128 (x near the upper bound) stays finite.
  const __m256i e = _mm256_cvtps_epi32(n);
  const __m256i half = _mm256_srai_epi32(e, 1);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(e, half), _mm256_set1_epi32(127)), 23));
  return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
}

__m256 sigmoidOf(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, expOf(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// A rational minimax form, x P(x^2) / Q(x^2), on |x| <= 7.9 (where tanh rounds to +-1) and x
// itself below 4e-4.
__m256 tanhOf(__m256 x) {
  const __m256 bound = _mm256_set1_ps(7.90531110763549805f);
  const __m256 xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_sub_ps(_mm256_setzero_ps(), bound)), bound);
  const __m256 x2 = _mm256_mul_ps(xc, xc);
  __m256 p = _mm256_set1_ps(-2.76076847742355e-16f);
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(2.00018790482477e-13f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-8.60467152213735e-11f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(5.12229709037114e-08f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(1.48572235717979e-05f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(6.37261928875436e-04f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(4.89352455891786e-03f));
  p = _mm256_mul_ps(p, xc);
  __m256 q = _mm256_set1_ps(1.19825839466702e-06f);
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(1.18534705686654e-04f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(2.26843463243900e-03f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(4.89352518554385e-03f));
  const __m256 tiny = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(0.0004f), _CMP_LT_OQ);
  return _mm256_blendv_ps(_mm256_div_ps(p, q), x, tiny);
}

template <__m256 (*F)(__m256)>
void mapInPlace(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, F(_mm256_loadu_ps(x + i)));
  if (i < n) {
    const __m256i mask = tailMask(n - i);
    _mm256_maskstore_ps(x + i, mask, F(_mm256_maskload_ps(x + i, mask)));
  }
}

}  // namespace

void smallProduct(const float* a, int64_t lda, int64_t firstRow, int64_t lastRow, const float* b, int64_t ldb,
                  int64_t columns, int64_t len, float* out, int64_t outStride) {
  // Twelve running sums (eight for one column), enough to hide the latency of the FMAs and
  // few loads for each.
  if (columns == 1) return rowsOf<8, 1>(a, lda, firstRow, lastRow, b, ldb, len, out, outStride);
  if (columns == 2) return rowsOf<6, 2>(a, lda, firstRow, lastRow, b, ldb, len, out, outStride);
  if (columns == 3) return rowsOf<4, 3>(a, lda, firstRow, lastRow, b, ldb, len, out, outStride);
  int64_t j = 0;
  for (; j + 4 <= columns; j += 4) rowsOf<3, 4>(a, lda, firstRow, lastRow, b + j * ldb, ldb, len, out + j, outStride);
  if (j < columns) smallProduct(a, lda, firstRow, lastRow, b + j * ldb, ldb, columns - j, len, out + j, outStride);
}

void sigmoidInPlace(float* x, int64_t n) { mapInPlace<sigmoidOf>(x, n); }
void tanhInPlace(float* x, int64_t n) { mapInPlace<tanhOf>(x, n); }

#ifdef __clang__
#pragma clang attribute pop
#endif
#else
// Other CPUs: available() is false, so these are never called.
void smallProduct(const float*, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, int64_t, float*, int64_t) {}
void sigmoidInPlace(float*, int64_t) {}
void tanhInPlace(float*, int64_t) {}
#endif

}  // namespace parlwise::coreml::ops::avx2
