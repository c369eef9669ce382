// Gemma 4 E4B on our runtime: the mel front end over 30 s, and decoder steps of random
// programs with the real layer shapes (hidden 2560, 8 query heads of 256, 2 key/value heads,
// feed-forward 10240, context 512, f16 weights) for 1 and 2 layers; a full step is about 42
// times the per-layer figure plus the output head. Weights go to a temporary folder. Beside
// them, llama.cpp decoding one token of a random f16 GGUF of the gemma4 architecture with the
// same layer shapes (written by random_gemma4_gguf.py), for 2 and 3 layers (its key/value
// sharing needs two); per-layer figures are the differences.
#include <benchmark/benchmark.h>
#include <llama.h>

#include <QProcess>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gemma4/Gemma4MelExtractor.h"
#include "ml/Threads.h"
#include "platform/coreml/Model.h"

namespace {

using namespace parlwise;
using coreml::MultiArray;
using coreml::MultiArrayDataType;

// With 8 query heads sharing 2 key/value heads, each key/value head is tiled 8/2 = 4 times; the
// query width is 8·256 = 2048 and the key/value width 2·256 = 512.
constexpr int64_t kHidden = 2560, kHeads = 8, kKVHeads = 2, kHeadDim = 256, kFF = 10240, kContext = 512;

void BM_MelFrontEnd30s(benchmark::State& state) {
  const gemma4::Gemma4MelExtractor mel;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  // 480000 samples is 30 s at 16 kHz; the fixed seed gives every run the same audio.
  std::vector<float> samples(480000);
  for (float& s : samples) s = u(rng);
  for (auto _ : state) benchmark::DoNotOptimize(mel.extract(samples).frames);
}
BENCHMARK(BM_MelFrontEnd30s)->Unit(benchmark::kMillisecond);

// Weight file image: a 64-byte header holding the blob count and a version word, then
// 64-byte-aligned records, each with a 64-byte record header (sentinel, type, byte size, data
// offset) before its f16 data.
struct Weights {
  std::vector<uint8_t> file = std::vector<uint8_t>(64, 0);
  uint32_t count = 0;
  // Appends one random f16 blob and returns its record offset.
  uint64_t add(int64_t elements, unsigned seed) {
    const uint64_t record = file.size();
    file.resize(record + 64, 0);
    const uint32_t sentinel = 0xDEADBEEF, type = 1;
    const uint64_t size = uint64_t(elements) * 2, data = record + 64;
    std::memcpy(file.data() + record, &sentinel, 4);
    std::memcpy(file.data() + record + 4, &type, 4);
    std::memcpy(file.data() + record + 8, &size, 8);
    std::memcpy(file.data() + record + 16, &data, 8);
    file.resize(data + size);
    // Each blob starts its own generator from seed, so a blob's contents depend only on its seed
    // and size, not on the order of the calls.
    uint32_t x = seed * 2654435761u + 1;
    auto* h = reinterpret_cast<uint16_t*>(file.data() + data);
    for (int64_t i = 0; i < elements; ++i) {
      x = x * 1664525u + 1013904223u;
      // x >> 22 is at most 1023 and fills bits 0–9, below the 0x2000 bit; the sign comes from bit
      // 15 of x.
      h[i] = uint16_t(0x2000 | (x >> 22));  // small positive and negative halves
      if (x & 0x8000) h[i] |= 0x8000;
    }
    // Padding to a multiple of 64 keeps the next record aligned.
    file.resize((file.size() + 63) / 64 * 64, 0);
    ++count;
    std::memcpy(file.data(), &count, 4);
    const uint32_t version = 2;
    std::memcpy(file.data() + 4, &version, 4);
    return record;
  }
};

// Writes the MIL text directly and fills w with weights in the order their consts appear. The
// outputs are the last hidden state followed by every layer's updated caches: k0_out, v0_out,
// k1_out, and so on.
std::string e4bProgram(int layers, Weights& w) {
  // Formats an fp16 tensor type; for example, {1, 1, 2560} gives "tensor<fp16, [1, 1, 2560]>".
  auto t = [](std::vector<int64_t> shape) {
    std::string s = "tensor<fp16, [";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]>";
  };
  // Formats an int32 literal; for example, {1, 4, 1, 1} gives "tensor<int32, [4]>([1, 4, 1, 1])".
  auto ints = [](std::vector<int64_t> v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
  };
  // The element count is shape[0]·shape[1]; every call here passes a 2-D shape.
  auto blob = [&](const std::string& name, std::vector<int64_t> shape, unsigned seed) {
    const uint64_t offset = w.add(shape[0] * shape[1], seed);
    return "            " + t(shape) + " " + name + " = const()[val = " + t(shape) +
           "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))];\n";
  };
  const std::vector<int64_t> cache = {1, kKVHeads, kContext, kHeadDim};
  std::string p = "program(1.3)\n{\n    func main<ios18>(" + t({1, 1, kHidden}) + " inputs_embeds, " + t({1, 1, 1, kContext}) + " mask, " +
                  t({1, 1, kContext, 1}) + " update_mask";
  for (int l = 0; l < layers; ++l) p += ", " + t(cache) + " k" + std::to_string(l) + ", " + t(cache) + " v" + std::to_string(l);
  p += ") {\n";
  // The cache update below computes cache·keep + update_mask·new, so positions where update_mask
  // is 1 take the new row and positions where it is 0 keep their old value.
  p += "            " + t({1, 1, kContext, 1}) + " keep = sub(x = fp16(1), y = update_mask);\n";
  std::string h = "inputs_embeds", outputs;
  for (int l = 0; l < layers; ++l) {
    const std::string L = std::to_string(l);
    // Seeds are 10·l + 1 to 10·l + 7, so each of a layer's seven weights has its own seed; layer 1
    // uses 11 to 17.
    p += blob("wq" + L, {kHeads * kHeadDim, kHidden}, 10 * l + 1) + blob("wk" + L, {kKVHeads * kHeadDim, kHidden}, 10 * l + 2) +
         blob("wv" + L, {kKVHeads * kHeadDim, kHidden}, 10 * l + 3) + blob("wo" + L, {kHidden, kHeads * kHeadDim}, 10 * l + 4) +
         blob("wg" + L, {kFF, kHidden}, 10 * l + 5) + blob("wu" + L, {kFF, kHidden}, 10 * l + 6) + blob("wd" + L, {kHidden, kFF}, 10 * l + 7);
    auto line = [&](const std::string& s) { p += "            " + s + ";\n"; };
    line(t({1, 1, kHeads * kHeadDim}) + " q" + L + " = linear(x = " + h + ", weight = wq" + L + ")");
    for (const char* kv : {"k", "v"}) {
      const std::string n = std::string(kv) + L;
      line(t({1, 1, kKVHeads * kHeadDim}) + " " + n + "p = linear(x = " + h + ", weight = w" + n + ")");
      line(t({1, kKVHeads, 1, kHeadDim}) + " " + n + "r = reshape(x = " + n + "p, shape = " + ints({1, kKVHeads, 1, kHeadDim}) + ")");
      // Here n is the name of the cache input k<l> or v<l>, so this multiplies the incoming cache
      // by keep.
      line(t(cache) + " " + n + "kept = mul(x = " + n + ", y = keep)");
      // update_mask {1, 1, 512, 1} times the new row {1, 2, 1, 256} broadcasts to the cache shape
      // {1, 2, 512, 256}.
      line(t(cache) + " " + n + "new = mul(x = update_mask, y = " + n + "r)");
      line(t(cache) + " " + n + "_out = add(x = " + n + "kept, y = " + n + "new)");
      // Tiling with reps {1, 4, 1, 1} turns the 2 key/value heads into 8, matching the query
      // heads.
      line(t({1, kHeads, kContext, kHeadDim}) + " " + n + "t = tile(x = " + n + "_out, reps = " + ints({1, kHeads / kKVHeads, 1, 1}) + ")");
      outputs += (outputs.empty() ? "" : ", ") + n + "_out";
    }
    line(t({1, kHeads, 1, kHeadDim}) + " q" + L + "r = reshape(x = q" + L + ", shape = " + ints({1, kHeads, 1, kHeadDim}) + ")");
    // One query token, {1, 8, 1, 256}, attends over all 512 cache positions, filtered by the
    // additive mask input.
    line(t({1, kHeads, 1, kHeadDim}) + " a" + L + " = scaled_dot_product_attention(query = q" + L + "r, key = k" + L + "t, value = v" + L +
         "t, attn_mask = mask)");
    line(t({1, 1, kHeads * kHeadDim}) + " a" + L + "r = reshape(x = a" + L + ", shape = " + ints({1, 1, kHeads * kHeadDim}) + ")");
    line(t({1, 1, kHidden}) + " o" + L + " = linear(x = a" + L + "r, weight = wo" + L + ")");
    line(t({1, 1, kHidden}) + " r" + L + " = add(x = " + h + ", y = o" + L + ")");
    // The gated feed-forward computes Wd(gelu(Wg r) · Wu r), then adds r as the residual.
    line(t({1, 1, kFF}) + " g" + L + " = linear(x = r" + L + ", weight = wg" + L + ")");
    line(t({1, 1, kFF}) + " u" + L + " = linear(x = r" + L + ", weight = wu" + L + ")");
    line(t({1, 1, kFF}) + " ga" + L + " = gelu(x = g" + L + ", mode = string(\"TANH_APPROXIMATION\"))");
    line(t({1, 1, kFF}) + " m" + L + " = mul(x = ga" + L + ", y = u" + L + ")");
    line(t({1, 1, kHidden}) + " d" + L + " = linear(x = m" + L + ", weight = wd" + L + ")");
    line(t({1, 1, kHidden}) + " h" + L + " = add(x = r" + L + ", y = d" + L + ")");
    h = "h" + L;
  }
  p += "        } -> (" + h + ", " + outputs + ");\n}\n";
  return p;
}

