#pragma once
// The kernels behind the packed int8 product (Int8Matmul.h): one set per instruction set, each
// compiled for it alone and reading the one packed layout below, so a matrix packed on one
// machine is read right by either set. kernels() picks the best set the CPU runs.
//
// Weights: groups of 16 output rows. A group holds, per block of 32 inputs, 544 bytes (as many
// as Q8_0): the 8-bit values + 128 as unsigned bytes in 8 quads x 16 rows x 4 inputs (one
// 64-byte load feeds one AVX-512 dot-product instruction for 16 rows, each 32-byte half one
// AVX2 product for 8), then the 16 rows' F16 scales.
// Activations: per token, the signed 8-bit inputs, then per block an F32 scale, then per block
// -128 times the block's sum, which undoes the +128 (the AVX2 set flips the weights back to
// signed instead).
#include <cstddef>
#include <cstdint>

namespace parlwise::ml::int8 {

inline constexpr int kGroupRows = 16;
inline constexpr int kBlock = 32;
inline constexpr size_t kBlockBytes = 544;  // 512 values + 16 scales
inline constexpr size_t kScalesOffset = 512;
// Names the layout above; a stored copy of a packed matrix must carry it. Change it with the layout.
inline constexpr char kLayoutTag[] = "int8-g16-b32-q4-u8";

inline size_t groupBytes(int64_t k) { return size_t(k / kBlock) * kBlockBytes; }
inline size_t activationRowBytes(int64_t k) { return size_t(k) + size_t(k / kBlock) * 8; }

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

struct Kernels {
  const char* name;
  // Tokens [0, tokens) of `x` (row t at x + t * xStride floats, k of them) into activation rows.
  void (*quantizeActivations)(const float* x, size_t xStride, int64_t tokens, int64_t k, uint8_t* out);
  void (*multiply)(const Product& p, int64_t groupBegin, int64_t groupEnd);
  // Groups a thread's share of a many-token product comes in multiples of.
  int64_t manyTokenGrain;
};

// Each set, or null when the CPU lacks its instructions.
const Kernels* vnniKernels();  // AVX-512 VNNI
const Kernels* avx2Kernels();  // AVX2 + FMA + F16C
// The fastest of them, or null.
const Kernels* kernels();
inline bool kernelsSupported() { return kernels() != nullptr; }

namespace vnni {
void quantizeActivations(const float* x, size_t xStride, int64_t tokens, int64_t k, uint8_t* out);
void multiply(const Product& p, int64_t groupBegin, int64_t groupEnd);
}  // namespace vnni
namespace avx2 {
void quantizeActivations(const float* x, size_t xStride, int64_t tokens, int64_t k, uint8_t* out);
void multiply(const Product& p, int64_t groupBegin, int64_t groupEnd);
}  // namespace avx2

}  // namespace parlwise::ml::int8
