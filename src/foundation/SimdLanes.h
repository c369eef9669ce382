#pragma once
// The F32 vector lanes of one x86 instruction set, for a kernel written once over the vector
// width. Each operation carries its instruction set, so a kernel built on them runs only inlined
// into a function of that set (give it __attribute__((flatten))), never on a CPU without it.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstdint>

#define PARLWISE_SIMD_LANES(isa) __attribute__((target(isa))) static inline

namespace parlwise::simd {

struct Avx2 {
  using V = __m256;
  static constexpr int64_t kWidth = 8;
  PARLWISE_SIMD_LANES("avx2,fma") V load(const float* p) { return _mm256_loadu_ps(p); }
  PARLWISE_SIMD_LANES("avx2,fma") V all(float v) { return _mm256_set1_ps(v); }
  PARLWISE_SIMD_LANES("avx2,fma") V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  PARLWISE_SIMD_LANES("avx2,fma") V add(V a, V b) { return _mm256_add_ps(a, b); }
  PARLWISE_SIMD_LANES("avx2,fma") V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  PARLWISE_SIMD_LANES("avx2,fma") V div(V a, V b) { return _mm256_div_ps(a, b); }
  PARLWISE_SIMD_LANES("avx2,fma") V min(V a, V b) { return _mm256_min_ps(a, b); }
  PARLWISE_SIMD_LANES("avx2,fma") V max(V a, V b) { return _mm256_max_ps(a, b); }
  PARLWISE_SIMD_LANES("avx2,fma") void store(float* p, V v) { _mm256_storeu_ps(p, v); }
};

struct Avx512 {
  using V = __m512;
  static constexpr int64_t kWidth = 16;
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V load(const float* p) { return _mm512_loadu_ps(p); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V all(float v) { return _mm512_set1_ps(v); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V add(V a, V b) { return _mm512_add_ps(a, b); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V div(V a, V b) { return _mm512_div_ps(a, b); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V min(V a, V b) { return _mm512_min_ps(a, b); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") V max(V a, V b) { return _mm512_max_ps(a, b); }
  PARLWISE_SIMD_LANES("avx512f,avx2,fma") void store(float* p, V v) { _mm512_storeu_ps(p, v); }
};

}  // namespace parlwise::simd

#undef PARLWISE_SIMD_LANES
#endif
