// The model API over small programs: states, output backings, strided inputs, weight
// decoders, and the typed errors of bad programs, weights and inputs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <thread>

#include "AnonymousMemory.h"
#include "ModelFolder.h"
#include "TestSupport.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/mil/Types.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory goes back at once rather than into the sanitizer's quarantine, so that what a
// model lets go shows in the process's memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace parlwise::coreml::test {
namespace {

MultiArray array(std::vector<int64_t> shape, MultiArrayDataType type, const std::vector<float>& values) {
  MultiArray a(std::move(shape), type);
  a.assignFloats(values);
  return a;
}

std::string textonly(const char* name) {
  return parlwise::test::fixture(QString("coreml/mlmodelc-export-textonly/%1/expected-macos.mlmodelc").arg(name)).toStdString();
}

const std::vector<float> kX = {1, 2, 3, 4};
std::vector<float> times(float k, const std::vector<float>& v) {
  std::vector<float> out;
  for (float x : v) out.push_back(k * x);
  return out;
}

// Two runs on one state: the second sees what the first wrote.
TEST(ModelApi, StatefulProgramsCarryTheirStateAcrossPredictions) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, MultiArrayDataType>> inputs;
    std::vector<float> firstY, secondY;
    std::vector<std::pair<std::string, std::vector<float>>> stateAfterTwo;
  };
  const auto f16 = MultiArrayDataType::Float16, f32 = MultiArrayDataType::Float32;
  const Case cases[] = {
      {"stateful-fp16", {{"x", f16}}, times(2, kX), times(3, kX), {{"state_0", times(2, kX)}}},
      {"stateful-fp32-pair", {{"x", f32}}, times(2, kX), times(5, kX), {{"state_0", times(2, kX)}, {"state_1", times(3, kX)}}},
      {"stateful-declaration-order", {{"p", f16}, {"q", f16}}, times(2, kX), times(4, kX), {{"s0", times(2, kX)}, {"s1", times(2, kX)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model::load(textonly(c.name));
    ASSERT_EQ(model->inputDescriptions().size(), c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(model->inputDescriptions()[i].name, c.inputs[i].first);
      EXPECT_EQ(model->inputDescriptions()[i].dataType, c.inputs[i].second);
    }
    ASSERT_EQ(model->stateDescriptions().size(), c.stateAfterTwo.size());
    auto state = model->makeState();
    FeatureProvider in;
    for (const auto& [name, type] : c.inputs) in.set(name, array({1, 4}, type, kX));
    EXPECT_EQ(model->prediction(in, *state).multiArray("y")->toFloats(), c.firstY);
    EXPECT_EQ(model->prediction(in, *state).multiArray("y")->toFloats(), c.secondY);
    for (const auto& [name, values] : c.stateAfterTwo) EXPECT_EQ(state->array(name)->toFloats(), values) << name;

    // A fresh state starts from zeros again; no state at all is an error.
    auto fresh = model->makeState();
    EXPECT_EQ(model->prediction(in, *fresh).multiArray("y")->toFloats(), c.firstY);
    try {
      model->prediction(in);
      ADD_FAILURE() << "stateless prediction of a stateful model";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), CoreMLErrorCode::missingInput);
    }
  }
}

constexpr const char* kDouble = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 3]> x) {
            tensor<fp32, [2, 3]> y = add(x = x, y = x);
        } -> (y);
})";

TEST(ModelApi, StridedInputsAndOutputBackings) {
  ModelFolder folder(kDouble);
  auto model = Model::load(folder.path());
  // x stored column-major: element (r, c) at c * 2 + r.
  std::vector<float> storage = {1, 4, 2, 5, 3, 6};
  MultiArray x = MultiArray::wrapping(storage.data(), {2, 3}, MultiArrayDataType::Float32, {1, 2});
  MultiArray backing({2, 3}, MultiArrayDataType::Float32);
  PredictionOptions options;
  options.outputBackings.emplace("y", backing);
  const FeatureProvider out = model->prediction({{"x", x}}, options);
  ASSERT_TRUE(out.multiArray("y")->sharesStorageWith(backing));
  EXPECT_EQ(backing.toFloats(), (std::vector<float>{2, 4, 6, 8, 10, 12}));

  // A backing of the wrong shape or type is refused before anything is written.
  for (const MultiArray& wrong : {MultiArray({3, 2}, MultiArrayDataType::Float32), MultiArray({2, 3}, MultiArrayDataType::Float16)}) {
    PredictionOptions bad;
    bad.outputBackings.emplace("y", wrong);
    EXPECT_THROW(model->prediction({{"x", x}}, bad), CoreMLError);
  }
}

