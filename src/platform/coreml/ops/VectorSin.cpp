#include "platform/coreml/ops/VectorSin.h"
#include "platform/coreml/ops/CpuFeatures.h"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace parlwise::coreml::ops {

namespace {

// The argument less the nearest multiple of pi/2 in three parts (exact for |x| up to 8192),
// then the minimax polynomials of sin or cos on [-pi/4, pi/4] by quadrant. Other arguments
// read as 0 here; the callers redo them with std::sin.
inline float sinNear(float in) {
  const float x = std::fabs(in) <= 8192.0f ? in : 0.0f;
  const float j = (x * 0.63661977236758134f + 12582912.0f) - 12582912.0f;  // nearest integer
  const int32_t quadrant = int32_t(j);
  const float r = ((x - j * 1.5703125f) - j * 4.837512969970703125e-4f) - j * 7.54978995489188216e-8f;
  const float r2 = r * r;
  const float sinR = r + r * r2 * (-1.6666654611e-1f + r2 * (8.3321608736e-3f + r2 * -1.9515295891e-4f));
  const float cosR = 1.0f - 0.5f * r2 + r2 * r2 * (4.166664568298827e-2f + r2 * (-1.388731625493765e-3f + r2 * 2.443315711809948e-5f));
  const float v = quadrant & 1 ? cosR : sinR;
  return quadrant & 2 ? -v : v;
}

}  // namespace

// Built for the wide vector units too (the rest of this code targets the baseline), chosen at
// load by the CPU.
#if defined(__x86_64__) && defined(__GNUC__)
#define PARLWISE_WIDE_VECTORS __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define PARLWISE_WIDE_VECTORS
#endif

PARLWISE_WIDE_VECTORS void sinRange(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = sinNear(in[i]);
  for (int64_t i = 0; i < n; ++i)
    if (!(std::fabs(in[i]) <= 8192.0f)) out[i] = std::sin(in[i]);
}

namespace {

// The elements whose argument is past the reduction's range, with std::sin.
void snakeFarArguments(const float* x, float alpha, float scale, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float ax = alpha * x[i];
    if (!(std::fabs(ax) <= 8192.0f)) {
      const float s = std::sin(ax), sq = s * s;
      out[i] = x[i] + sq * scale;
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// sinNear by eight lanes; the square drops the sign, so only the quadrant's parity counts.
__attribute__((target("avx2,fma"))) void snakeAvx2(const float* x, float alpha, float scale, float* out, int64_t n) {
  const __m256 a = _mm256_set1_ps(alpha), k = _mm256_set1_ps(scale), limit = _mm256_set1_ps(8192.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f), shifter = _mm256_set1_ps(12582912.0f), twoOverPi = _mm256_set1_ps(0.63661977236758134f);
  bool far = false;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i), ax = _mm256_mul_ps(a, v);
    const __m256 near = _mm256_cmp_ps(_mm256_andnot_ps(sign, ax), limit, _CMP_LE_OQ);
    far |= _mm256_movemask_ps(near) != 0xff;
    const __m256 t = _mm256_and_ps(ax, near);
    const __m256 j = _mm256_sub_ps(_mm256_fmadd_ps(t, twoOverPi, shifter), shifter);
    __m256 r = _mm256_fnmadd_ps(j, _mm256_set1_ps(1.5703125f), t);
    r = _mm256_fnmadd_ps(j, _mm256_set1_ps(4.837512969970703125e-4f), r);
    r = _mm256_fnmadd_ps(j, _mm256_set1_ps(7.54978995489188216e-8f), r);
    const __m256 r2 = _mm256_mul_ps(r, r);
    __m256 ps = _mm256_fmadd_ps(r2, _mm256_set1_ps(-1.9515295891e-4f), _mm256_set1_ps(8.3321608736e-3f));
    ps = _mm256_fmadd_ps(r2, ps, _mm256_set1_ps(-1.6666654611e-1f));
    const __m256 sinR = _mm256_fmadd_ps(_mm256_mul_ps(r, r2), ps, r);
    __m256 pc = _mm256_fmadd_ps(r2, _mm256_set1_ps(2.443315711809948e-5f), _mm256_set1_ps(-1.388731625493765e-3f));
    pc = _mm256_fmadd_ps(r2, pc, _mm256_set1_ps(4.166664568298827e-2f));
    const __m256 cosR = _mm256_fmadd_ps(_mm256_mul_ps(r2, r2), pc, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), r2, _mm256_set1_ps(1.0f)));
    const __m256i odd = _mm256_and_si256(_mm256_cvttps_epi32(j), _mm256_set1_epi32(1));
    const __m256 s = _mm256_blendv_ps(sinR, cosR, _mm256_castsi256_ps(_mm256_cmpeq_epi32(odd, _mm256_set1_epi32(1))));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(_mm256_mul_ps(s, s), k, v));
  }
  for (int64_t e = i; e < n; ++e) {
    const float s = sinNear(alpha * x[e]), sq = s * s;
    out[e] = x[e] + sq * scale;
  }
  if (far) snakeFarArguments(x, alpha, scale, out, i);
  snakeFarArguments(x + i, alpha, scale, out + i, n - i);
}
#endif

}  // namespace

void snakeRange(const float* x, float alpha, float scale, float* out, int64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpuHasAvx2Fma()) return snakeAvx2(x, alpha, scale, out, n);
#endif
  for (int64_t i = 0; i < n; ++i) {
    const float s = sinNear(alpha * x[i]), sq = s * s;
    out[i] = x[i] + sq * scale;
  }
  snakeFarArguments(x, alpha, scale, out, n);
}

}  // namespace parlwise::coreml::ops
