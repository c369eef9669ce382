#pragma once
// The AVX-512 VNNI kernels behind the packed int8 product (Int8Matmul.h), compiled for that
// instruction set alone; callers check int8KernelsSupported() first.
//
// Weights: groups of 16 output rows. A group holds, per block of 32 inputs, 544 bytes (as many
// as Q8_0): the 8-bit values + 128 as unsigned bytes in 8 quads x 16 rows x 4 inputs (one
// 64-byte load feeds one dot-product instruction for 16 rows), then the 16 rows' F16 scales.
// Activations: per token, the signed 8-bit inputs, then per block an F32 scale, then per block
// -128 times the block's sum, which undoes the +128.
#include <cstddef>
#include <cstdint>

namespace parlwise::ml::int8 {

inline constexpr int kGroupRows = 16;
inline constexpr int kBlock = 32;
inline constexpr size_t kBlockBytes = 544;  // 512 values + 16 scales
inline constexpr size_t kScalesOffset = 512;

inline size_t groupBytes(int64_t k) { return size_t(k / kBlock) * kBlockBytes; }
inline size_t activationRowBytes(int64_t k) { return size_t(k) + size_t(k / kBlock) * 8; }

bool kernelsSupported();

// Tokens [0, tokens) of `x` (row t at x + t * xStride floats, k of them) into activation rows.
void quantizeActivations(const float* x, size_t xStride, int64_t tokens, int64_t k, uint8_t* out);

// y[t * yStride + r] for rows of groups [groupBegin, groupEnd) and every token; `rows` clips
// the last group.
struct Product {
  const uint8_t* weights;
  int64_t k, rows;
  const uint8_t* activations;
  int64_t tokens;
  float* y;
  size_t yStride;
};
void multiply(const Product& p, int64_t groupBegin, int64_t groupEnd);

}  // namespace parlwise::ml::int8