// fp16 features of an fp16 program: fp16 arrays are read and written as they lie, fp32 and
// strided arrays are rounded on the way in; the result is the same either way.
TEST(ModelApi, HalfPrecisionFeaturesWhateverTheArrays) {
  ModelFolder folder("program(1.3)\n{\n  func main<ios18>(tensor<fp16, [2, 3]> x) {\n"
                     "    tensor<fp16, [2, 3]> y = mul(x = x, y = fp16(3));\n  } -> (y);\n}\n");
  auto model = Model::load(folder.path());
  const std::vector<float> x = {1.0f / 3, 0.1f, 1000.7f, -2.5f, 7e-5f, -12345.6f};
  std::vector<float> expected;
  for (float v : x) expected.push_back(mil::halfToFloat(mil::floatToHalf(mil::halfToFloat(mil::floatToHalf(v)) * 3)));
  std::vector<uint16_t> columnMajor(6);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) columnMajor[size_t(c * 2 + r)] = mil::floatToHalf(x[size_t(r * 3 + c)]);
  const std::pair<const char*, MultiArray> inputs[] = {
      {"fp16", array({2, 3}, MultiArrayDataType::Float16, x)},
      {"fp32", array({2, 3}, MultiArrayDataType::Float32, x)},
      {"strided fp16", MultiArray::wrapping(columnMajor.data(), {2, 3}, MultiArrayDataType::Float16, {1, 2})},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(model->prediction({{"x", input}}).multiArray("y")->toFloats(), expected);
    MultiArray backing({2, 3}, MultiArrayDataType::Float16);
    PredictionOptions options;
    options.outputBackings.emplace("y", backing);
    ASSERT_TRUE(model->prediction({{"x", input}}, options).multiArray("y")->sharesStorageWith(backing));
    EXPECT_EQ(backing.toFloats(), expected);
  }
}

// The blob-quantised text programs, with weight files the test writes.
TEST(ModelApi, WeightDecodersOfTextPrograms) {
  {
    // int8 data [1..8] as [2, 4]; exact = data, scaled = rows * 1/2 and 1/4.
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    ModelFolder folder(readText(QString::fromStdString(textonly("blockwise-int8-scales")) + "/model.mil"),
                       blobFile({{4, data}}), "weights.bin");
    auto model = Model::load(folder.path());
    const auto y = model->prediction({{"input", array({2, 4}, MultiArrayDataType::Float32, std::vector<float>(8, 0.0f))}})
                       .multiArray("output")->toFloats();
    EXPECT_EQ(y, (std::vector<float>{1.5f, 3, 4.5f, 6, 6.25f, 7.5f, 8.75f, 10}));
  }
  {
    // uint8 data 129 less offset 128, scaled per 32-column block, then input [1, 64] of ones
    // times the weight's transpose: 32 * 1 + 32 * 2 and 64 * 0.5.
    std::vector<uint8_t> data(128, 129);
    std::vector<uint8_t> scale(8);
    const uint16_t halves[4] = {mil::floatToHalf(1), mil::floatToHalf(2), mil::floatToHalf(0.5f), mil::floatToHalf(0.5f)};
    std::memcpy(scale.data(), halves, 8);
    ModelFolder folder(readText(QString::fromStdString(textonly("blockwise-uint8-offset")) + "/model.mil"),
                       blobFile({{3, data}, {1, scale}}), "weights.bin");
    auto model = Model::load(folder.path());
    const auto y = model->prediction({{"input", array({1, 64}, MultiArrayDataType::Float32, std::vector<float>(64, 1.0f))}})
                       .multiArray("output")->toFloats();
    EXPECT_EQ(y, (std::vector<float>{96, 32}));
  }
  {
    // (q - (-1)) * 0.5 over int8 [-1, 0, 1, 6].
    std::vector<uint8_t> data = {0xFF, 0, 1, 6};
    ModelFolder folder(readText(QString::fromStdString(textonly("quantized-constexpr")) + "/model.mil"),
                       blobFile({{4, data}}), "weights.bin");
    auto model = Model::load(folder.path());
    const auto y = model->prediction({{"input", array({4}, MultiArrayDataType::Float32, {10, 10, 10, 10})}})
                       .multiArray("output")->toFloats();
    EXPECT_EQ(y, (std::vector<float>{10, 10.5f, 11, 13.5f}));
  }
}

