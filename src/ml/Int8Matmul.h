#pragma once
// 8-bit weights on ggml's Q8_0 grid (one F16 scale per 32 inputs of a row), repacked at load
// for an integer product of our own (AVX-512 VNNI or AVX2): on x86 ggml multiplies Q8_0 one
// row and block at a time and reaches half the memory speed when decoding. The packed matrix is an I8 tensor that
// only the operations below read; ml::product and ml::embeddingRows pick them for it.
#include <ggml.h>

#include <cstdint>

namespace parlwise::ml {

// The CPU runs one of the int8 kernel sets and "PARLWISE_ML_INT8" is not "0" (a switch for
// comparing paths).
bool packedInt8Available();
// Names the packed layout this CPU path writes ("none" without one): a file holding packed
// matrices records it, so that no other layout ever reads them.
const char* packedInt8Layout();

// A packed [k inputs, rows outputs] matrix in `ctx`, not yet allocated.
ggml_tensor* newPackedInt8(ggml_context* ctx, int64_t k, int64_t rows);
bool isPackedInt8(const ggml_tensor* t);
int64_t packedInt8Inputs(const ggml_tensor* t);
int64_t packedInt8Outputs(const ggml_tensor* t);

// One group of up to 16 Q8_0 rows (row i at q8 + i * q8RowBytes) into its packed place
// `dst` (Int8Kernels.h's groupBytes(k)); rows past `rows` are zero.
void packQ8_0Group(const uint8_t* q8, size_t q8RowBytes, int64_t rows, int64_t k, uint8_t* dst);

// Row `row` of a packed matrix as k floats.
void dequantizePackedRow(const ggml_tensor* w, int64_t row, float* out);

// What a product can take on in its own pass: a decoder's step is a long chain of small
// operations, each ending at a barrier of all threads that costs more than the operation.
struct ProductExtras {
  // One token only: x RMS-normalised (over k, eps) and times this F32 [k] first.
  ggml_tensor* normWeight = nullptr;
  float normEps = 0;
  // Added to the result (F32, the result's shape).
  ggml_tensor* residual = nullptr;
  // One token only, where int8GatedInputRuns(): x is F32 [2 k], a gate then its values, and the
  // product takes silu(gate) * values (a SwiGLU) as its input.
  bool gatedInput = false;
};

// Whether this CPU runs the gated input's kernel (AVX-512).
bool int8GatedInputRuns();

// W x for x F32 [k, ...]: [outputs, ...]. The activations are quantised once, by all threads.
ggml_tensor* packedInt8Product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const ProductExtras& extras = {});
// Rows `ids` (I32 [n]) of a packed table: F32 [k, n].
ggml_tensor* packedInt8Rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids);

}  // namespace parlwise::ml
