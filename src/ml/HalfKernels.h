#pragma once
// A product of F16 weights with F32 activations for AVX2 + FMA + F16C: ggml converts the
// activations to F16 and then converts both operands again on every load, which halves its
// speed on CPUs without AVX-512. Here a block of 16 weight rows is widened to F32 once and
// multiplied against every column with F32 activations as they are.
#include <cstdint>

namespace parlwise::ml::half {

constexpr int64_t kPanelRows = 16;
constexpr int64_t kTileColumns = 6;

bool kernelsSupported();

// C [m, n] (column j at c + j * ldc) = A [m, k] (F16, row i at a + i * lda) times B, whose
// column j is `segments` runs of `segmentLength` floats, run s at columns[j] + segmentOffsets[s]
// bytes: one run for a plain matrix, one per kernel tap for a convolution.
struct Product {
  const uint16_t* a;
  int64_t lda, m;
  int64_t segments, segmentLength;
  const int64_t* segmentOffsets;
  const char* const* columns;
  float* c;
  int64_t ldc;
};

// Rows [rowBegin, rowEnd) (rowBegin a multiple of kPanelRows) for columns [0, count) of
// `columns`, whose results go to c + (firstColumn + j) * ldc.
void multiply(const Product& p, int64_t rowBegin, int64_t rowEnd, int64_t firstColumn, int64_t count);

}  // namespace parlwise::ml::half