void BM_E4BLayersDecoderStep(benchmark::State& state) {
  const int layers = int(state.range(0));
  QTemporaryDir dir(QDir::tempPath() + "/gemma4-bench-XXXXXX");
  Weights w;
  const std::string program = e4bProgram(layers, w);
  QDir(dir.path()).mkpath("weights");
  QFile mil(dir.filePath("model.mil")), blob(dir.filePath("weights/weight.bin"));
  mil.open(QIODevice::WriteOnly);
  mil.write(QByteArray::fromStdString(program));
  mil.close();
  blob.open(QIODevice::WriteOnly);
  blob.write(reinterpret_cast<const char*>(w.file.data()), qint64(w.file.size()));
  blob.close();
  // Frees the weight image once it is on disk, before the model loads.
  w.file = {};
  coreml::ModelConfiguration configuration;
  configuration.threads = ml::computeThreads();
  auto model = coreml::Model::load(dir.path().toStdString(), configuration);

  coreml::FeatureProvider inputs{{"inputs_embeds", MultiArray({1, 1, kHidden}, MultiArrayDataType::Float16)},
                                 {"mask", MultiArray({1, 1, 1, kContext}, MultiArrayDataType::Float16)},
                                 {"update_mask", MultiArray({1, 1, kContext, 1}, MultiArrayDataType::Float16)}};
  for (int l = 0; l < layers; ++l)
    for (const char* kv : {"k", "v"}) inputs.set(kv + std::to_string(l), MultiArray({1, kKVHeads, kContext, kHeadDim}, MultiArrayDataType::Float16));
  MultiArray update = *inputs.multiArray("update_mask");
  update.setFloat(0, 1);
  // The inputs never change between iterations, so each step repeats the same work.
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
  state.counters["layers"] = layers;
}
// Layer counts 1, 2 and 3; the per-layer cost is the difference between neighbouring runs.
BENCHMARK(BM_E4BLayersDecoderStep)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LlamaGemma4LayersDecodeToken(benchmark::State& state) {
  const int layers = int(state.range(0));
  QTemporaryDir dir(QDir::tempPath() + "/gemma4-gguf-bench-XXXXXX");
  const QString gguf = dir.filePath("random.gguf");
  QProcess writer;
  // If the script takes more than 600000 ms (10 minutes) or exits nonzero, the run is skipped with
  // the script's stderr.
  writer.start("/usr/bin/python3", {PARLWISE_GEMMA4_GGUF_SCRIPT, gguf, QString::number(layers), PARLWISE_GGUF_PY_DIR});
  if (!writer.waitForFinished(600000) || writer.exitCode() != 0)
    return state.SkipWithError(("writing the GGUF failed: " + writer.readAllStandardError().toStdString()).c_str());
  llama_backend_init();
  // A no-op callback silences llama.cpp's logging during the run.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_model_params mp = llama_model_default_params();
  llama_model* model = llama_model_load_from_file(gguf.toUtf8().constData(), mp);
  if (!model) return state.SkipWithError("llama.cpp did not load the GGUF");
  llama_context_params cp = llama_context_default_params();
  // Uses a context of 512 and one-token batches, matching the MIL step's context.
  cp.n_ctx = uint32_t(kContext);
  cp.n_batch = cp.n_ubatch = 1;
  cp.n_threads = cp.n_threads_batch = ml::computeThreads();
  llama_context* ctx = llama_init_from_model(model, cp);
  llama_token token = 1;
  int position = 0;
  for (auto _ : state) {
    // After 512 decodes the position reaches 512, so iteration 513 clears the memory and restarts
    // at 0 before decoding; decoding never runs past the context.
    if (position == kContext) {
      llama_memory_clear(llama_get_memory(ctx), true);
      position = 0;
    }
    // The same token 1 is decoded on every iteration.
    llama_batch batch = llama_batch_get_one(&token, 1);
    if (llama_decode(ctx, batch) != 0) return state.SkipWithError("llama_decode failed");
    ++position;
  }
  state.counters["layers"] = layers;
  // The context is freed before the model it was created from.
  llama_free(ctx);
  llama_model_free(model);
}
// Run at 2 and 3 layers; the difference between them gives the per-layer figure.
BENCHMARK(BM_LlamaGemma4LayersDecodeToken)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
