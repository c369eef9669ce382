// Gemma 4 E4B's audio encoder on our runtime at full shapes with random f16 weights: the
// 3000 x 128 mel in, two 3 x 3 stride-2 convolutions down to 750 frames, conformer blocks of
// width 1536 (two half-step feed-forwards of 6144, 8-head attention over all 750 frames, a
// gated depthwise convolution of kernel 5), the projection to the decoder's 2560 out. The
// program is built as a mil::Program and written by our MIL writer; weights go to a temporary
// folder. Runs for 1 and 2 conformer blocks (the per-block figure is the difference; the
// encoder has 12) and for all 12.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <string>
#include <vector>

#include "ml/Threads.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/mil/MilWriter.h"
#include "platform/coreml/mil/Program.h"

namespace {

using namespace parlwise;
using coreml::MultiArray;
using coreml::MultiArrayDataType;
namespace mil = coreml::mil;

// The two stride-2 convolutions halve the time axis twice, 3000/2/2 = 750 tokens, and the 128 mel
// bins become 128/4 = 32; kConv1 and kConv2 are the output channels of those convolutions.
constexpr int64_t kFrames = 3000, kMels = 128, kWidth = 1536, kFF = 6144, kHeads = 8, kKernel = 5, kHidden = 2560;
constexpr int64_t kConv1 = 128, kConv2 = 32, kTokens = 750;

// A function under construction; every value fp16 unless said otherwise.
class Builder {
 public:
  // In-memory image of the weight file: a 64-byte header with the blob count at byte 0 and a
  // version word at byte 4, followed by 64-byte-aligned records. It starts as the bare zeroed
  // header.
  std::vector<uint8_t> weights = std::vector<uint8_t>(64, 0);
  // Collects operations in the order they are added; output names derive from that order.
  mil::Function fn;

  // Appends a random f16 blob and a const operation reading it.
  mil::Binding weight(const mil::Shape& shape) {
    // Each blob is a 64-byte record (sentinel, type, byte size, data offset) followed by its f16
    // data, with offsets taken from the start of the file. Example: a {1536} bias on a fresh file
    // gets record 64, data 128 and size 3072; the file grows to 3200 bytes, which is already a
    // multiple of 64.
    const int64_t n = mil::elementCount(shape);
    const uint64_t record = weights.size(), data = record + 64, size = uint64_t(n) * 2;
    weights.resize(data + size);
    const uint32_t sentinel = 0xDEADBEEF, type = 1;
    std::memcpy(weights.data() + record, &sentinel, 4);
    std::memcpy(weights.data() + record + 4, &type, 4);
    std::memcpy(weights.data() + record + 8, &size, 8);
    std::memcpy(weights.data() + record + 16, &data, 8);
    auto* h = reinterpret_cast<uint16_t*>(weights.data() + data);
    for (int64_t i = 0; i < n; ++i) {
      // seed_ carries over between calls, so each weight depends on the order in which blobs were
      // added.
      seed_ = seed_ * 1664525u + 1013904223u;
      // seed_ >> 23 is at most 511 and fills bits 0–8, below the 0x1800 bits; the sign bit is
      // copied from bit 15 of seed_.
      h[i] = uint16_t(0x1800 | (seed_ >> 23) | (seed_ & 0x8000));  // small halves of both signs
    }
    // Rounding the size up to a multiple of 64 keeps the next record 64-byte aligned.
    weights.resize((weights.size() + 63) / 64 * 64, 0);
    ++blobs_;
    // The header is rewritten after every blob, so it always holds the current count.
    std::memcpy(weights.data(), &blobs_, 4);
    const uint32_t version = 2;
    std::memcpy(weights.data() + 4, &version, 4);
    mil::Binding blob;
    blob.isName = false;
    blob.literal.type = {mil::DataType::Float16, shape, false};
    blob.literal.isBlob = true;
    // The literal points at the record offset, not at the data offset.
    blob.literal.blob = {"@model_path/weights/weight.bin", record};
    // Wraps the const's output name as a binding, so the caller can pass it straight in as an
    // argument.
    return name(op("const", {{"val", std::move(blob)}}, shape));
  }
  // Builds a rank-1 int32 literal; for example, {0, 2, 1, 3} becomes a tensor of shape {4}.
  static mil::Binding ints(const std::vector<int64_t>& v) {
    return literal(mil::HostTensor::fromInts(mil::DataType::Int32, {int64_t(v.size())}, v));
  }
  // An empty shape makes a rank-0 (scalar) literal.
  static mil::Binding scalarInt(int64_t v) { return literal(mil::HostTensor::fromInts(mil::DataType::Int32, {}, {v})); }
  static mil::Binding half(float v) { return literal(mil::HostTensor::fromFloats(mil::DataType::Float16, {}, {v})); }
  static mil::Binding text(const std::string& s) {
    mil::HostTensor t;
    t.dtype = mil::DataType::String;
    t.strings = {s};
    return literal(t);
  }
  static mil::Binding name(const std::string& n) {
    mil::Binding b;
    b.name = n;
    return b;
  }

