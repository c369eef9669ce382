#pragma once
// MLX affine quantisation (w = scale * q + bias per group of consecutive elements of a row,
// q packed LSB-first into little-endian uint32 words) turned into ggml block types.
// 2/3/4 bits become Q4_1 and 5 bits Q5_1 exactly (one block per 32 elements, each carrying its
// group's scale and bias); 6 and 8 bits are requantised to Q8_0, the closest fast form.
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "ml/Safetensors.h"

namespace parlwise::ml {

struct AffineSpec {
  int bits = 4;
  int groupSize = 64;
};

bool isSupportedAffineBits(int bits);
bool isSupportedGroupSize(int groupSize);

// The ggml type a width maps to; GGML_TYPE_COUNT for an unsupported width.
ggml_type ggmlTypeForAffineBits(int bits);

// Element `i` of a packed row.
uint32_t unpackAffine(const std::byte* rowWords, int64_t i, int bits);

// One element of a float tensor (F32/F16/BF16) by flat index; the data may be unaligned.
float floatAt(const TensorView& t, int64_t index);

// An MLX-quantised matrix: packed [rows, K * bits / 32] U32, scales and biases [rows, K / groupSize].
struct AffineMatrix {
  const TensorView* weight = nullptr;
  const TensorView* scales = nullptr;
  const TensorView* biases = nullptr;
  AffineSpec spec;
  int64_t rows() const { return weight->dim(0); }
  int64_t columns() const { return weight->dim(1) * 32 / spec.bits; }
};

// Checks that shapes and dtypes agree with `spec` (bits and group size); throws SafetensorsError (malformed) naming the tensor.
void validateAffine(const AffineMatrix& m);

// Dequantised row `r` into `out` (columns() floats).
void dequantizeAffineRow(const AffineMatrix& m, int64_t r, float* out);

// The whole matrix as ggml blocks of `type` (rows * ggml_row_size(type, columns) bytes).
std::vector<uint8_t> convertAffine(const AffineMatrix& m, ggml_type type);
// The same, written straight into `dst` of that size (a weight buffer: no second copy).
void convertAffineInto(const AffineMatrix& m, ggml_type type, uint8_t* dst);
// An 8-bit or 6-bit matrix on the Q8_0 grid in the packed int8 layout (Int8Matmul.h), into
// `dst` of that tensor's size.
void convertAffineIntoPackedInt8(const AffineMatrix& m, uint8_t* dst);

}  // namespace parlwise::ml