// fp16 values times fp16 weights read in place from the weight file: exact sums of small
// multiples of 1/8 and 1/4, whatever the storage, through fp16 and fp32 arrays; the same weight
// also feeds an elementwise op.
TEST(ModelApi, HalfPrecisionLinearOverWeightsInTheWeightFile) {
  constexpr int kOut = 3, kIn = 40;
  std::vector<uint8_t> bytes(kOut * kIn * 2);
  std::vector<float> w(kOut * kIn);
  for (int i = 0; i < kOut * kIn; ++i) {
    w[size_t(i)] = float((i * 7) % 17 - 8) / 8;
    const uint16_t h = mil::floatToHalf(w[size_t(i)]);
    std::memcpy(bytes.data() + 2 * i, &h, 2);
  }
  const std::string wt = "tensor<fp16, [3, 40]>";
  ModelFolder folder("program(1.3)\n{\n  func main<ios18>(tensor<fp16, [2, 40]> x) {\n"
                     "    " + wt + " w = const()[val = " + wt +
                         "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
                     "    tensor<fp16, [2, 3]> y = linear(x = x, weight = w);\n"
                     "    " + wt + " w2 = mul(x = w, y = fp16(2));\n  } -> (y, w2);\n}\n",
                     blobFile({{1, bytes}}));
  auto model = Model::load(folder.path());
  std::vector<float> x(2 * kIn);
  for (int i = 0; i < 2 * kIn; ++i) x[size_t(i)] = float(i % 9 - 4) / 4;
  std::vector<float> expected;
  for (int r = 0; r < 2; ++r)
    for (int o = 0; o < kOut; ++o) {
      double sum = 0;
      for (int k = 0; k < kIn; ++k) sum += double(x[size_t(r * kIn + k)]) * w[size_t(o * kIn + k)];
      expected.push_back(float(sum));
    }
  for (MultiArrayDataType type : {MultiArrayDataType::Float16, MultiArrayDataType::Float32}) {
    SCOPED_TRACE(dataTypeName(type));
    const FeatureProvider out = model->prediction({{"x", array({2, kIn}, type, x)}});
    EXPECT_EQ(out.multiArray("y")->toFloats(), expected);
    EXPECT_EQ(out.multiArray("w2")->toFloats(), times(2, w));
  }
}

// An fp16 cast of fp32 values: a product may read it unrounded, but every other reader and
// the function's output see the values rounded to fp16.
TEST(ModelApi, HalfCastIsRoundedForEveryReaderButProducts) {
  ModelFolder folder("program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 2]> x) {\n"
                     "    tensor<fp16, [1, 2]> h = cast(x = x, dtype = string(\"fp16\"));\n"
                     "    tensor<fp16, [1, 1]> p = linear(x = h, weight = tensor<fp16, [1, 2]>([[1, 1]]));\n"
                     "    tensor<fp16, [1, 2]> s = add(x = h, y = fp16(0));\n"
                     "    tensor<fp32, [1, 2]> back = cast(x = h, dtype = string(\"fp32\"));\n"
                     "  } -> (h, p, s, back);\n}\n");
  auto model = Model::load(folder.path());
  // 1 + 3/4096 lies between two fp16 values; its nearest is 1 + 1/1024.
  const float near = 1.0f + 3.0f / 4096, rounded = 1.0f + 1.0f / 1024;
  const FeatureProvider out = model->prediction({{"x", array({1, 2}, MultiArrayDataType::Float32, {near, -1})}});
  for (const char* name : {"h", "s", "back"}) EXPECT_EQ(out.multiArray(name)->toFloats(), (std::vector<float>{rounded, -1})) << name;
  // The sum of the unrounded or of the rounded values, each then rounded to fp16.
  const float p = out.multiArray("p")->floatAt(0);
  EXPECT_TRUE(p == 3.0f / 4096 || p == 1.0f / 1024) << p;
}

std::string weightProgram(uint64_t offset) {
  return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [4]> x) {\n"
         "    tensor<fp32, [4]> w = const()[val = tensor<fp32, [4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
         "offset = uint64(" + std::to_string(offset) + ")))];\n"
         "    tensor<fp32, [4]> y = add(x = x, y = w);\n  } -> (y);\n}\n";
}

std::vector<uint8_t> fourFloats() {
  std::vector<uint8_t> bytes(16);
  const float v[4] = {1, 2, 3, 4};
  std::memcpy(bytes.data(), v, 16);
  return blobFile({{2, bytes}});
}

