// The embedding store's mapped tables and half-precision row scaling, and the per-layer
// projection against a double-precision forward of its formula.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4EmbeddingStore.h"
#include "gemma4/Gemma4PerLayerProjection.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;

// Every scale is a power of two, so scaling a half value is exact and the tests can compare with
// EXPECT_EQ. With the defaults, perLayerWidth() is 2×3 = 6, which matches the index 35 = 5×6+5
// used below.
Gemma4Config tinyConfig(int64_t vocab = 6, int64_t hidden = 4, int64_t layers = 2, int64_t perLayer = 3) {
  Gemma4Config c;
  c.vocabSize = vocab;
  c.hiddenSize = hidden;
  c.numLayers = layers;
  c.perLayerInputDim = perLayer;
  c.embedScale = 2.0f;
  c.pleEmbedScale = 0.5f;
  c.projectionScale = 0.25f;
  c.perLayerInputScale = 0.5f;
  c.rmsNormEps = 1e-6f;
  return c;
}

// Keeps the float values that were written as halves so that tests can compare against them.
// write() can be called again after a table is edited, as the zero-weight test does.
struct Tables {
  QTemporaryDir dir;
  Gemma4Config config;
  std::vector<float> tokens, perLayer, projection, norm;
  explicit Tables(Gemma4Config c) : config(c) {
    // The table sizes are vocab×H tokens, vocab×(layers×perLayer) per-layer values,
    // (layers×perLayer)×H projection weights and perLayer norm weights.
    const int64_t v = c.vocabSize, h = c.hiddenSize, lp = c.perLayerWidth();
    tokens = t::randomValues(size_t(v * h), 1);
    perLayer = t::randomValues(size_t(v * lp), 2);
    projection = t::randomValues(size_t(lp * h), 3);
    norm = t::randomValues(size_t(c.perLayerInputDim), 4);
    write();
  }
  void write() const {
    t::writeHalves(dir.filePath("embed_tokens.bin"), tokens);
    t::writeHalves(dir.filePath("embed_tokens_per_layer.bin"), perLayer);
    t::writeHalves(dir.filePath("per_layer_model_projection.bin"), projection);
    t::writeHalves(dir.filePath("per_layer_projection_norm.bin"), norm);
  }
};

std::vector<float> floats(const std::vector<Half>& h) {
  std::vector<float> out;
  for (Half x : h) out.push_back(halfToFloat(x));
  return out;
}

TEST(Gemma4EmbeddingStore, LooksUpScaledRowsAndRefusesTokensOutsideTheTable) {
  Tables tables(tinyConfig());
  const Gemma4EmbeddingStore store(tables.dir.path(), tables.config);
  std::vector<Half> row(6, floatToHalf(7.0f)), layers(6);
  store.lookupEmbedding(5, row.data());
  // Row 5 starts at 5×4 = 20. Each value is multiplied by embedScale 2 and the result is rounded
  // to half.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(halfToFloat(row[size_t(i)]), t::roundHalf(tables.tokens[size_t(20 + i)] * 2)) << i;
  // Only hiddenSize (4) entries are written, so the trailing 7.0 values survive.
  EXPECT_EQ(halfToFloat(row[4]), 7.0f) << "the buffer past H is left alone";
  store.lookupPerLayerEmbedding(5, layers.data());
  // Per-layer row 5 with width 6 ends at element 5×6+5 = 35, which is scaled by pleEmbedScale 0.5.
  EXPECT_EQ(halfToFloat(layers[5]), t::roundHalf(tables.perLayer[35] * 0.5f));
  // 6 equals vocabSize, so it is the first ID past the table; -1 is negative.
  for (int32_t bad : {6, -1}) {
    SCOPED_TRACE(bad);
    const std::vector<Half> before = row;
    try {
      store.lookupEmbedding(bad, row.data());
      ADD_FAILURE() << "looked up";
    } catch (const Gemma4EmbeddingStoreError& e) {
      EXPECT_EQ(e.code(), Gemma4EmbeddingStoreErrorCode::tokenIDOutOfRange);
      EXPECT_EQ(e.description(), QStringLiteral("Gemma4EmbeddingStore: token ID %1 is out of vocab range").arg(bad));
    }
    // A refused lookup leaves the output buffer untouched.
    EXPECT_EQ(row, before);
  }
  // The projection and norm accessors return the stored halves unscaled.
  EXPECT_EQ(floats(store.projectionWeights()), tables.projection);
  EXPECT_EQ(floats(store.projectionNormWeights()), tables.norm);
}

