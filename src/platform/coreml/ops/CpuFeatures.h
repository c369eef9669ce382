#pragma once
// What the kernels written for one instruction set ask of the CPU before they run.

namespace parlwise::coreml::ops {

inline bool cpuHasAvx2Fma() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

inline bool cpuHasAvx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = cpuHasAvx2Fma() && __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

}  // namespace parlwise::coreml::ops
