#pragma once
// e^x over the 16 lanes of an AVX-512 register, for the softmax of the attention kernels and
// the sigmoid of the int8 product's SwiGLU. Call it only from AVX-512 code behind a CPU check;
// it is inlined there.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace parlwise::ml {

// e^x for x <= 0 within 2e-7 relative (a softmax's arguments once its largest is taken off):
// 2^n e^r with |r| <= ln 2 / 2 and a degree-6 polynomial; below -87 (-inf too) e^-87, which
// next to the largest term's 1 is nothing.
__attribute__((target("avx512f,fma"), always_inline)) inline __m512 exp16(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
  __m512 p = _mm512_set1_ps(1.f / 720);
  for (float c : {1.f / 120, 1.f / 24, 1.f / 6, 0.5f, 1.f, 1.f}) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c));
  return _mm512_scalef_ps(p, n);
}

}  // namespace parlwise::ml
#endif