std::vector<uint8_t> withByte(std::vector<uint8_t> file, size_t at, uint8_t value) {
  file[at] = value;
  return file;
}

// Each bad program or weight file fails to load with its own error code and a message
// naming what is wrong.
TEST(ModelApi, BadProgramsAndWeightsFailWithTypedErrors) {
  struct Case {
    const char* label;
    std::string mil;
    std::vector<uint8_t> weights;
    CoreMLErrorCode code;
    const char* mentions;
  };
  const auto good = fourFloats();
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 136);  // data cut short
  const Case cases[] = {
      {"missing semicolon", "program(1.3)\n{\n func main<ios18>(tensor<fp32, [1]> x) {\n tensor<fp32, [1]> y = relu(x = x)\n } -> (y);\n}",
       {}, CoreMLErrorCode::malformedProgram, "line 5"},
      {"unknown element type", "program(1.3)\n{ func main<ios18>(tensor<fp99, [1]> x) { } -> (x); }", {},
       CoreMLErrorCode::malformedProgram, "fp99"},
      {"undefined value", "program(1.3)\n{ func main<ios18>(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = relu(x = z); } -> (y); }", {},
       CoreMLErrorCode::malformedProgram, "'z'"},
      {"unsupported operation", "program(1.3)\n{ func main<ios18>(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = frobnicate(x = x); } -> (y); }",
       {}, CoreMLErrorCode::unsupportedOperation, "frobnicate"},
      {"declared shape disagrees", "program(1.3)\n{ func main<ios18>(tensor<fp32, [4]> x) { tensor<fp32, [5]> y = add(x = x, y = x); } -> (y); }",
       {}, CoreMLErrorCode::shapeMismatch, "'y'"},
      {"blob offset outside the file", weightProgram(4096), good, CoreMLErrorCode::corruptWeights, "outside the file"},
      {"wrong sentinel", weightProgram(64), withByte(good, 64, 0x00), CoreMLErrorCode::corruptWeights, "sentinel"},
      {"wrong blob type", weightProgram(64), withByte(good, 68, 1), CoreMLErrorCode::corruptWeights, "type code"},
      {"truncated data", weightProgram(64), truncated, CoreMLErrorCode::corruptWeights, "outside the file"},
      {"missing weight file", weightProgram(64), {}, CoreMLErrorCode::io, "weight.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModelFolder folder(c.mil, c.weights);
    try {
      Model::load(folder.path());
      ADD_FAILURE() << "loaded";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // The sound file loads and runs.
  ModelFolder folder(weightProgram(64), good);
  EXPECT_EQ(Model::load(folder.path())->prediction({{"x", array({4}, MultiArrayDataType::Float32, {1, 1, 1, 1})}})
                .multiArray("y")->toFloats(),
            (std::vector<float>{2, 3, 4, 5}));
}

TEST(ModelApi, BadInputsFailWithTypedErrors) {
  ModelFolder folder(kDouble);
  auto model = Model::load(folder.path());
  struct Case {
    const char* label;
    FeatureProvider inputs;
    CoreMLErrorCode code;
    const char* mentions;
  };
  const Case cases[] = {
      {"missing input", {{"other", MultiArray({2, 3}, MultiArrayDataType::Float32)}}, CoreMLErrorCode::missingInput, "'x'"},
      {"wrong shape", {{"x", MultiArray({3, 2}, MultiArrayDataType::Float32)}}, CoreMLErrorCode::shapeMismatch, "'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      model->prediction(c.inputs);
      ADD_FAILURE() << "predicted";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace parlwise::coreml::test

namespace parlwise::coreml::test {
namespace {

// Inputs the fuzzer once broke the runtime with: they must fail with a CoreMLError (or load).
TEST(ModelApi, FuzzRegressionsFailCleanly) {
  const QDir dir(qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/platform/coreml/fuzz-regressions");
  const QStringList cases = dir.entryList({"*.mil"}, QDir::Files);
  ASSERT_FALSE(cases.isEmpty());
  for (const QString& name : cases) {
    SCOPED_TRACE(name.toStdString());
    QFile blob(dir.filePath(QFileInfo(name).completeBaseName() + ".bin"));
    std::vector<uint8_t> weights;
    if (blob.open(QIODevice::ReadOnly)) {
      const QByteArray b = blob.readAll();
      weights.assign(b.begin(), b.end());
    }
    ModelFolder folder(readText(dir.filePath(name)), weights);
    try {
      Model::load(folder.path());
    } catch (const CoreMLError&) {
    }
  }
}

}  // namespace
}  // namespace parlwise::coreml::test

namespace parlwise::coreml::test {
namespace {

// A decoder step's cache: new_k is past_k with row `position_id` replaced by k, and a value
// read from the updated cache.
constexpr const char* kCacheStep = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 1, 2, 8, 4]> past_k, tensor<fp32, [2, 1, 2, 1, 4]> k, tensor<int32, [1]> position_id) {
            tensor<int32, [5]> b = concat(values = (tensor<int32, [3]>([0, 0, 0]), position_id, tensor<int32, [1]>([0])), axis = int32(0), interleave = bool(false));
            tensor<fp32, [2, 1, 2, 8, 4]> new_k = slice_update(x = past_k, update = k, begin = b, end = tensor<int32, [5]>([2, 1, 2, 1, 4]));
            tensor<fp32, [2, 1, 2, 8]> score = reduce_sum(x = new_k, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));
        } -> (new_k, score);
})";

float cacheAt(const MultiArray& a, int64_t layer, int64_t head, int64_t pos, int64_t d) {
  return a.floatAt(((layer * 2 + head) * 8 + pos) * 4 + d);
}

TEST(ModelApi, CacheHandedBackAsItsOwnBackingIsUpdatedInPlace) {
  ModelFolder folder(kCacheStep);
  auto model = Model::load(folder.path());
  MultiArray cache({2, 1, 2, 8, 4}, MultiArrayDataType::Float32);
  MultiArray k({2, 1, 2, 1, 4}, MultiArrayDataType::Float32), position({1}, MultiArrayDataType::Int32);
  const void* storage = cache.dataPointer();
  for (int step = 0; step < 4; ++step) {
    k.assignFloats(std::vector<float>(16, float(step + 1)));
    position.setFloat(0, float(step));
    PredictionOptions options;
    options.outputBackings.emplace("new_k", cache);
    const FeatureProvider out = model->prediction({{"past_k", cache}, {"k", k}, {"position_id", position}}, options);
    ASSERT_TRUE(out.multiArray("new_k")->sharesStorageWith(cache));
    EXPECT_EQ(out.multiArray("score")->floatAt(step), 4.0f * float(step + 1)) << "the reader sees the update";
  }
  EXPECT_EQ(cache.dataPointer(), storage);
  for (int64_t layer = 0; layer < 2; ++layer)
    for (int64_t pos = 0; pos < 8; ++pos)
      EXPECT_EQ(cacheAt(cache, layer, 1, pos, 3), pos < 4 ? float(pos + 1) : 0.0f) << layer << " " << pos;

  // Without the backing the input stays as it was and the result is a new array.
  const std::vector<float> before = cache.toFloats();
  position.setFloat(0, 6);
  const FeatureProvider copy = model->prediction({{"past_k", cache}, {"k", k}, {"position_id", position}});
  EXPECT_EQ(cache.toFloats(), before);
  EXPECT_FALSE(copy.multiArray("new_k")->sharesStorageWith(cache));
  EXPECT_EQ(cacheAt(*copy.multiArray("new_k"), 0, 0, 6, 0), 4.0f);

  // A position past the end writes the last row, never outside the cache.
  position.setFloat(0, 1000);
  const FeatureProvider past = model->prediction({{"past_k", cache}, {"k", k}, {"position_id", position}});
  EXPECT_EQ(cacheAt(*past.multiArray("new_k"), 1, 1, 7, 3), 4.0f);
}

// Readers of the cache other than the update see the cache as it was, whether the program
// reads it before the update (which may then write in place, after them) or after it (which
// then must not).
TEST(ModelApi, OtherReadersOfAnUpdatedCacheSeeItsOldRows) {
  const std::string head = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 3, 4]> past, tensor<fp32, [1, 1, 4]> row, tensor<int32, [1]> pos) {
            tensor<int32, [3]> b = concat(values = (tensor<int32, [1]>([0]), pos, tensor<int32, [1]>([0])), axis = int32(0), interleave = bool(false));
)";
  const std::string early = "            tensor<fp32, [1, 3]> seen = reduce_sum(x = past, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));\n";
  const std::string update =
      "            tensor<fp32, [1, 3, 4]> updated = slice_update(x = past, update = row, begin = b, end = tensor<int32, [3]>([1, 1, 4]));\n";
  // Products taken before the update and summed after it (one fused node) still see the old rows.
  const std::string products = "            tensor<fp32, [1, 3, 4]> a = mul(x = past, y = fp32(1));\n"
                               "            tensor<fp32, [1, 1, 4]> z = mul(x = row, y = fp32(0));\n";
  const std::string sum = "            tensor<fp32, [1, 3, 4]> s = add(x = a, y = z);\n"
                          "            tensor<fp32, [1, 3]> seen = reduce_sum(x = s, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));\n";
  const std::string tail = "        } -> (updated, seen);\n}\n";
  for (const auto& [name, body] : {std::pair{"read before the update", early + update}, std::pair{"read after the update", update + early},
                                   std::pair{"products before the update, summed after", products + update + sum}}) {
    SCOPED_TRACE(name);
    ModelFolder folder(head + body + tail);
    auto model = Model::load(folder.path());
    MultiArray cache({1, 3, 4}, MultiArrayDataType::Float32), pos({1}, MultiArrayDataType::Int32);
    MultiArray row = array({1, 1, 4}, MultiArrayDataType::Float32, {5, 5, 5, 5});
    for (int p = 0; p < 3; ++p) {
      pos.setFloat(0, float(p));
      PredictionOptions options;
      options.outputBackings.emplace("updated", cache);
      const FeatureProvider out = model->prediction({{"past", cache}, {"row", row}, {"pos", pos}}, options);
      for (int r = 0; r < 3; ++r) EXPECT_EQ(out.multiArray("seen")->floatAt(r), r < p ? 20.0f : 0.0f) << "step " << p << " row " << r;
    }
    EXPECT_EQ(cache.toFloats(), std::vector<float>(12, 5.0f));
  }
}

// A state updated by slice: the state's own memory takes the row, the rest is kept.
TEST(ModelApi, StateUpdatedBySliceKeepsEarlierRows) {
  ModelFolder folder(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, tensor<int32, [1]> pos, state<tensor<fp32, [1, 3, 4]>> cache) {
            tensor<fp32, [1, 3, 4]> old = read_state(input = cache);
            tensor<int32, [3]> b = concat(values = (tensor<int32, [1]>([0]), pos, tensor<int32, [1]>([0])), axis = int32(0), interleave = bool(false));
            tensor<fp32, [1, 1, 4]> row = expand_dims(x = x, axes = tensor<int32, [1]>([1]));
            tensor<fp32, [1, 3, 4]> updated = slice_update(x = old, update = row, begin = b, end = tensor<int32, [3]>([1, 1, 4]));
            write_state(data = updated, input = cache);
            tensor<fp32, [1, 3]> total = reduce_sum(x = updated, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));
        } -> (total);
})");
  auto model = Model::load(folder.path());
  auto state = model->makeState();
  MultiArray pos({1}, MultiArrayDataType::Int32);
  for (int p = 0; p < 3; ++p) {
    pos.setFloat(0, float(p));
    const FeatureProvider out = model->prediction({{"x", array({1, 4}, MultiArrayDataType::Float32, times(float(p + 1), {1, 1, 1, 1}))}, {"pos", pos}}, *state);
    EXPECT_EQ(out.multiArray("total")->floatAt(p), 4.0f * float(p + 1));
  }
  EXPECT_EQ(state->array("cache")->toFloats(), (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
}

// Flexible dimensions take the size of each prediction's input; each size has its graph.
TEST(ModelApi, FlexibleInputShapesRebuildTheGraphPerShape) {
  ModelFolder folder(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> x) {
            tensor<int32, [2]> s = shape(x = x);
            tensor<fp32, [1, ?]> y = softmax(x = x, axis = int32(-1));
            tensor<fp32, [?]> flat = reshape(x = y, shape = tensor<int32, [1]>([-1]));
            tensor<fp32, [?]> z = mul(x = flat, y = fp32(2));
        } -> (z, s);
})");
  auto model = Model::load(folder.path());
  ASSERT_EQ(model->inputDescriptions().front().shape, (std::vector<int64_t>{1, -1}));
  for (int64_t n : {3, 5, 3}) {
    SCOPED_TRACE(n);
    const FeatureProvider out = model->prediction({{"x", MultiArray({1, n}, MultiArrayDataType::Float32)}});
    EXPECT_EQ(out.multiArray("z")->shape(), (std::vector<int64_t>{n}));
    EXPECT_FLOAT_EQ(out.multiArray("z")->floatAt(n - 1), 2.0f / float(n));
    EXPECT_EQ(out.multiArray("s")->toFloats(), (std::vector<float>{1, float(n)}));
  }
  EXPECT_THROW(model->prediction({{"x", MultiArray({2, 3}, MultiArrayDataType::Float32)}}), CoreMLError);
}

