/*
 * Measures what the machine can do, so benchmark figures can be read against it: it reads the CPU
 * name and the CPUs this process may use, then times read bandwidth, streaming-copy bandwidth and
 * peak F32 multiply-add rate on a chosen number of threads. Every timing goes through bestSeconds,
 * which starts fresh threads for each of three runs and keeps the fastest. The vector kernels are
 * built only on x86-64 GCC-style compilers and are picked at run time from the CPU's reported
 * features; elsewhere the plain loops stand in. probeMachine owns the two probe buffers and frees
 * them before the FMA probe.
 */
#include "MachineLimits.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Without this macro, the plain kernels below take the vector kernels' names, and the feature
// checks report neither AVX2 nor AVX-512.
#define PARLWISE_PROBE_AVX2 1
#endif

#include "foundation/SimdLanes.h"
#include "ml/Threads.h"

namespace parlwise::bench {

namespace {

// probeMachine allocates two buffers of this size, 2 GiB together, which is why it needs that much
// memory for a moment.
constexpr size_t kProbeBytes = size_t(1) << 30;  // far beyond every cache

}  // namespace

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      // Keeps the text after the colon with its leading spaces skipped; a line with no colon is
      // returned whole.
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(' ', colon + 1));
    }
  return "unknown CPU";
}

int allowedCpus() {
  cpu_set_t set;
  // Counts the CPUs in this process's affinity mask; if the call fails, one CPU is assumed.
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

namespace {

// Seconds of the fastest of three runs of `work(thread)` on `threads` threads at once.
double bestSeconds(int threads, const std::function<void(int)>& work) {
  // Thread creation and joining are inside each timed run; the best of three lowers the effect of
  // other load.
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (auto& th : pool) th.join();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

#ifdef PARLWISE_PROBE_AVX2
// Four streams at once, each a quarter of the part: one stream per core leaves some machines'
// memory idle (the fill buffers of one stream run dry), while a decoder reads many rows at once.
__attribute__((target("avx2"))) float sumBytes(const char* p, size_t bytes) {
  // Rounds each quarter down to a multiple of 32 bytes, one 256-bit load, so the aligned loads
  // stay aligned: for 1000 bytes, 250 becomes 224. The bytes past four quarters are not read.
  const size_t quarter = (bytes / 4) & ~size_t(31);
  const char* q[4] = {p, p + quarter, p + 2 * quarter, p + 3 * quarter};
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 32 <= quarter; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(reinterpret_cast<const float*>(q[0] + i)));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(reinterpret_cast<const float*>(q[1] + i)));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(reinterpret_cast<const float*>(q[2] + i)));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(reinterpret_cast<const float*>(q[3] + i)));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0;
  for (float f : lanes) s += f;
  return s;
}

// Twelve independent chains cover the latency of two FMA units; nothing touches memory.
template <class L>
float fmaChainsOf(long iterations) {
  typename L::V c[12];
  // Each chain starts from a different value, so no two chains compute the same thing.
  for (int i = 0; i < 12; ++i) c[i] = L::all(float(i) * 1e-3f);
  const typename L::V m = L::all(0.999999f), a = L::all(1e-7f);
  for (long it = 0; it < iterations; ++it)
    for (auto& r : c) r = L::fma(r, m, a);
  typename L::V s = c[0];
  for (int i = 1; i < 12; ++i) s = L::add(s, c[i]);
  float lanes[16];
  L::store(lanes, s);
  return lanes[0];
}

__attribute__((target("avx2,fma"), flatten)) float fmaChains(long iterations) { return fmaChainsOf<simd::Avx2>(iterations); }
// Twice the lanes, so twice the peak where both units take them.
__attribute__((target("avx512f,avx2,fma"), flatten)) float fmaChains512(long iterations) { return fmaChainsOf<simd::Avx512>(iterations); }
#endif
// An AVX2 iteration does 12 chains × 8 lanes × 2 flops = 192; the plain loop does 16 × 2 = 32;
// fmaPeak doubles 192 for 16-lane AVX-512.
constexpr double kFlopsPerIteration = 12 * 8 * 2, kPlainFlopsPerIteration = 16 * 2;

float sumBytesPlain(const char* p, size_t bytes) {
  float s[8] = {};
  const auto* f = reinterpret_cast<const float*>(p);
  for (size_t i = 0; i + 8 <= bytes / 4; i += 8)
    for (int j = 0; j < 8; ++j) s[j] += f[i + j];
  // Returning a sum of two accumulators keeps the loop's result in use.
  return s[0] + s[7];
}

float fmaChainsPlain(long iterations) {
  float c[16];
  for (int i = 0; i < 16; ++i) c[i] = float(i) * 1e-3f;
  for (long it = 0; it < iterations; ++it)
    for (float& r : c) r = r * 0.999999f + 1e-7f;
  return c[0] + c[15];
}

