#pragma once
// A product of F16, BF16, Q8_0, Q4_1 or Q5_1 weights with F32 activations for AVX2 + FMA + F16C: ggml
// converts the activations to the weights' type and widens both operands on every load, which
// leaves such a CPU at a fraction of its float rate. Here a block of 16 weight rows (32 on AVX-512)
// is widened to F32 once and multiplied against every column with the F32 activations as they are.
#include <cstdint>

namespace parlwise::ml::panel {

constexpr int64_t kPanelRows = 16;
constexpr int64_t kTileColumns = 6;

bool kernelsSupported();

// The register tiles: 16 rows by 6 columns in AVX2 halves, or 32 rows by 12 columns in whole
// AVX-512 registers where the CPU has them; the widest the CPU runs unless a test asks for the other.
enum class Tiles { avx2, avx512 };
Tiles widestTiles();
// The rows one call to `multiply` is best given: one widened panel of the tile's height.
int64_t jobRows(Tiles tiles = widestTiles());

// How the weight rows are stored: F16, BF16, or ggml's blocks of 32: Q8_0 (an F16 scale),
// Q4_1 and Q5_1 (an F16 scale and minimum; 4 bits, and a fifth from a shared 32-bit word).
enum class RowType { f16, bf16, q8_0, q4_1, q5_1 };

// Column j of the result (m floats at results[j]) = A [m, k] (row i at a + i * rowBytes) times
// column j of B, which is `segments` runs of `segmentLength` floats, run s at columns[j] +
// segmentOffsets[s] bytes: one run for a plain matrix, one per kernel row for a convolution.
// Each result gets bias[i] added when there is a bias, then erf GELU when `gelu`.
struct Product {
  const uint8_t* a;
  RowType type;
  int64_t rowBytes, m;
  int64_t segments, segmentLength;
  const int64_t* segmentOffsets;
  const char* const* columns;
  float* const* results;
  const float* bias;
  bool gelu;
};

// Rows [rowBegin, rowEnd) (rowBegin a multiple of kPanelRows) for columns [0, count), in
// panels of jobRows(tiles) rows.
void multiply(const Product& p, int64_t rowBegin, int64_t rowEnd, int64_t count, Tiles tiles = widestTiles());

// y = x * (1 + erf(x / sqrt 2)) / 2 for n floats (in place when y == x).
void geluErf(const float* x, float* y, int64_t n);

}  // namespace parlwise::ml::panel