// The product is formed in half precision with the scale itself rounded to half first, for
// every pair of a table value and a scale (all 65536 table values against awkward scales).
TEST(Gemma4EmbeddingStore, ScalesInHalfPrecisionBitExactly) {
  // 0.1 and 1/3 are not exact in half, 65504 overflows for most inputs, and 1e-5 pushes products
  // into the subnormal range.
  const std::vector<float> scales = {0.1f, 2.0f, 50.596443f, 1.0f / 3, 65504.0f, 1e-5f};
  // With hiddenSize 65536 and vocab 1, a single row holds every 16-bit pattern.
  Gemma4Config c = tinyConfig(1, 65536, 1, 1);
  for (float scale : scales) {
    SCOPED_TRACE(scale);
    QTemporaryDir dir;
    std::vector<Half> all(65536);
    // Every bit pattern is used, including infinities, NaNs and subnormals.
    for (uint32_t i = 0; i < 65536; ++i) all[i] = Half(i);
    t::writeBytes(dir.filePath("embed_tokens.bin"), all.data(), all.size() * 2);
    // The other tables only need their required sizes: 1 per-layer value, 1×65536 projection
    // weights and 1 norm weight.
    t::writeBytes(dir.filePath("embed_tokens_per_layer.bin"), all.data(), 2);
    t::writeBytes(dir.filePath("per_layer_model_projection.bin"), all.data(), 65536 * 2);
    t::writeBytes(dir.filePath("per_layer_projection_norm.bin"), all.data(), 2);
    c.embedScale = scale;
    const Gemma4EmbeddingStore store(dir.path(), c);
    std::vector<Half> out(65536);
    store.lookupEmbedding(0, out.data());
    const _Float16 s = static_cast<_Float16>(scale);
    int wrong = 0;
    for (uint32_t i = 0; i < 65536; ++i) {
      _Float16 x;
      std::memcpy(&x, &all[i], 2);
      // Two half significands multiply exactly within a double's 53 bits, so converting the double
      // product to half is a single correct rounding.
      const _Float16 expected = static_cast<_Float16>(double(x) * double(s));  // exact product, rounded once
      Half bits;
      std::memcpy(&bits, &expected, 2);
      const bool nan = std::isnan(float(expected));
      // NaN results are compared only as NaN, because sign and payload bits may legitimately
      // differ.
      if (nan ? !std::isnan(halfToFloat(out[i])) : out[i] != bits) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Gemma4EmbeddingStore, RefusesTablesOfTheWrongSizeOrMissing) {
  // Error texts separate their parts with an em dash between spaces.
  const QString dash = QStringLiteral(" \u2014 ");
  {
    Tables tables(tinyConfig());
    QFile f(tables.dir.filePath("embed_tokens.bin"));
    f.open(QIODevice::Append);
    f.write("x", 1);
    f.close();
    try {
      Gemma4EmbeddingStore(tables.dir.path(), tables.config);
      ADD_FAILURE() << "opened";
    } catch (const Gemma4EmbeddingStoreError& e) {
      EXPECT_EQ(e.code(), Gemma4EmbeddingStoreErrorCode::sizeMismatch);
      // 6×4 halves × 2 bytes = 48 bytes expected, and the single appended byte makes 49.
      EXPECT_EQ(e.description(), "Gemma4EmbeddingStore: embed_tokens size mismatch" + dash + "expected 48 bytes, got 49");
    }
  }
  {
    Tables tables(tinyConfig());
    // The message ends with the system error text for the missing file.
    QFile::remove(tables.dir.filePath("per_layer_projection_norm.bin"));
    try {
      Gemma4EmbeddingStore(tables.dir.path(), tables.config);
      ADD_FAILURE() << "opened";
    } catch (const Gemma4EmbeddingStoreError& e) {
      EXPECT_EQ(e.code(), Gemma4EmbeddingStoreErrorCode::fileUnreadable);
      EXPECT_EQ(e.description(), "Gemma4EmbeddingStore: cannot read per_layer_projection_norm (per_layer_projection_norm.bin): No such file or directory");
    }
  }
}

// Rows beyond 4 GiB are reached through 64-bit offsets: a sparse table of 5 GiB whose last
// rows are the only ones written.
TEST(Gemma4EmbeddingStore, ReachesRowsPastFourGigabytesInASparseTable) {
  QTemporaryDir dir;
  // Rows are 1024×2 = 2048 bytes, so 5 GiB holds 2621440 rows; the last row's offset lies far
  // beyond what 32 bits can address.
  const int64_t hidden = 1024, vocab = (int64_t(5) << 30) / (hidden * 2);
  const Gemma4Config c = tinyConfig(vocab, hidden, 1, 1);
  const QString path = dir.filePath("embed_tokens.bin");
  const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file that reads as zeros wherever nothing was written.
  ASSERT_EQ(::ftruncate(fd, off_t(vocab * hidden * 2)), 0);
  std::vector<Half> last(static_cast<size_t>(hidden));
  // The values -3..3 doubled by embedScale 2 are exact in half.
  for (int64_t i = 0; i < hidden; ++i) last[size_t(i)] = floatToHalf(float(i % 7) - 3);
  ASSERT_EQ(::pwrite(fd, last.data(), last.size() * 2, off_t((vocab - 1) * hidden * 2)), ssize_t(last.size() * 2));
  ::close(fd);
  const int pfd = ::open(QFile::encodeName(dir.filePath("embed_tokens_per_layer.bin")).constData(), O_CREAT | O_WRONLY, 0600);
  // The per-layer table needs vocab × 1 × 1 halves.
  ASSERT_EQ(::ftruncate(pfd, off_t(vocab * 2)), 0);
  ::close(pfd);
  t::writeHalves(dir.filePath("per_layer_model_projection.bin"), std::vector<float>(size_t(hidden), 0));
  t::writeHalves(dir.filePath("per_layer_projection_norm.bin"), {1});
  const Gemma4EmbeddingStore store(dir.path(), c);
  std::vector<Half> row(static_cast<size_t>(hidden));
  store.lookupEmbedding(int32_t(vocab - 1), row.data());
  for (int64_t i = 0; i < hidden; ++i) ASSERT_EQ(halfToFloat(row[size_t(i)]), (float(i % 7) - 3) * 2) << i;
  store.lookupEmbedding(int32_t(vocab - 2), row.data());
  // The neighbouring, unwritten row comes from the sparse hole and reads as zero.
  EXPECT_EQ(halfToFloat(row[0]), 0.0f);
}

// output_l = c_in × (RMSNorm(c_proj × W_l·h) ⊙ normW + raw_l), in doubles.
std::vector<double> referenceProjection(const Tables& t, const std::vector<float>& h, const std::vector<float>& raw) {
  // The weights are rounded to half as the store holds them, while h stays in float. Row k of
  // layer l is at (l×P+k)×H. The RMS is taken over layer l's P values only, with eps inside the
  // square root.
  const Gemma4Config& c = t.config;
  const int64_t H = c.hiddenSize, L = c.numLayers, P = c.perLayerInputDim;
  std::vector<double> out(size_t(L * P));
  for (int64_t l = 0; l < L; ++l) {
    std::vector<double> s(static_cast<size_t>(P));
    double squares = 0;
    for (int64_t k = 0; k < P; ++k) {
      for (int64_t i = 0; i < H; ++i) s[size_t(k)] += double(t::roundHalf(t.projection[size_t((l * P + k) * H + i)])) * h[size_t(i)];
      s[size_t(k)] *= c.projectionScale;
      squares += s[size_t(k)] * s[size_t(k)];
    }
    const double r = 1 / std::sqrt(double(c.rmsNormEps) + squares / double(P));
    for (int64_t k = 0; k < P; ++k)
      out[size_t(l * P + k)] = c.perLayerInputScale * (s[size_t(k)] * r * t::roundHalf(t.norm[size_t(k)]) + raw[size_t(l * P + k)]);
  }
  return out;
}

// hiddenSize 16, 3 layers of 8 per-layer inputs: output width 24.
TEST(Gemma4PerLayerProjection, MatchesTheFormulaLayerByLayer) {
  Tables tables(tinyConfig(6, 16, 3, 8));
  auto store = std::make_shared<Gemma4EmbeddingStore>(tables.dir.path(), tables.config);
  const Gemma4PerLayerProjection projection(store, tables.config);
  const std::vector<float> h = t::randomValues(16, 11, 4), raw = t::randomValues(24, 12);
  std::vector<Half> hh, rr, out(24);
  for (float x : h) hh.push_back(floatToHalf(x));
  for (float x : raw) rr.push_back(floatToHalf(x));
  projection.project(hh.data(), rr.data(), out.data());
  const std::vector<double> expected = referenceProjection(tables, h, raw);
  // The tolerance is 0.1% relative plus 1e-4, which allows for half rounding of the output.
  for (size_t i = 0; i < 24; ++i) EXPECT_NEAR(halfToFloat(out[i]), expected[i], std::abs(expected[i]) * 1e-3 + 1e-4) << i;

  // Each layer is normalised on its own: changing layer 0's raw input leaves layer 1 alone.
  std::vector<Half> changed = rr, out2(24);
  // The first 8 entries are layer 0's raw inputs.
  for (int i = 0; i < 8; ++i) changed[size_t(i)] = floatToHalf(5);
  projection.project(hh.data(), changed.data(), out2.data());
  EXPECT_EQ(std::vector<Half>(out.begin() + 8, out.end()), std::vector<Half>(out2.begin() + 8, out2.end()));
}

// With zero weights, s is 0, so the normalised term is 0 × 1/sqrt(eps) = 0 and the output is
// 0.5×raw: 2→1, -4→-2, 1.5→0.75, 60000→30000.
TEST(Gemma4PerLayerProjection, ZeroWeightsLeaveTheScaledRawInputAndLargeValuesOverflow) {
  Tables tables(tinyConfig(6, 4, 2, 3));
  std::fill(tables.projection.begin(), tables.projection.end(), 0.0f);
  tables.write();
  auto store = std::make_shared<Gemma4EmbeddingStore>(tables.dir.path(), tables.config);
  const Gemma4PerLayerProjection projection(store, tables.config);
  std::vector<Half> h(4, floatToHalf(1)), raw = {floatToHalf(2), floatToHalf(-4), floatToHalf(1.5f), floatToHalf(60000), floatToHalf(65504),
                                                   floatToHalf(0)};
  std::vector<Half> out(6);
  projection.project(h.data(), raw.data(), out.data());
  EXPECT_EQ(halfToFloat(out[0]), 1.0f);
  EXPECT_EQ(halfToFloat(out[1]), -2.0f);
  EXPECT_EQ(halfToFloat(out[2]), 0.75f);
  EXPECT_EQ(halfToFloat(out[3]), 30000.0f);
  // With scale 4, 65504×4 = 262016 exceeds the largest half value.
  tables.config.perLayerInputScale = 4;
  const Gemma4PerLayerProjection big(store, tables.config);
  big.project(h.data(), raw.data(), out.data());
  EXPECT_TRUE(std::isinf(halfToFloat(out[4]))) << "past the half range the result is infinite, not clamped";
}

}  // namespace
}  // namespace parlwise::gemma4