// A fixed axis let go: shorter inputs run with every computed size worked out again (a slice's
// end clamps to what is there, a causal convolution keeps its prefix), the declared size keeps
// its own graph, and a constant sized by the axis refuses the shorter input with a typed error.
TEST(ModelApi, AFixedAxisLetGoTakesShorterInputs) {
  ModelFolder causal(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1, 6]> x) {
            tensor<fp32, [1, 1, 6]> head = slice_by_index(x = x, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 6]));
            tensor<fp32, [1, 1, 7]> padded = pad(x = head, pad = tensor<int32, [6]>([0, 0, 0, 0, 1, 0]), mode = string("constant"));
            tensor<fp32, [1, 1, 6]> mixed = conv(x = padded, weight = tensor<fp32, [1, 1, 2]>([0.5, 1]), strides = tensor<int32, [1]>([1]), dilations = tensor<int32, [1]>([1]), groups = int32(1), pad_type = string("valid"));
            tensor<fp32, [1, 6]> y = reshape(x = mixed, shape = tensor<int32, [2]>([1, -1]));
            tensor<fp32, [1, 12]> z = concat(values = (y, y), axis = int32(1), interleave = bool(false));
        } -> (z);
})");
  auto model = Model::load(causal.path());
  model->allowShorter("x", 2);
  EXPECT_EQ(model->inputDescriptions().front().shape, (std::vector<int64_t>{1, 1, -1}));
  const std::vector<float> all = {1, 2, 3, 4, 5, 6};
  const std::vector<float> full = model->prediction({{"x", array({1, 1, 6}, MultiArrayDataType::Float32, all)}}).multiArray("z")->toFloats();
  EXPECT_EQ(full, (std::vector<float>{1, 2.5, 4, 5.5, 7, 8.5, 1, 2.5, 4, 5.5, 7, 8.5}));
  for (int64_t n : {4, 1, 4}) {
    SCOPED_TRACE(n);
    const std::vector<float> head(all.begin(), all.begin() + n);
    const FeatureProvider out = model->prediction({{"x", array({1, 1, n}, MultiArrayDataType::Float32, head)}});
    std::vector<float> want(full.begin(), full.begin() + n);
    want.insert(want.end(), full.begin(), full.begin() + n);
    EXPECT_EQ(out.multiArray("z")->shape(), (std::vector<int64_t>{1, 2 * n}));
    EXPECT_EQ(out.multiArray("z")->toFloats(), want);
  }
  EXPECT_THROW(model->prediction({{"x", MultiArray({1, 1, 7}, MultiArrayDataType::Float32)}}), CoreMLError);
  EXPECT_THROW(model->allowShorter("y", 0), CoreMLError);

  ModelFolder sized(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 6]> x) {
            tensor<fp32, [6]> ramp = range_1d(start = fp32(0), end = fp32(6), step = fp32(1));
            tensor<fp32, [1, 6]> y = mul(x = x, y = ramp);
        } -> (y);
})");
  auto fixed = Model::load(sized.path());
  fixed->allowShorter("x", 1);
  try {
    fixed->prediction({{"x", MultiArray({1, 4}, MultiArrayDataType::Float32)}});
    ADD_FAILURE() << "a constant of 6 multiplied 4 values";
  } catch (const CoreMLError& e) {
    EXPECT_EQ(e.code(), CoreMLErrorCode::shapeMismatch) << e.what();
  }
  EXPECT_EQ(fixed->prediction({{"x", array({1, 6}, MultiArrayDataType::Float32, all)}}).multiArray("y")->toFloats(),
            (std::vector<float>{0, 2, 6, 12, 20, 30}));
}