  // Adds an operation with one fp16 output of `shape`; returns the output's name.
  std::string op(const std::string& type, std::vector<std::pair<std::string, mil::Binding>> args, const mil::Shape& shape) {
    mil::Operation o;
    o.type = type;
    for (auto& [param, b] : args) o.arguments[param].bindings.push_back(std::move(b));
    const std::string out = "v" + std::to_string(fn.operations.size());
    o.outputs.push_back({out, {mil::DataType::Float16, shape, false}});
    fn.operations.push_back(std::move(o));
    return out;
  }
  // The weight is {out, in} with in taken from the last dimension of xs, plus a bias of out; for
  // example, {1, 750, 1536} to 6144 gives {1, 750, 6144}.
  std::string linear(const std::string& x, const mil::Shape& xs, int64_t out) {
    mil::Shape s = xs;
    s.back() = out;
    return op("linear", {{"x", name(x)}, {"weight", weight({out, xs.back()})}, {"bias", weight({out})}}, s);
  }
  // Normalizes over the last axis, with a gamma and a beta as wide as that axis and epsilon 1e-5.
  std::string norm(const std::string& x, const mil::Shape& xs) {
    return op("layer_norm", {{"x", name(x)}, {"axes", ints({-1})}, {"gamma", weight({xs.back()})}, {"beta", weight({xs.back()})},
                             {"epsilon", half(1e-5f)}}, xs);
  }
  std::string add(const std::string& a, const std::string& b, const mil::Shape& s) { return op("add", {{"x", name(a)}, {"y", name(b)}}, s); }

