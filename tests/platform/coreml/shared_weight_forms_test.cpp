// The forms a model's kernels make of its weights (packed or re-laid-out rows) are made once
// and shared by the graphs of every input size. One weight read by several operations under
// other shapes, biases or kernels must still give each its own form: a model whose operations
// all view one blob computes what the same model with a copy per operation computes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ModelFolder.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/Model.h"

namespace parlwise::coreml::test {
namespace {

constexpr int64_t kLength = 96;

std::vector<uint8_t> floats(int count, int seed) {
  std::vector<uint8_t> bytes(size_t(count) * 4);
  for (int i = 0; i < count; ++i) {
    const float v = float((i * 37 + seed * 11) % 13 - 6) / 8;
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  return bytes;
}

std::string constant(const std::string& name, const std::string& shape, uint64_t offset) {
  const std::string type = "tensor<fp32, " + shape + ">";
  return "    " + type + " " + name + " = const()[val = " + type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
         std::to_string(offset) + ")))];\n";
}

// Two convolutions over one weight with other biases and one over that weight as another
// shape; a convolution and a transposed convolution over a second weight of one shape.
// `shared`: the operations of each weight view one blob; else each has a copy of its own.
ModelFolder program(bool shared) {
  std::vector<Blob> blobs = {{2, floats(24, 1)}, {2, floats(4, 2)}, {2, floats(4, 3)}, {2, floats(12, 4)}};
  if (!shared) blobs.insert(blobs.end(), {{2, floats(24, 1)}, {2, floats(24, 1)}, {2, floats(12, 4)}});
  std::vector<uint64_t> at;
  const std::vector<uint8_t> file = blobFile(blobs, &at);
  const uint64_t wb = shared ? at[0] : at[4], wc = shared ? at[0] : at[5], wd = shared ? at[3] : at[6];
  const std::string window = ", strides = tensor<int32, [1]>([1]), dilations = tensor<int32, [1]>([1]), groups = int32(1), pad_type = string(\"valid\"))";
  std::string mil = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 2, 96]> x) {\n";
  mil += constant("wa", "[4, 2, 3]", at[0]) + constant("wb", "[4, 2, 3]", wb) + constant("wc", "[2, 2, 6]", wc) +
         constant("we", "[2, 2, 3]", at[3]) + constant("wd", "[2, 2, 3]", wd) + constant("b1", "[4]", at[1]) + constant("b2", "[4]", at[2]);
  mil += "    tensor<fp32, [1, 4, 94]> ya = conv(x = x, weight = wa, bias = b1" + window + ";\n";
  mil += "    tensor<fp32, [1, 4, 94]> yb = conv(x = x, weight = wb, bias = b2" + window + ";\n";
  mil += "    tensor<fp32, [1, 2, 91]> yc = conv(x = x, weight = wc" + window + ";\n";
  mil += "    tensor<fp32, [1, 2, 94]> ye = conv(x = x, weight = we" + window + ";\n";
  mil += "    tensor<fp32, [1, 2, 98]> yd = conv_transpose(x = x, weight = wd" + window + ";\n";
  mil += "  } -> (ya, yb, yc, ye, yd);\n}\n";
  return ModelFolder(mil, file);
}

MultiArray input(int64_t length) {
  MultiArray x({1, 2, length}, MultiArrayDataType::Float32);
  std::vector<float> v(size_t(2 * length));
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(int(i * 7 % 17) - 8) / 16;
  x.assignFloats(v);
  return x;
}

TEST(SharedWeightForms, EveryGraphOfAModelTakesTheFormsOfItsOwnOperations) {
  const ModelFolder sharedFolder = program(true), separateFolder = program(false);
  ModelConfiguration configuration;
  configuration.threads = 3;
  configuration.graphAtLoad = false;
  auto shared = Model::load(sharedFolder.path(), configuration);
  shared->allowShorter("x", 2);
  // Packed products from 64 positions, tap-major rows below them, the full size at the end.
  for (int64_t length : {kLength, int64_t(40), int64_t(70), int64_t(20), kLength}) {
    SCOPED_TRACE(length);
    ModelConfiguration fresh;
    fresh.threads = 3;
    auto separate = Model::load(separateFolder.path(), fresh);  // a cache of its own per size
    if (length < kLength) separate->allowShorter("x", 2);
    const FeatureProvider got = shared->prediction({{"x", input(length)}});
    const FeatureProvider want = separate->prediction({{"x", input(length)}});
    for (const char* name : {"ya", "yb", "yc", "ye", "yd"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(got.multiArray(name) && want.multiArray(name));
      EXPECT_EQ(got.multiArray(name)->shape(), want.multiArray(name)->shape());
      EXPECT_EQ(got.multiArray(name)->toFloats(), want.multiArray(name)->toFloats());
    }
  }
}

// A load that keeps no graph still checks the program.
TEST(SharedWeightForms, ALoadWithoutAGraphStillRefusesABadProgram) {
  const ModelFolder bad(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
            tensor<fp32, [1, 4]> y = no_such_operation(x = x);
        } -> (y);
})");
  ModelConfiguration configuration;
  configuration.graphAtLoad = false;
  try {
    Model::load(bad.path(), configuration);
    ADD_FAILURE() << "an unknown operation loaded";
  } catch (const CoreMLError& e) {
    EXPECT_EQ(e.code(), CoreMLErrorCode::unsupportedOperation) << e.what();
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