// A model run at many input sizes keeps a graph for each, each with its own working memory; with
// a bound on that memory the least recently used go, and a size met again builds its graph anew.
TEST(ModelApi, KeptGraphsStayWithinTheirMemoryBound) {
  constexpr int64_t kLength = int64_t(8) << 20;  // 32 MB per value
  ModelFolder folder(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 8388608]> x) {
            tensor<fp32, [1, 8388608]> a = mul(x = x, y = fp32(2));
            tensor<fp32, [1, 8388608]> b = add(x = a, y = fp32(1));
            tensor<fp32, [1, 8388608]> c = mul(x = a, y = b);
        } -> (c);
})");
  ModelConfiguration configuration;
  configuration.graphAtLoad = false;
  configuration.keptGraphBytes = size_t(160) << 20;  // one graph of these sizes, not two
  const int64_t before = anonymousBytes();
  ASSERT_GT(before, 0);
  auto model = Model::load(folder.path(), configuration);
  model->allowShorter("x", 1);
  auto input = [](int64_t n) {
    MultiArray x({1, n}, MultiArrayDataType::Float32);
    auto* v = static_cast<float*>(x.dataPointer());
    for (int64_t i = 0; i < n; ++i) v[i] = float(i % 1000) / 100;
    return x;
  };
  for (int step = 0; step < 6; ++step) model->prediction({{"x", input(kLength - step * 65536)}});
  const int64_t grown = anonymousBytes() - before;
  // Six graphs of about 100 MB each without the bound.
  EXPECT_LT(grown, int64_t(320) << 20) << "private memory grew by " << (grown >> 20) << " MiB";
  const MultiArray again = *model->prediction({{"x", input(kLength)}}).multiArray("c");
  for (int64_t i : {int64_t(0), int64_t(999), kLength - 1}) {
    const float x = float(i % 1000) / 100;
    EXPECT_FLOAT_EQ(static_cast<const float*>(again.dataPointer())[i], (2 * x) * (2 * x + 1)) << i;
  }
}

