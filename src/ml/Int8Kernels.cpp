/*
 * Chooses the int8 kernel set from the CPU's reported features, preferring AVX-512 VNNI over AVX2,
 * and returns null on builds without __x86_64__ and __GNUC__.
 */
#include "ml/Int8Kernels.h"

namespace parlwise::ml::int8 {

const Kernels* vnniKernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Kernels set{"AVX-512 VNNI", vnni::quantizeActivations, vnni::multiply, 2};
  // Checked once per process; the set needs all five AVX-512 features.
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512vnni");
  return supported ? &set : nullptr;
#else
  return nullptr;
#endif
}

const Kernels* avx2Kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Kernels set{"AVX2", avx2::quantizeActivations, avx2::multiply, 1};
  static const bool supported =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  return supported ? &set : nullptr;
#else
  return nullptr;
#endif
}

const Kernels* kernels() {
  // Decided on the first call and reused after.
  static const Kernels* const best = vnniKernels() ? vnniKernels() : avx2Kernels();
  return best;
}

}  // namespace parlwise::ml::int8
