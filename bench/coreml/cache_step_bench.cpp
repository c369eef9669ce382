// One decoder step's key/value cache traffic: the caches [28, 1, 8, 512, 128] go in and come
// out on every call, a new position is written and every layer attends over its cache. With
// each cache handed back as its own output backing the step writes one row per layer; without,
// it copies both caches. Reports heap allocations per step.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/coreml/Model.h"

namespace {
// Counts every malloc in the process; the benchmark reads it around each prediction. Relaxed order
// suffices because only the running total is read.
std::atomic<long> allocations{0};
}

extern "C" void* __libc_malloc(size_t);
// Replaces malloc and forwards each call to glibc's __libc_malloc, so every call is counted while
// the real allocator is kept.
extern "C" void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

using namespace parlwise::coreml;

// These must match the shapes written into the program text by cacheProgram.
constexpr int kLayers = 28, kHeads = 8, kSeq = 512, kHead = 128;

// Builds MIL text for one step. position_id fills slot 3 of a five-int begin [0,0,0,pos,0], and
// slice_update writes the new row for all 28 layers there in both caches. Each layer then slices
// its own [1,8,512,128] cache and attends with q, and the per-layer results are chained by add
// into s27. s27 is returned with both updated caches.
std::string cacheProgram() {
  const std::string cache = "tensor<fp32, [28, 1, 8, 512, 128]>", row = "tensor<fp32, [28, 1, 8, 1, 128]>";
  std::string s = "program(1.3)\n{\n    func main<ios18>(" + cache + " past_k_all, " + cache + " past_v_all, " + row + " k, " + row +
                  " v, tensor<fp32, [1, 8, 1, 128]> q, tensor<fp32, [1, 1, 1, 512]> attn_mask, tensor<int32, [1]> position_id) {\n";
  s += "        tensor<int32, [5]> b = concat(values = (tensor<int32, [3]>([0, 0, 0]), position_id, tensor<int32, [1]>([0])), axis = int32(0), interleave = bool(false));\n";
  s += "        " + cache + " new_k_all = slice_update(x = past_k_all, update = k, begin = b, end = tensor<int32, [5]>([28, 1, 8, 1, 128]));\n";
  s += "        " + cache + " new_v_all = slice_update(x = past_v_all, update = v, begin = b, end = tensor<int32, [5]>([28, 1, 8, 1, 128]));\n";
  std::string sum;
  for (int l = 0; l < kLayers; ++l) {
    const std::string L = std::to_string(l), L1 = std::to_string(l + 1);
    for (const char* kv : {"k", "v"})
      s += "        tensor<fp32, [1, 8, 512, 128]> " + std::string(kv) + L + " = slice_by_index(x = new_" + kv +
           "_all, begin = tensor<int32, [5]>([" + L + ", 0, 0, 0, 0]), end = tensor<int32, [5]>([" + L1 +
           ", 1, 8, 512, 128]), squeeze_mask = tensor<bool, [5]>([true, false, false, false, false]));\n";
    s += "        tensor<fp32, [1, 8, 1, 128]> a" + L + " = scaled_dot_product_attention(query = q, key = k" + L + ", value = v" + L +
         ", attn_mask = attn_mask);\n";
    // After the loop sum names the last running total: a0 after layer 0, then sL for each later
    // layer, so s27 for 28 layers.
    sum = sum.empty() ? "a0" : "s" + L;
    // Layer 1 adds a0 and a1 into s1; each later layer l adds s(l-1) and al, so s27 holds the sum
    // over all 28 layers.
    if (l > 0)
      s += "        tensor<fp32, [1, 8, 1, 128]> s" + L + " = add(x = " + (l == 1 ? std::string("a0") : "s" + std::to_string(l - 1)) +
           ", y = a" + L + ");\n";
  }
  s += "    } -> (" + sum + ", new_k_all, new_v_all);\n}\n";
  return s;
}

void BM_CacheStep(benchmark::State& state) {
  const bool inPlace = state.range(0) != 0;
  QTemporaryDir dir;
  QFile f(dir.filePath("model.mil"));
  f.open(QIODevice::WriteOnly);
  f.write(QByteArray::fromStdString(cacheProgram()));
  f.close();
  ModelConfiguration configuration;
  configuration.threads = int(state.range(1));
  auto model = Model::load(dir.path().toStdString(), configuration);
  const std::vector<int64_t> cacheShape = {kLayers, 1, kHeads, kSeq, kHead}, rowShape = {kLayers, 1, kHeads, 1, kHead};
  MultiArray k(cacheShape, MultiArrayDataType::Float32), v(cacheShape, MultiArrayDataType::Float32);
  MultiArray kRow(rowShape, MultiArrayDataType::Float32), vRow(rowShape, MultiArrayDataType::Float32);
  MultiArray q({1, kHeads, 1, kHead}, MultiArrayDataType::Float32), mask({1, 1, 1, kSeq}, MultiArrayDataType::Float32);
  MultiArray position({1}, MultiArrayDataType::Int32), logits({1, kHeads, 1, kHead}, MultiArrayDataType::Float32);
  // Every slot starts masked with -1e30, and each step unmasks its own position, so step p attends
  // over positions 0..p. Nothing re-masks a slot when p wraps.
  mask.assignFloats(std::vector<float>(kSeq, -1e30f));
  // One unmeasured prediction with the same backing layout as the loop builds the graph, keeping
  // graph building out of the timings and allocation counts.
  model->prediction({{"past_k_all", k}, {"past_v_all", v}, {"k", kRow}, {"v", vRow}, {"q", q}, {"attn_mask", mask}, {"position_id", position}},
                    [&] {
                      PredictionOptions warm;  // builds the graph of the measured kind once
                      if (inPlace) warm.outputBackings = {{"new_k_all", k}, {"new_v_all", v}};
                      return warm;
                    }());
  int64_t p = 0;
  long steps = 0, allocated = 0;
  for (auto _ : state) {
    position.setFloat(0, float(p));
    mask.setFloat(p, 0);
    PredictionOptions options;
    // s27 is written into logits on every step, so its output buffer is reused.
    options.outputBackings.emplace("s27", logits);
    if (inPlace) {
      options.outputBackings.emplace("new_k_all", k);
      options.outputBackings.emplace("new_v_all", v);
    }
    // Only allocations made inside the prediction call are counted; building the options map above
    // falls outside the window.
    const long before = allocations.load();
    const FeatureProvider out = model->prediction(
        {{"past_k_all", k}, {"past_v_all", v}, {"k", kRow}, {"v", vRow}, {"q", q}, {"attn_mask", mask}, {"position_id", position}}, options);
    allocated += allocations.load() - before;
    ++steps;
    if (!inPlace) {  // the outputs become the next inputs, as a decoder runner hands them on
      k = *out.multiArray("new_k_all");
      v = *out.multiArray("new_v_all");
    }
    // p wraps at kSeq, so the written position stays inside the 512-slot cache for any iteration
    // count.
    p = (p + 1) % kSeq;
  }
  // max(1, steps) keeps the division defined when no iteration ran.
  state.counters["allocations_per_step"] = double(allocated) / double(std::max(1L, steps));
}
BENCHMARK(BM_CacheStep)->ArgsProduct({{1, 0}, {1, 8}})->ArgNames({"in_place", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
