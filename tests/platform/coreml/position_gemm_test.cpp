// The packed convolution product against double precision, with each register tile set this
// CPU runs: rows that end inside a tile and inside a row block, positions that end inside a
// tile and a block, reductions past one depth slice, taps, dilation, reads past both ends of
// x, a batch, and threads' items split unevenly.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/coreml/ops/CpuFeatures.h"
#include "platform/coreml/ops/PositionGemm.h"

namespace parlwise::coreml::ops {
namespace {

TEST(PositionGemm, ProductsMatchDoublePrecision) {
  if (!positionGemmAvailable()) GTEST_SKIP() << "no AVX2 and FMA";
  struct Case {
    int64_t batch, rows, channels, length, taps, dilation, before, outLength;
  };
  const Case cases[] = {
      {1, 6, 4, 64, 1, 1, 0, 64},       {1, 7, 3, 100, 3, 1, 2, 100},    {2, 13, 40, 221, 7, 3, 0, 203},
      {1, 100, 8, 150, 1, 1, 0, 150},   {1, 97, 37, 90, 7, 1, 6, 90},    {1, 12, 24, 150, 7, 3, 18, 150},
      {1, 25, 5, 70, 3, 2, 3, 72},      {2, 192, 96, 40, 3, 1, 1, 40},
  };
  std::vector<PositionTiles> tileSets = {PositionTiles::avx2};
  if (cpuHasAvx512()) tileSets.push_back(PositionTiles::avx512);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (const PositionTiles tiles : tileSets)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tiles == PositionTiles::avx512 ? "avx512" : "avx2") + " rows " + std::to_string(c.rows) + " channels " +
                   std::to_string(c.channels) + " taps " + std::to_string(c.taps) + " positions " + std::to_string(c.outLength));
      const int64_t depth = c.channels * c.taps;
      std::vector<float> w(size_t(c.rows * depth)), bias(size_t(c.rows)), x(size_t(c.batch * c.channels * c.length));
      for (float& v : w) v = uniform(rng);
      for (float& v : bias) v = uniform(rng);
      for (float& v : x) v = uniform(rng);
      const PackedRows packed = packRows(w.data(), c.rows, depth, bias.data());
      const TapWindow window{c.channels, c.length, c.taps, c.dilation, c.before};
      std::vector<float> y(size_t(c.batch * c.rows * c.outLength), NAN);
      // Three uneven shares of the items, as threads take them.
      const int64_t items = positionGemmItems(packed, c.batch, c.outLength, tiles);
      for (const auto& [first, last] : {std::pair{int64_t(0), items / 3}, {items / 3, items / 3 + 1}, {items / 3 + 1, items}})
        positionGemm(packed, window, x.data(), y.data(), c.outLength, first, last, tiles);
      int reported = 0;
      for (int64_t b = 0; b < c.batch; ++b)
        for (int64_t m = 0; m < c.rows; ++m)
          for (int64_t t = 0; t < c.outLength; ++t) {
            double want = bias[size_t(m)];
            for (int64_t r = 0; r < depth; ++r) {
              const int64_t at = t + (r % c.taps) * c.dilation - c.before;
              if (at >= 0 && at < c.length)
                want += double(w[size_t(m * depth + r)]) * x[size_t((b * c.channels + r / c.taps) * c.length + at)];
            }
            const float got = y[size_t((b * c.rows + m) * c.outLength + t)];
            if (!(std::abs(got - want) <= 1e-4 * std::sqrt(double(depth))) && reported++ < 3)
              ADD_FAILURE() << "y[" << b << "][" << m << "][" << t << "] = " << got << ", want " << want;
          }
    }
}

}  // namespace
}  // namespace parlwise::coreml::ops
