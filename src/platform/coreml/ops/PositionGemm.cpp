#include "platform/coreml/ops/PositionGemm.h"
#include "platform/coreml/ops/CpuFeatures.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include "foundation/SimdLanes.h"
#define PARLWISE_POSITION_GEMM 1
#define PARLWISE_AVX2 __attribute__((target("avx2,fma")))
#define PARLWISE_AVX512 __attribute__((target("avx512f,avx2,fma")))
#endif

namespace parlwise::coreml::ops {

namespace {

// The register tile: 6 rows by 16 positions, 12 of the 16 vector registers; with AVX-512, two
// panels (12 rows) by 32 positions, 24 of the 32.
constexpr int64_t kTileRows = 6, kTileCols = 16, kWideTileCols = 32;
// A slice of the reduction by a block of positions is gathered at a time (128 KiB, in L2); a
// tile's 16 positions of it (16 KiB) stay in L1 while the block's rows (96 x 256 weights,
// 96 KiB, in L2) stream past.
constexpr int64_t kDepthBlock = 256, kPositionBlock = 128, kRowBlock = 96;

int64_t blocks(int64_t n, int64_t block) { return (n + block - 1) / block; }

// Positions per block: at most kPositionBlock, the blocks as even as whole tiles allow, so
// that threads sharing them get even work (400 positions: 112, 112, 112, 64, not 128 x 3, 16).
int64_t positionBlock(int64_t outLength, PositionTiles tiles) {
  const int64_t cols = tiles == PositionTiles::avx512 ? kWideTileCols : kTileCols;
  return std::min(kPositionBlock, blocks(blocks(outLength, blocks(outLength, kPositionBlock)), cols) * cols);
}

}  // namespace

PackedRows packRows(const float* weights, int64_t rows, int64_t depth, const float* bias) {
  PackedRows p;
  p.rows = rows;
  p.depth = depth;
  const int64_t panels = blocks(rows, kTileRows);
  p.panels.assign(size_t(panels * depth * kTileRows), 0.0f);
  p.bias.assign(size_t(panels * kTileRows), 0.0f);
  for (int64_t m = 0; m < rows; ++m) {
    float* panel = p.panels.data() + (m / kTileRows) * depth * kTileRows + m % kTileRows;
    for (int64_t r = 0; r < depth; ++r) panel[r * kTileRows] = weights[m * depth + r];
    if (bias) p.bias[size_t(m)] = bias[m];
  }
  return p;
}

PositionTiles widestPositionTiles() { return cpuHasAvx512() ? PositionTiles::avx512 : PositionTiles::avx2; }

int64_t positionGemmItems(const PackedRows& w, int64_t batch, int64_t outLength, PositionTiles tiles) {
  return batch * blocks(outLength, positionBlock(outLength, tiles)) * blocks(w.rows, kRowBlock);
}

#ifdef PARLWISE_POSITION_GEMM

namespace {

// Positions [t0, t0 + cols) of reduction rows [r0, r0 + depth) as tiles of `width` positions,
// each tile `depth` rows of `width` values; zeros outside x.
PARLWISE_AVX2 void gather(const TapWindow& win, const float* x, int64_t r0, int64_t depth, int64_t t0, int64_t cols, int64_t width,
                          float* dst) {
  const int64_t tiles = blocks(cols, width);
  for (int64_t rr = 0; rr < depth; ++rr) {
    const int64_t r = r0 + rr, channel = r / win.taps, tap = r % win.taps;
    const float* row = x + channel * win.length;
    const int64_t shift = t0 + tap * win.dilation - win.before;
    for (int64_t j = 0; j < tiles; ++j) {
      float* out = dst + (j * depth + rr) * width;
      const int64_t s = shift + j * width;
      if (s >= 0 && s + width <= win.length) {
        for (int64_t e = 0; e < width; e += 8) _mm256_store_ps(out + e, _mm256_loadu_ps(row + s + e));
      } else {
        for (int64_t e = 0; e < width; ++e) out[e] = s + e >= 0 && s + e < win.length ? row[s + e] : 0.0f;
      }
    }
  }
}

// c[6 * Panels][2 lanes] (row stride ldc) = (first ? bias : c) + a^T b over `depth` reduction
// rows, the rows of panel p read from a + p * panelStride.
// Inlined whole into the flattened kernels below, which give it their instruction set.
template <class L, int Panels>
inline void tileOf(const float* a, int64_t panelStride, const float* b, int64_t depth, const float* bias,
                                                  bool first, float* c, int64_t ldc) {
  constexpr int kRows = int(kTileRows) * Panels;
  constexpr int64_t w = L::kWidth;
  typename L::V acc[kRows][2];
#pragma GCC unroll 12
  for (int i = 0; i < kRows; ++i) {
    acc[i][0] = first ? L::all(bias[i]) : L::load(c + i * ldc);
    acc[i][1] = first ? L::all(bias[i]) : L::load(c + i * ldc + w);
  }
  for (int64_t r = 0; r < depth; ++r, a += kTileRows, b += 2 * w) {
    const typename L::V b0 = L::load(b), b1 = L::load(b + w);
#pragma GCC unroll 12
    for (int i = 0; i < kRows; ++i) {
      const typename L::V x = L::all(a[(i / kTileRows) * panelStride + i % kTileRows]);
      acc[i][0] = L::fma(x, b0, acc[i][0]);
      acc[i][1] = L::fma(x, b1, acc[i][1]);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < kRows; ++i) {
    L::store(c + i * ldc, acc[i][0]);
    L::store(c + i * ldc + w, acc[i][1]);
  }
}

PARLWISE_AVX2 __attribute__((flatten)) void tile(const float* a, const float* b, int64_t depth, const float* bias, bool first, float* c, int64_t ldc) {
  tileOf<simd::Avx2, 1>(a, 0, b, depth, bias, first, c, ldc);
}

PARLWISE_AVX512 __attribute__((flatten)) void wideTileOf(int64_t panels, const float* a, int64_t panelStride, const float* b, int64_t depth, const float* bias, bool first,
                                float* c, int64_t ldc) {
  if (panels == 2) return tileOf<simd::Avx512, 2>(a, panelStride, b, depth, bias, first, c, ldc);
  tileOf<simd::Avx512, 1>(a, panelStride, b, depth, bias, first, c, ldc);
}

}  // namespace

bool positionGemmAvailable() { return cpuHasAvx2Fma(); }

PARLWISE_AVX2 void positionGemm(const PackedRows& w, const TapWindow& win, const float* x, float* y, int64_t outLength, int64_t first,
                                int64_t last, PositionTiles tiles) {
  alignas(64) static thread_local float gathered[kDepthBlock * kPositionBlock];
  alignas(64) float edge[2 * kTileRows * kWideTileCols];
  const bool wide = tiles == PositionTiles::avx512;
  const int64_t width = wide ? kWideTileCols : kTileCols, tileRows = wide ? 2 * kTileRows : kTileRows;
  const int64_t rowBlocks = blocks(w.rows, kRowBlock), block = positionBlock(outLength, tiles), positionBlocks = blocks(outLength, block);
  for (int64_t item = first; item < last; ++item) {
    const int64_t mb = item % rowBlocks, nb = item / rowBlocks % positionBlocks, b = item / (rowBlocks * positionBlocks);
    const int64_t m0 = mb * kRowBlock, m1 = std::min(w.rows, m0 + kRowBlock);
    const int64_t t0 = nb * block, cols = std::min(block, outLength - t0);
    const float* xb = x + b * win.channels * win.length;
    float* yb = y + b * w.rows * outLength;
    for (int64_t r0 = 0; r0 < w.depth; r0 += kDepthBlock) {
      const int64_t depth = std::min(kDepthBlock, w.depth - r0);
      gather(win, xb, r0, depth, t0, cols, width, gathered);
      for (int64_t j = 0; j < cols; j += width) {
        const float* bt = gathered + j / width * depth * width;
        for (int64_t m = m0; m < m1; m += tileRows) {
          const float* at = w.panels.data() + (m / kTileRows * w.depth + r0) * kTileRows;
          const float* bias = w.bias.data() + m;
          float* c = yb + m * outLength + t0 + j;
          const int64_t rows = std::min(tileRows, m1 - m), cut = std::min(width, cols - j);
          const int64_t panels = blocks(rows, kTileRows), panelStride = w.depth * kTileRows;
          auto run = [&](float* out, int64_t ldc) {
            if (wide) wideTileOf(panels, at, panelStride, bt, depth, bias, r0 == 0, out, ldc);
            else tile(at, bt, depth, bias, r0 == 0, out, ldc);
          };
          if (rows == panels * kTileRows && cut == width) {
            run(c, outLength);
            continue;
          }
          // A tile past the last row or position runs in a scratch tile.
          for (int64_t i = 0; i < rows && r0 > 0; ++i) std::memcpy(edge + i * width, c + i * outLength, size_t(cut) * sizeof(float));
          run(edge, width);
          for (int64_t i = 0; i < rows; ++i) std::memcpy(c + i * outLength, edge + i * width, size_t(cut) * sizeof(float));
        }
      }
    }
  }
}

#else

bool positionGemmAvailable() { return false; }
void positionGemm(const PackedRows&, const TapWindow&, const float*, float*, int64_t, int64_t, int64_t, PositionTiles) {}

#endif

}  // namespace parlwise::coreml::ops
