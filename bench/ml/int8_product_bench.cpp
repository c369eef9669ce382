// The packed 8-bit product at the shapes of the Qwen3-ASR 0.6B decoder, against this machine's
// limits and against what the same Q8_0 matrix costs without it (ggml's product for one token,
// the widened-float panels for many), timed in turns in one run, best of the runs: one token
// reads its weights from memory once (GB/s against the read bandwidth of the cores used), a
// prompt multiplies them by many tokens (GOP/s against their F32 FMA peak).
//
//   int8_product_bench [--threads N] [--runs N]
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MachineLimits.h"
#include "ml/Blocks.h"
#include "ml/Int8Kernels.h"
#include "ml/Int8Matmul.h"

using namespace parlwise;

namespace {

struct Shape {
  const char* name;
  int64_t k, rows, tokens;
};

const Shape kShapes[] = {
    {"output projection, one token", 1024, 151936, 1},
    {"gate + up, one token", 1024, 6144, 1},
    {"down, one token", 3072, 1024, 1},
    {"q + k + v, prompt of 161", 1024, 4096, 161},
    {"down, prompt of 161", 3072, 1024, 161},
};

constexpr size_t kBeyondCaches = size_t(256) << 20;

// One graph on a thread pool kept across runs, as the models' graphs are.
class Timed {
 public:
  Timed(ggml_cgraph* graph, ggml_threadpool* pool, int threads) : graph_(graph), plan_(ggml_graph_plan(graph, threads, pool)) {
    work_.resize(plan_.work_size);
    plan_.work_data = work_.data();
  }
  double seconds() {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_graph_compute(graph_, &plan_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  ggml_cgraph* graph_;
  ggml_cplan plan_;
  std::vector<uint8_t> work_;
};

// Random 8-bit values with small scales: the speed does not depend on them.
void fillRandom(ggml_tensor* t, std::mt19937& rng, size_t blockBytes, size_t scaleOffset, int scales) {
  auto* bytes = static_cast<uint8_t*>(t->data);
  for (size_t i = 0; i < ggml_nbytes(t); ++i) bytes[i] = uint8_t(rng());
  const ggml_fp16_t scale = ggml_fp32_to_fp16(0.01f);
  for (size_t b = 0; b + blockBytes <= ggml_nbytes(t); b += blockBytes)
    for (int i = 0; i < scales; ++i) std::memcpy(bytes + b + scaleOffset + size_t(i) * 2, &scale, 2);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = bench::takeThreadsOption(argc, argv);
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  if (!ml::packedInt8Available()) {
    std::fprintf(stderr, "no packed 8-bit product on this CPU (or PARLWISE_ML_INT8=0)\n");
    return 2;
  }
  ggml_cpu_init();
  std::printf("kernels %s, threads %d, best of %d\n", ml::int8::kernels()->name, threads, runs);
  const auto limits = bench::probeMachine(threads);
  ggml_threadpool_params poolParams = ggml_threadpool_params_default(threads);
  ggml_threadpool* pool = ggml_threadpool_new(&poolParams);
  std::mt19937 rng(1);
  for (const Shape& s : kShapes) {
    const size_t q8Bytes = size_t(s.rows) * ggml_row_size(GGML_TYPE_Q8_0, s.k);
    const size_t packedBytes = size_t((s.rows + ml::int8::kGroupRows - 1) / ml::int8::kGroupRows) * ml::int8::groupBytes(s.k);
    // One token reads its weights from memory, as a decoder's layers do in turn: enough copies
    // in one graph that none is still in the caches when its turn comes again.
    const int64_t copies = s.tokens == 1 ? std::max<int64_t>(1, int64_t(kBeyondCaches / packedBytes)) : 1;
    const size_t activations = size_t(s.k * s.tokens) * 16 + size_t(copies * s.rows * s.tokens) * 8;
    ggml_context* ctx = ggml_init({size_t(copies) * (q8Bytes + packedBytes) + activations + (64 << 20), nullptr, false});
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.tokens);
    std::normal_distribution<float> normal;
    for (int64_t i = 0; i < s.k * s.tokens; ++i) static_cast<float*>(x->data)[i] = normal(rng);
    ggml_cgraph* ourGraph = ggml_new_graph(ctx);
    ggml_cgraph* q8Graph = ggml_new_graph(ctx);
    for (int64_t c = 0; c < copies; ++c) {
      ggml_tensor* packed = ml::newPackedInt8(ctx, s.k, s.rows);
      fillRandom(packed, rng, ml::int8::kBlockBytes, ml::int8::kScalesOffset, ml::int8::kGroupRows);
      ggml_tensor* q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, s.k, s.rows);
      fillRandom(q8, rng, 34, 0, 1);
      ggml_build_forward_expand(ourGraph, ml::product(ctx, packed, x));
      ggml_build_forward_expand(q8Graph, ml::product(ctx, q8, x));
    }
    Timed ours(ourGraph, pool, threads), theirs(q8Graph, pool, threads);
    ours.seconds();
    theirs.seconds();
    double best = 1e30, bestQ8 = 1e30;
    for (int r = 0; r < runs; ++r) {
      best = std::min(best, ours.seconds() / double(copies));
      bestQ8 = std::min(bestQ8, theirs.seconds() / double(copies));
    }
    const double ops = 2.0 * double(s.k) * double(s.rows) * double(s.tokens);
    if (s.tokens == 1)
      std::printf("%-30s %8.3f ms  %6.1f GB/s, %.2f of the read bandwidth; Q8_0 without it %8.3f ms (%.2f)\n", s.name,
                  best * 1e3, double(packedBytes) / best / 1e9, double(packedBytes) / best / limits.readBytesPerSecond,
                  bestQ8 * 1e3, double(q8Bytes) / bestQ8 / limits.readBytesPerSecond);
    else
      std::printf("%-30s %8.3f ms  %6.1f GOP/s, %.2f of the FMA peak; Q8_0 without it %8.3f ms (%.2f)\n", s.name,
                  best * 1e3, ops / best / 1e9, ops / best / limits.fmaFlopsPerSecond, bestQ8 * 1e3,
                  ops / bestQ8 / limits.fmaFlopsPerSecond);
    ggml_free(ctx);
  }
  ggml_threadpool_free(pool);
  bench::printMachineLimits(limits);
  return 0;
}