 private:
  static mil::Binding literal(mil::HostTensor t) {
    mil::Binding b;
    b.isName = false;
    b.literal.type = {t.dtype, t.shape, false};
    b.literal.immediate = std::move(t);
    return b;
  }
  // The seed starts at 1 in every Builder, so equal block counts produce identical weights.
  uint32_t seed_ = 1;
  uint32_t blobs_ = 0;
};

// Half a feed-forward step: x + 0.5 * W2 silu(W1 norm(x)).
std::string feedForward(Builder& b, const std::string& x, const mil::Shape& s) {
  mil::Shape wide = s;
  wide.back() = kFF;
  // The inner linear widens 1536 to 6144 and the outer one narrows it back, so the residual add
  // sees matching shapes.
  const std::string h = b.op("silu", {{"x", Builder::name(b.linear(b.norm(x, s), s, kFF))}}, wide);
  const std::string y = b.op("mul", {{"x", Builder::name(b.linear(h, wide, kWidth))}, {"y", Builder::half(0.5f)}}, s);
  return b.add(x, y, s);
}

// Splits width 1536 into 8 heads of 1536/8 = 192, so q, k and v go from {1, 750, 8, 192} to {1, 8,
// 750, 192}. No mask is passed, so every frame attends to all 750.
std::string attention(Builder& b, const std::string& x, const mil::Shape& s) {
  const int64_t d = kWidth / kHeads;
  const std::string n = b.norm(x, s);
  const mil::Shape split = {1, kTokens, kHeads, d}, heads = {1, kHeads, kTokens, d};
  auto project = [&] {
    const std::string p = b.op("reshape", {{"x", Builder::name(b.linear(n, s, kWidth))}, {"shape", Builder::ints(split)}}, split);
    return b.op("transpose", {{"x", Builder::name(p)}, {"perm", Builder::ints({0, 2, 1, 3})}}, heads);
  };
  // Each call to project appends its own linear weights, so q, k and v get three distinct weight
  // sets, added in that order.
  const std::string q = project(), k = project(), v = project();
  const std::string a = b.op("scaled_dot_product_attention", {{"query", Builder::name(q)}, {"key", Builder::name(k)}, {"value", Builder::name(v)}}, heads);
  // The inverse transpose and reshape bring the heads back to {1, 750, 1536} before the output
  // linear and the residual.
  const std::string t = b.op("transpose", {{"x", Builder::name(a)}, {"perm", Builder::ints({0, 2, 1, 3})}}, split);
  const std::string r = b.op("reshape", {{"x", Builder::name(t)}, {"shape", Builder::ints(s)}}, s);
  return b.add(x, b.linear(r, s, kWidth), s);
}

// Pointwise gate, depthwise convolution over time, pointwise projection.
std::string convolution(Builder& b, const std::string& x, const mil::Shape& s) {
  const mil::Shape channelsFirst = {1, kWidth, kTokens};
  // The linear doubles the width to 3072; elements from 1536 on become the gate and the first 1536
  // the value.
  const std::string g = b.linear(b.norm(x, s), s, 2 * kWidth);
  const std::string gate = b.op("slice_by_size", {{"x", Builder::name(g)}, {"begin", Builder::ints({0, 0, kWidth})}, {"size", Builder::ints({1, kTokens, kWidth})}}, s);
  const std::string value = b.op("slice_by_size", {{"x", Builder::name(g)}, {"begin", Builder::ints({0, 0, 0})}, {"size", Builder::ints({1, kTokens, kWidth})}}, s);
  const std::string glu = b.op("mul", {{"x", Builder::name(value)}, {"y", Builder::name(b.op("sigmoid", {{"x", Builder::name(gate)}}, s))}}, s);
  // conv expects channels first, so the gated output is transposed to {1, 1536, 750} and
  // transposed back after the convolution.
  const std::string cf = b.op("transpose", {{"x", Builder::name(glu)}, {"perm", Builder::ints({0, 2, 1})}}, channelsFirst);
  // With groups = 1536 and a {1536, 1, 5} weight, each channel gets its own 5-tap filter; "same"
  // padding keeps all 750 frames. No bias is passed.
  const std::string dw = b.op("conv", {{"x", Builder::name(cf)}, {"weight", b.weight({kWidth, 1, kKernel})}, {"groups", Builder::scalarInt(kWidth)},
                                       {"pad_type", Builder::text("same")}}, channelsFirst);
  const std::string back = b.op("transpose", {{"x", Builder::name(dw)}, {"perm", Builder::ints({0, 2, 1})}}, s);
  const std::string act = b.op("silu", {{"x", Builder::name(b.norm(back, s))}}, s);
  return b.add(x, b.linear(act, s, kWidth), s);
}

// A 3×3 stride-2 convolution with bias, followed by ReLU; the caller declares the output shape,
// e.g. {1, 1, 3000, 128} gives {1, 128, 1500, 64}.
std::string conv2d(Builder& b, const std::string& x, int64_t cin, int64_t cout, const mil::Shape& out) {
  const std::string c = b.op("conv", {{"x", Builder::name(x)}, {"weight", b.weight({cout, cin, 3, 3})}, {"bias", b.weight({cout})},
                                      {"strides", Builder::ints({2, 2})}, {"pad_type", Builder::text("same")}}, out);
  return b.op("relu", {{"x", Builder::name(c)}}, out);
}

// The mel is reshaped to a one-channel image, passed through two convolutions, and its frames are
// moved to axis 1 and flattened to 32·32 = 1024 features. A linear then lifts them to 1536, the
// conformer blocks follow, and a final projection gives 2560.
Builder audioEncoder(int blocks) {
  Builder b;
  b.fn.name = "main";
  b.fn.opset = "ios18";
  b.fn.inputs.push_back({"mel_spec", {mil::DataType::Float16, {1, kFrames, kMels}, false}});
  const std::string image = b.op("reshape", {{"x", Builder::name("mel_spec")}, {"shape", Builder::ints({1, 1, kFrames, kMels})}}, {1, 1, kFrames, kMels});
  const std::string c1 = conv2d(b, image, 1, kConv1, {1, kConv1, kFrames / 2, kMels / 2});
  const std::string c2 = conv2d(b, c1, kConv1, kConv2, {1, kConv2, kTokens, kMels / 4});
  const std::string frames = b.op("transpose", {{"x", Builder::name(c2)}, {"perm", Builder::ints({0, 2, 1, 3})}}, {1, kTokens, kConv2, kMels / 4});
  const mil::Shape flat = {1, kTokens, kConv2 * kMels / 4}, s = {1, kTokens, kWidth};
  std::string h = b.linear(b.op("reshape", {{"x", Builder::name(frames)}, {"shape", Builder::ints(flat)}}, flat), flat, kWidth);
  for (int i = 0; i < blocks; ++i) {
    h = feedForward(b, h, s);
    h = attention(b, h, s);
    h = convolution(b, h, s);
    // Each block ends with a layer norm after its second half-step feed-forward.
    h = b.norm(feedForward(b, h, s), s);
  }
  b.linear(h, s, kHidden);
  // The final linear is the last operation, so renaming its single output makes it the function
  // output; no later operation refers to the old v-name.
  b.fn.operations.back().outputs.front().name = "audio_embeddings";
  b.fn.outputs = {"audio_embeddings"};
  return b;
}

void BM_E4BAudioEncoder(benchmark::State& state) {
  const int blocks = int(state.range(0));
  QTemporaryDir dir(QDir::tempPath() + "/gemma4-audio-bench-XXXXXX");
  {
    // The Builder lives only in this scope, so the program and the weight buffer are released
    // before the model loads.
    Builder b = audioEncoder(blocks);
    mil::Program program;
    program.version = "1.3";
    program.functions.push_back(std::move(b.fn));
    QDir(dir.path()).mkpath("weights");
    QFile mil(dir.filePath("model.mil")), blob(dir.filePath("weights/weight.bin"));
    // If either file cannot be opened, the run is reported as an error and ends before loading
    // anything.
    if (!mil.open(QIODevice::WriteOnly) || !blob.open(QIODevice::WriteOnly)) return state.SkipWithError("cannot write the model");
    mil.write(QByteArray::fromStdString(mil::writeProgram(program)));
    blob.write(reinterpret_cast<const char*>(b.weights.data()), qint64(b.weights.size()));
    // Reported in MiB: the blob file size in bytes divided by 2^20.
    state.counters["weight_MB"] = double(b.weights.size()) / (1 << 20);
  }
  coreml::ModelConfiguration configuration;
  configuration.threads = ml::computeThreads();
  auto model = coreml::Model::load(dir.path().toStdString(), configuration);
  MultiArray mel({1, kFrames, kMels}, MultiArrayDataType::Float16);
  // A deterministic input that repeats every 97 elements, ranging from -0.5 up to 96/97 - 0.5 ≈
  // 0.49.
  for (int64_t i = 0; i < kFrames * kMels; ++i) mel.setFloat(i, float(i % 97) / 97.0f - 0.5f);
  const coreml::FeatureProvider inputs{{"mel_spec", mel}};
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
  state.counters["blocks"] = blocks;
}
// Three wall-clock iterations per argument; the 12-block run is the full encoder.
BENCHMARK(BM_E4BAudioEncoder)->Arg(1)->Arg(2)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
