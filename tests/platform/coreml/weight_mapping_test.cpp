// Weights are read where the weight file maps them: loading and running a model with a 64 MB
// constant adds file-backed pages, not a private copy of the constant.
#include <gtest/gtest.h>

#include <QFile>
#include <cmath>
#include <cstring>

#include "AnonymousMemory.h"
#include "ModelFolder.h"
#include "platform/coreml/Model.h"
#include "platform/coreml/mil/Types.h"

namespace parlwise::coreml::test {
namespace {

// The values cycle through i % 7 - 3 in -3..3, divided by 4, giving -0.75..0.75 in steps of 0.25.
// Every such value is exact in fp16, so the fp16 and fp32 blobs hold the same numbers. For
// example, i = 10 gives 10 % 7 - 3 = 0, so 0.
float weightAt(int64_t i) { return float(i % 7 - 3) / 4; }

// A blob of `count` values of weightAt in fp16 or fp32.
std::vector<uint8_t> weightBlob(bool half, int64_t count) {
  // Each value takes 2 bytes in fp16 or 4 bytes in fp32, written little by little with memcpy at
  // offset width * i.
  std::vector<uint8_t> bytes(size_t(count) * (half ? 2 : 4));
  for (int64_t i = 0; i < count; ++i) {
    if (half) {
      const uint16_t h = mil::floatToHalf(weightAt(i));
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    } else {
      const float v = weightAt(i);
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
  }
  return blobFile({{half ? 1u : 2u, bytes}});
}

TEST(WeightMapping, LargeConstantsAreReadFromTheMappedFile) {
  // 64 << 20 = 67,108,864 bytes.
  constexpr int64_t k64MB = 64 << 20;
  struct Case {
    const char* name;
    bool half;
    mil::Shape weight;   // [rows, columns]
    const char* body;    // computes y from x and w
    mil::Shape x, y;
    MultiArrayDataType xType;
  };
  // Every weight is exactly 64 MB: 4096 * 8192 * 2, 2048 * 8192 * 4 and 16384 * 1024 * 4 all equal
  // 67,108,864.
  const Case cases[] = {
      {"fp16 linear", true, {4096, 8192}, "linear(x = x, weight = w)", {1, 8192}, {1, 4096}, MultiArrayDataType::Float16},
      {"fp32 linear", false, {2048, 8192}, "linear(x = x, weight = w)", {1, 8192}, {1, 2048}, MultiArrayDataType::Float32},
      {"fp32 gather", false, {16384, 1024}, "gather(x = w, indices = idx, axis = int32(0))", {2}, {2, 1024},
       MultiArrayDataType::Int32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dt = c.half ? "fp16" : "fp32";
    const std::string wt = "tensor<" + dt + ", " + mil::shapeText(c.weight) + ">";
    // A case is a gather exactly when its x is Int32; x then serves as the row indices.
    const bool gather = c.xType == MultiArrayDataType::Int32;
    const std::string xt = std::string("tensor<") + (gather ? "int32" : dt.c_str()) + ", " + mil::shapeText(c.x) + ">";
    std::string mil = "program(1.3)\n{\n  func main<ios18>(" + xt + " x) {\n    " + wt + " w = const()[val = " + wt +
                      "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n";
    if (gather) mil += "    " + xt + " idx = identity(x = x);\n";
    mil += "    tensor<" + dt + ", " + mil::shapeText(c.y) + "> y = " + c.body + ";\n  } -> (y);\n}\n";
    const int64_t count = mil::elementCount(c.weight);
    // The memory bound below only means something if the constant really is 64 MB.
    ASSERT_EQ(count * (c.half ? 2 : 4), k64MB);
    auto folder = std::make_unique<ModelFolder>(mil, weightBlob(c.half, count));

    // The baseline is taken after the folder and its blob exist, so writing the weight file is not
    // counted.
    const int64_t before = anonymousBytes();
    ASSERT_GT(before, 0);
    auto model = Model::load(folder->path());
    MultiArray x(c.x, c.xType);
    std::vector<float> xs(size_t(mil::elementCount(c.x)));
    // Gather indices are 3 and 5003, both below the 16384 rows. Linear inputs cycle through
    // -0.25..0.25 in steps of 1/8.
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = gather ? float(i * 5000 + 3) : float(int(i % 5) - 2) / 8;
    x.assignFloats(xs);
    const std::vector<float> y = model->prediction({{"x", x}}).multiArray("y")->toFloats();
    const int64_t grown = anonymousBytes() - before;
    // A quarter of the constant (16 MB) is the limit; a private copy of the weight would exceed
    // it.
    EXPECT_LT(grown, k64MB / 4) << "private memory grew by " << grown / 1024 << " KiB";

    // The results are those of the weights in the file.
    const int64_t columns = c.weight[1];
    ASSERT_EQ(int64_t(y.size()), mil::elementCount(c.y));
    // Three samples are checked: the first element, one past the middle, and the last.
    for (int64_t o : {int64_t(0), int64_t(y.size()) / 2 + 1, int64_t(y.size()) - 1}) {
      double expected = 0;
      if (gather) {
        // Output o is column o % columns of row xs[o / columns]. For example, o = 2047 with 1024
        // columns selects index 5003 and column 1023.
        expected = weightAt(int64_t(xs[size_t(o / columns)]) * columns + o % columns);
      } else {
        // y[o] is the sum over k of x[k] * w[o][k], with w read row-major at o * columns + k.
        for (int64_t k = 0; k < columns; ++k) expected += double(xs[size_t(k)]) * weightAt(o * columns + k);
      }
      // The tolerance is relative: 1e-3 scaled by 1 + |expected|.
      EXPECT_NEAR(y[size_t(o)], expected, 1e-3 * (1 + std::abs(expected))) << "element " << o;
    }
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