// Letting the threads rest while other threads predict never strands a prediction: a pause
// that landed between a prediction's start and a thread taking its work left that thread
// asleep and the prediction waiting for it for good.
TEST(ModelApi, RestingThreadsNeverStrandAPrediction) {
  ModelFolder folder(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [64, 64]> x) {
            tensor<fp32, [64, 64]> y = matmul(x = x, y = x, transpose_x = bool(false), transpose_y = bool(false));
            tensor<fp32, [64, 64]> z = softmax(x = y, axis = int32(-1));
        } -> (z);
})");
  ModelConfiguration configuration;
  configuration.threads = 4;
  auto model = Model::load(folder.path(), configuration);
  const MultiArray x({64, 64}, MultiArrayDataType::Float32);
  std::atomic<bool> done{false};
  std::thread rester([&] {
    while (!done) model->restThreads();
  });
  std::vector<std::thread> predictors;
  std::atomic<int> predicted{0};
  for (int t = 0; t < 2; ++t)
    predictors.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        model->prediction({{"x", x}});
        ++predicted;
      }
    });
  for (auto& p : predictors) p.join();
  done = true;
  rester.join();
  EXPECT_EQ(predicted, 4000);
}

// A graph prepared ahead of the first prediction computes what a fresh one does (its working
// memory was touched, not its values); inputs the prediction would refuse are refused.
TEST(ModelApi, PreparedGraphsPredictAsFreshOnes) {
  const char* program = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> x) {
            tensor<fp32, [1, ?]> y = softmax(x = x, axis = int32(-1));
            tensor<fp32, [1, ?]> z = mul(x = y, y = x);
        } -> (z);
})";
  ModelFolder folder(program);
  auto prepared = Model::load(folder.path()), fresh = Model::load(folder.path());
  const MultiArray x = array({1, 4}, MultiArrayDataType::Float32, kX);
  prepared->prepare({{"x", x}});
  EXPECT_EQ(prepared->prediction({{"x", x}}).multiArray("z")->toFloats(), fresh->prediction({{"x", x}}).multiArray("z")->toFloats());
  EXPECT_THROW(prepared->prepare({{"x", MultiArray({2, 4}, MultiArrayDataType::Float32)}}), CoreMLError);
  EXPECT_THROW(prepared->prepare({}), CoreMLError);
}

TEST(ModelApi, WrongElementTypesAndStateShapesFailTyped) {
  {
    ModelFolder folder(kDouble);
    try {
      Model::load(folder.path())->prediction({{"x", MultiArray({2, 3}, MultiArrayDataType::Int32)}});
      ADD_FAILURE() << "predicted";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), CoreMLErrorCode::typeMismatch) << e.what();
    }
  }
  ModelFolder folder(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x, state<tensor<fp32, [4, 1]>> s) {
            write_state(data = x, input = s);
            tensor<fp32, [1, 4]> y = add(x = x, y = x);
        } -> (y);
})");
  try {
    Model::load(folder.path());
    ADD_FAILURE() << "loaded";
  } catch (const CoreMLError& e) {
    EXPECT_EQ(e.code(), CoreMLErrorCode::shapeMismatch) << e.what();
    EXPECT_NE(std::string(e.what()).find("state 's'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