#ifndef PARLWISE_PROBE_AVX2
float sumBytes(const char* p, size_t bytes) { return sumBytesPlain(p, bytes); }
float fmaChains(long iterations) { return fmaChainsPlain(iterations); }
float fmaChains512(long iterations) { return fmaChainsPlain(iterations); }
#endif

bool hasAvx2Fma() {
#ifdef PARLWISE_PROBE_AVX2
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

double readBandwidth(int threads, const char* buffer) {
  // Rounds each thread's share down to 128 bytes so every part starts aligned in the
  // 64-byte-aligned buffer: with 3 threads, 357913941 becomes 357913856.
  const size_t per = (kProbeBytes / size_t(threads)) & ~size_t(127);
  std::vector<float> sink(static_cast<size_t>(threads));
  const bool avx2 = hasAvx2Fma();
  const double s = bestSeconds(threads, [&](int t) {
    const char* p = buffer + size_t(t) * per;
    sink[size_t(t)] = avx2 ? sumBytes(p, per) : sumBytesPlain(p, per);
  });
  // Comparing against an arbitrary value keeps the sums observable, so the reads cannot be dropped
  // as unused.
  if (sink[0] == 12345.f) std::puts("");  // keeps the sums
  return double(per) * threads / s;
}

double copyBandwidth(int threads, const char* from, char* to) {
  const size_t per = kProbeBytes / size_t(threads);
  const double s = bestSeconds(threads, [&](int t) { std::memcpy(to + size_t(t) * per, from + size_t(t) * per, per); });
  // Each copied byte is read once and written once, hence the factor 2.
  return 2.0 * double(per) * threads / s;
}

bool hasAvx512() {
#ifdef PARLWISE_PROBE_AVX2
  return hasAvx2Fma() && __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// The widest FMA the CPU runs: a kernel of AVX2 width reaches only half of it on AVX-512 cores.
double fmaPeak(int threads) {
  constexpr long kIterations = 50'000'000;
  const bool avx2 = hasAvx2Fma(), avx512 = hasAvx512();
  std::vector<float> sink(static_cast<size_t>(threads));
  const double s = bestSeconds(threads, [&](int t) {
    // Takes the widest kernel the CPU supports, which must match the flops per iteration chosen
    // below.
    sink[size_t(t)] = avx512 ? fmaChains512(kIterations) : avx2 ? fmaChains(kIterations) : fmaChainsPlain(kIterations);
  });
  if (sink[0] == 12345.f) std::puts("");
  const double perIteration = avx512 ? 2 * kFlopsPerIteration : avx2 ? kFlopsPerIteration : kPlainFlopsPerIteration;
  return perIteration * double(kIterations) * threads / s;
}

}  // namespace

int takeThreadsOption(int& argc, char** argv) {
  // i + 1 < argc keeps "--threads" only when a value follows it.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") != 0) continue;
    setenv("PARLWISE_ML_THREADS", argv[i + 1], 1);
    // Moves every later argument, including the null at argv[argc], two places left.
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  // Reads the count back from the tensor layer, so the caller gets that layer's default when no
  // option was given.
  return ml::computeThreads();
}

MachineLimits probeMachine(int threads) {
  threads = std::max(1, threads);
  MachineLimits m;
  m.cpu = cpuModel();
  m.threads = threads;
  m.allowedCpus = allowedCpus();
  auto* a = static_cast<char*>(std::aligned_alloc(64, kProbeBytes));
  auto* b = static_cast<char*>(std::aligned_alloc(64, kProbeBytes));
  // Writing every page before timing makes page faults land here and not inside the bandwidth
  // runs.
  std::memset(a, 0, kProbeBytes);  // fault every page in before timing
  std::memset(b, 0, kProbeBytes);
  m.readBytesPerSecond = readBandwidth(threads, a);
  m.copyBytesPerSecond = copyBandwidth(threads, a, b);
  std::free(a);
  std::free(b);
  // Runs after both buffers are freed; it touches only registers.
  m.fmaFlopsPerSecond = fmaPeak(threads);
  m.fmaBits = hasAvx512() ? 512 : hasAvx2Fma() ? 256 : 32;
  return m;
}

void printMachineLimits(const MachineLimits& m) {
  std::printf("machine: %s; %d of %d CPUs used; read %.1f GB/s, copy %.1f GB/s, F32 FMA peak %.0f GFLOP/s (%d-bit)\n",
              m.cpu.c_str(), m.threads, m.allowedCpus, m.readBytesPerSecond / 1e9, m.copyBytesPerSecond / 1e9,
              m.fmaFlopsPerSecond / 1e9, m.fmaBits);
}

}  // namespace parlwise::bench
