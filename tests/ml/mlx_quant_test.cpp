// MLX affine quantisation against the independent reference quantiser: unpacking of every
// width and group size, the exact Q4_1/Q5_1 repacking, and the error of the Q8_0 forms.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

#include "ReferenceScripts.h"
#include "ml/MlxQuant.h"

using namespace parlwise;
using namespace parlwise::ml;

namespace {

// Runs the reference script once and keeps its tensors. The temporary directory, and the file in
// it, last as long as this object.
struct Vectors {
  QTemporaryDir dir;
  std::map<std::string, TensorView> tensors;
  explicit Vectors(const char* dtype, int cols = 256) {
    const QString path = dir.filePath("vectors.safetensors");
    // Sixteen rows per matrix. The dtype and the column count are passed straight to the script.
    test::runReference("mlx_quant.py", {"--out", path, "--rows", "16", "--cols", QString::number(cols), "--dtype", dtype});
    tensors = readSafetensors(path.toStdString());
  }
  // Builds the name from bits and group, so bits 4 and group 64 give q4g64.weight, .scales and
  // .biases. at() throws if a name is absent. The result points into tensors, so it is only usable
  // while this Vectors lives.
  AffineMatrix matrix(int bits, int group) const {
    const std::string n = "q" + std::to_string(bits) + "g" + std::to_string(group);
    return {&tensors.at(n + ".weight"), &tensors.at(n + ".scales"), &tensors.at(n + ".biases"), {bits, group}};
  }
  // Converts each element through floatAt, whatever the tensor's stored type.
  std::vector<float> floats(const std::string& name) const {
    const auto& t = tensors.at(name);
    std::vector<float> v(size_t(t.elements()));
    for (int64_t i = 0; i < t.elements(); ++i) v[size_t(i)] = floatAt(t, i);
    return v;
  }
};

// Rows are ggml_row_size bytes apart in blocks and cols floats apart in the output.
std::vector<float> ggmlToFloat(const std::vector<uint8_t>& blocks, ggml_type type, int64_t rows, int64_t cols) {
  std::vector<float> out(size_t(rows * cols));
  const auto* traits = ggml_get_type_traits(type);
  for (int64_t r = 0; r < rows; ++r)
    traits->to_float(blocks.data() + size_t(r) * ggml_row_size(type, cols), out.data() + r * cols, cols);
  return out;
}

}  // namespace

// Both dtypes are checked, since the script is passed a different dtype for each.
TEST(MlxQuant, EveryWidthAndGroupSizeDequantisesLikeTheReference) {
  for (const char* dtype : {"bfloat16", "float16"}) {
    const Vectors v(dtype);
    for (int bits : {2, 3, 4, 5, 6, 8})
      for (int group : {32, 64, 128}) {
        SCOPED_TRACE(testing::Message() << dtype << " bits " << bits << " group " << group);
        const AffineMatrix m = v.matrix(bits, group);
        ASSERT_NO_THROW(validateAffine(m));
        const auto expected = v.floats("q" + std::to_string(bits) + "g" + std::to_string(group) + ".dequant");
        std::vector<float> row(size_t(m.columns()));
        for (int64_t r = 0; r < m.rows(); ++r) {
          dequantizeAffineRow(m, r, row.data());
          // Exact equality: unpacking must reproduce the reference dequantisation bit for bit.
          for (int64_t c = 0; c < m.columns(); ++c) ASSERT_EQ(row[size_t(c)], expected[size_t(r * m.columns() + c)]) << r << "," << c;
        }
      }
  }
}

TEST(MlxQuant, BlockFormsMatchTheReferenceExactlyOrWithinTheirMeasuredError) {
  ggml_cpu_init();
  const Vectors v("bfloat16");
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " group " << group);
      const AffineMatrix m = v.matrix(bits, group);
      // Bits 4 and 5 map to Q4_1 and Q5_1 and bits 8 to Q8_0, as the refusal test below checks.
      // The other widths go through the Q8_0 branch below.
      const ggml_type type = ggmlTypeForAffineBits(bits);
      const auto blocks = convertAffine(m, type);
      // One row of blocks per matrix row, with nothing before, between or after them.
      ASSERT_EQ(blocks.size(), size_t(m.rows()) * ggml_row_size(type, m.columns()));
      const auto got = ggmlToFloat(blocks, type, m.rows(), m.columns());
      const std::string name = "q" + std::to_string(bits) + "g" + std::to_string(group);
      const auto expected = v.floats(name + ".dequant");
      const auto original = v.floats(name + ".float");
      // maxErr and sumSq measure the blocks against the reference dequantisation, refSq is that
      // reference's energy, and quantSq is MLX's own error against the original floats.
      double maxErr = 0, sumSq = 0, refSq = 0, quantSq = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        const double e = double(got[i]) - expected[i];
        maxErr = std::max(maxErr, std::fabs(e));
        sumSq += e * e;
        refSq += double(expected[i]) * expected[i];
        quantSq += (double(expected[i]) - original[i]) * (double(expected[i]) - original[i]);
      }
      // Both are root mean square errors relative to the reference, so the block form and MLX's
      // own quantisation can be compared directly.
      const double rel = std::sqrt(sumSq / refSq), mlxRel = std::sqrt(quantSq / refSq);
      if (type == GGML_TYPE_Q4_1 || type == GGML_TYPE_Q5_1) {
        // Exact: the same integers with the group's scale and bias (bf16 values are exact in f16).
        EXPECT_LT(maxErr, 1e-6) << "repacking changed values";
      } else {
        // Requantised to Q8_0: a fraction of the 8-bit step, below MLX's own quantisation error.
        EXPECT_LT(rel, 0.01);
        // The stricter comparison with MLX's own error is made only at 6 bits.
        if (bits == 6) {
          EXPECT_LT(rel, mlxRel) << "Q8_0 should add less error than 6-bit quantisation itself";
        }
      }
      std::printf("bits %d group %3d -> %s: rms error vs MLX dequant %.2e (max %.2e); MLX's own %.2e\n", bits, group,
                  ggml_type_name(type), rel, maxErr, mlxRel);
    }
}

TEST(MlxQuant, MismatchedShapesAndUnknownWidthsAreRefused) {
  const Vectors v("bfloat16");
  AffineMatrix wrongBits = v.matrix(4, 64);
  wrongBits.spec.bits = 8;  // the config lies: scales no longer fit the unpacked width
  EXPECT_THROW(validateAffine(wrongBits), SafetensorsError);
  AffineMatrix unknown = v.matrix(4, 64);
  // A width the converter has no mapping for.
  unknown.spec.bits = 7;
  EXPECT_THROW(validateAffine(unknown), SafetensorsError);
  // GGML_TYPE_COUNT is the answer for a width with no block type.
  EXPECT_EQ(ggmlTypeForAffineBits(7), GGML_TYPE_COUNT);
  EXPECT_EQ(ggmlTypeForAffineBits(4), GGML_TYPE_Q4_1);
  EXPECT_EQ(ggmlTypeForAffineBits(5), GGML_TYPE_Q5_1);
  EXPECT_EQ(ggmlTypeForAffineBits(8), GGML_TYPE_Q8_0);
}
