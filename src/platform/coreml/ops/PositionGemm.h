#pragma once
// The matrix product of one-axis convolutions over many positions: y[b][m][t] = bias[m] + the
// sum over r of w[m][r] * x[b][r / taps][t + (r % taps) * dilation - before] (zero outside x).
// The weights are packed once into panels of a few rows; the inputs of a block of positions are
// gathered per slice of the reduction into a buffer that stays in cache, and an AVX2 + FMA
// register tile (wider with AVX-512) accumulates straight into y, which keeps y channel-major
// (no transposes) and reads each input once per block of rows rather than once per row.
#include <cstdint>
#include <vector>

namespace parlwise::coreml::ops {

// The weights [rows, depth] (row-major) and a bias per row, packed for the register tile.
struct PackedRows {
  int64_t rows = 0, depth = 0;
  std::vector<float> panels;  // per panel of kTileRows rows: depth columns of kTileRows values
  std::vector<float> bias;    // rows rounded up to whole panels, zeros past the last row
};
PackedRows packRows(const float* weights, int64_t rows, int64_t depth, const float* bias);

// Where the reduction reads x [batch, channels, length]: depth = channels * taps.
struct TapWindow {
  int64_t channels = 0, length = 0, taps = 1, dilation = 1, before = 0;
};

// Whether this CPU runs the product (AVX2 and FMA).
bool positionGemmAvailable();
// The register tiles: 6 rows by 16 positions, or 12 by 32 where the CPU has AVX-512. Items and
// product take the same choice; the widest the CPU runs unless a test asks for the other.
enum class PositionTiles { avx2, avx512 };
PositionTiles widestPositionTiles();
// From this many positions (batch items times output length) the product pays; below, its
// packing and blocking gain nothing over ggml's kernels.
constexpr int64_t kPositionGemmMinPositions = 64;

// The independent work items of one product (blocks of rows by blocks of positions), which
// threads may share in any split.
int64_t positionGemmItems(const PackedRows& w, int64_t batch, int64_t outLength, PositionTiles tiles = widestPositionTiles());
// Items [first, last) of y [batch, rows, outLength] from x.
void positionGemm(const PackedRows& w, const TapWindow& win, const float* x, float* y, int64_t outLength, int64_t first, int64_t last,
                  PositionTiles tiles = widestPositionTiles());

}  // namespace parlwise::coreml::ops
