// The decoder step on our runtime over a tiny two-layer program of the real feature contract:
// stepping one position at a time through the double-buffered caches must give what a full
// causal recompute gives; the masks, the swap and the errors are checked as tables.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4CoreMLEngine.h"
#include "gemma4/Gemma4KVCache.h"
#include "platform/coreml/CoreMLError.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;
using coreml::MultiArray;

// Context length shared by the model program, the config and the cache; the error text checked
// later ("[0, 12)") and StepInputs(kContext), which covers every position, both depend on it.
constexpr int64_t kContext = 12;

// Copies the tiny model's sizes so that the engine and Gemma4KVCache agree with the two-layer
// program: one KV head, one sliding-window layer and one full-attention layer.
Gemma4Config decoderConfig(int64_t context = kContext) {
  Gemma4Config c;
  c.vocabSize = t::kVocab;
  c.hiddenSize = t::kHidden;
  c.numLayers = t::kLayers;
  c.perLayerInputDim = t::kPerLayer;
  c.slidingHeadDim = t::kSlidingDim;
  c.fullHeadDim = t::kFullDim;
  c.numKVHeads = 1;
  c.numSlidingKVLayers = 1;
  c.numFullKVLayers = 1;
  c.contextLength = context;
  c.eosTokenID = t::kEos;
  return c;
}

std::vector<float> halves(const MultiArray& a) {
  std::vector<float> out;
  for (int64_t i = 0; i < a.count(); ++i) out.push_back(a.floatAt(i));
  return out;
}

// Members are initialised in declaration order, so config exists before cache{config} uses it.
// They are destroyed in reverse order, so the engine goes before the temporary folder that holds
// its model.
struct Decoder {
  QTemporaryDir dir;
  t::DecoderWeights weights{5};
  Gemma4Config config = decoderConfig();
  std::unique_ptr<Gemma4CoreMLEngine> engine;
  Gemma4KVCache cache{config};
  explicit Decoder(const QString& name = "decoder.mlmodelc", bool withEos = true) {
    // The file name decides the form written: a ".mlpackage" name gives a package that the engine
    // compiles, and the default name gives a compiled folder. withEos=false writes a program
    // lacking the required outputs.
    engine = std::make_unique<Gemma4CoreMLEngine>(t::writeModel(dir.filePath(name), t::decoderProgram(weights, kContext, withEos)), config,
                                                  coreml::ComputeUnits::cpuAndNeuralEngine);
  }
};

// Random step inputs (embedding and per-layer values) as half bits and as the sum the
// program's first line forms.
struct StepInputs {
  std::vector<std::vector<Half>> embeds, perLayer;
  std::vector<std::vector<float>> sums;
  // Seeds 100+i and 200+i give each position its own repeatable vectors, and the per-layer values
  // are drawn at amplitude 0.5. The sums are taken from the float values, not from the half bits.
  explicit StepInputs(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const auto e = t::randomValues(size_t(t::kHidden), unsigned(100 + i)), p = t::randomValues(size_t(t::kHidden), unsigned(200 + i), 0.5f);
      std::vector<Half> eh, ph;
      std::vector<float> sum;
      for (size_t k = 0; k < e.size(); ++k) eh.push_back(floatToHalf(e[k])), ph.push_back(floatToHalf(p[k])), sum.push_back(e[k] + p[k]);
      embeds.push_back(eh), perLayer.push_back(ph), sums.push_back(sum);
    }
  }
};

// Each predict call reads the cache written by earlier positions, so any mistake in masking, slot
// choice or swapping shows up as a difference from the causal recompute.
TEST(Gemma4CoreMLEngine, StepwiseDecodingWithTheCachesEqualsAFullRecompute) {
  Decoder d;
  const StepInputs in(static_cast<size_t>(kContext));
  // Computed once; row pos holds the logits a causal forward over positions 0..pos gives at pos.
  const auto reference = t::referenceLogits(d.weights, in.sums);
  for (int run = 0; run < 2; ++run) {  // a reset makes the second run independent of the first
    SCOPED_TRACE(run);
    d.cache.reset();
    for (int64_t pos = 0; pos < kContext; ++pos) {
      SCOPED_TRACE(pos);
      const Gemma4StepResult r = d.engine->predict(in.embeds[size_t(pos)].data(), in.perLayer[size_t(pos)].data(), pos, d.cache);
      const std::vector<float>& logits = reference[size_t(pos)];
      const auto best = std::max_element(logits.begin(), logits.end());
      // The tolerance is 0.02 absolute plus 0.2% relative; for example, a best logit of 5.0 may
      // differ by 0.03.
      EXPECT_NEAR(r.tokenLogit, *best, 0.02 + std::abs(*best) * 2e-3);
      EXPECT_NEAR(r.eosLogit, logits[size_t(t::kEos)], 0.02 + std::abs(logits[size_t(t::kEos)]) * 2e-3);
      std::vector<float> others = logits;
      others.erase(others.begin() + (best - logits.begin()));
      // The token ID is compared only when the winner leads the runner-up by more than 0.05, since
      // half-precision noise could flip a near tie.
      if (*best - *std::max_element(others.begin(), others.end()) > 0.05f) {
        EXPECT_EQ(r.tokenID, int32_t(best - logits.begin()));
      }
    }
  }
}

// Five columns: the causal mask opens columns 0..position with 0 and closes the rest, and the
// update mask is one-hot at position (for position 2: 0,0,0,closed,closed and 0,0,1,0,0).
TEST(Gemma4CoreMLEngine, MasksOpenEveryColumnUpToThePosition) {
  struct Case {
    int64_t position;
    std::vector<float> causal, update;
  };
  // The most negative finite half value, used as "closed" instead of an infinity.
  const float closed = -65504;
  for (const Case& c : {Case{0, {0, closed, closed, closed, closed}, {1, 0, 0, 0, 0}}, Case{2, {0, 0, 0, closed, closed}, {0, 0, 1, 0, 0}},
                        Case{4, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}}}) {
    SCOPED_TRACE(c.position);
    MultiArray causal({1, 1, 1, 5}, coreml::MultiArrayDataType::Float16), update({1, 1, 5, 1}, coreml::MultiArrayDataType::Float16);
    Gemma4CoreMLEngine::fillCausalMask(causal, c.position);
    Gemma4CoreMLEngine::fillUpdateMask(update, c.position);
    EXPECT_EQ(halves(causal), c.causal);
    EXPECT_EQ(halves(update), c.update);
    // Checks the raw bits, so the closed value must be the finite half 0xFBFF and not negative
    // infinity.
    if (c.position == 0) EXPECT_EQ(static_cast<const Half*>(causal.dataPointer())[1], 0xFBFF);
  }
}

TEST(Gemma4CoreMLEngine, SwapsTheCachesAfterEveryStepAndResetsThemInPlace) {
  Decoder d;
  const StepInputs in(2);
  // These copies share storage with the cache's buffers, so they can tell afterwards which buffer
  // moved where.
  const MultiArray current = d.cache.currentFullK(), next = d.cache.nextFullK();
  d.engine->predict(in.embeds[0].data(), in.perLayer[0].data(), 0, d.cache);
  EXPECT_TRUE(d.cache.currentFullK().sharesStorageWith(next)) << "what the model wrote is read next";
  EXPECT_TRUE(d.cache.nextFullK().sharesStorageWith(current));
  // After one step, the buffer that is now current holds what the model wrote, so it is no longer
  // all zero.
  EXPECT_NE(halves(d.cache.currentFullK()), std::vector<float>(size_t(kContext * t::kFullDim), 0.0f));
  d.cache.reset();
  for (const MultiArray* a : {&d.cache.currentSlidingK(), &d.cache.currentSlidingV(), &d.cache.currentFullK(), &d.cache.currentFullV(),
                              &d.cache.nextSlidingK(), &d.cache.nextSlidingV(), &d.cache.nextFullK(), &d.cache.nextFullV()})
    EXPECT_EQ(halves(*a), std::vector<float>(size_t(a->count()), 0.0f));
  // The buffer captured as "next" before the step is still the current one: the swap stands and
  // reset zeroed the buffers without replacing them.
  EXPECT_TRUE(d.cache.currentFullK().sharesStorageWith(next)) << "reset clears, it does not reallocate";
}

TEST(Gemma4CoreMLEngine, RefusesPositionsOutsideTheContextAndModelsWithoutTheirOutputs) {
  Decoder d;
  const StepInputs in(1);
  // kContext is the first invalid position of the half-open range [0, kContext), and -1 is the
  // first negative one.
  for (int64_t bad : {kContext, int64_t(-1)}) {
    SCOPED_TRACE(bad);
    try {
      d.engine->predict(in.embeds[0].data(), in.perLayer[0].data(), bad, d.cache);
      ADD_FAILURE() << "predicted";
    } catch (const Gemma4EngineError& e) {
      EXPECT_EQ(e.code(), Gemma4EngineErrorCode::positionOutOfRange);
      EXPECT_EQ(e.description(), QStringLiteral("Gemma4CoreMLEngine: position %1 is out of range [0, 12)").arg(bad));
    }
  }
  Decoder noEos("decoder.mlmodelc", false);
  // Captured before predict, to show afterwards that the swap already happened.
  const MultiArray before = noEos.cache.currentSlidingK();
  try {
    noEos.engine->predict(in.embeds[0].data(), in.perLayer[0].data(), 0, noEos.cache);
    ADD_FAILURE() << "predicted";
  } catch (const Gemma4EngineError& e) {
    EXPECT_EQ(e.code(), Gemma4EngineErrorCode::outputMissing);
    EXPECT_EQ(e.description(), "Gemma4CoreMLEngine: required output features (token_id / token_logit / eos_logit) missing");
  }
  // The output check comes after the prediction and the swap, so a caller that catches this error
  // finds the caches already advanced.
  EXPECT_FALSE(noEos.cache.currentSlidingK().sharesStorageWith(before)) << "the caches have advanced already";
}

// The compiled package and the ready folder hold the same program, so their results must match
// exactly, not just within a tolerance.
TEST(Gemma4CoreMLEngine, CompilesAPackageAndLoadsACompiledFolderAsItIs) {
  Decoder package("Gemma4LMDecoder-E4B.mlpackage");
  const StepInputs in(1);
  const auto fromPackage = package.engine->predict(in.embeds[0].data(), in.perLayer[0].data(), 0, package.cache);
  Decoder compiled;
  const auto fromFolder = compiled.engine->predict(in.embeds[0].data(), in.perLayer[0].data(), 0, compiled.cache);
  EXPECT_EQ(fromPackage.tokenID, fromFolder.tokenID);
  EXPECT_EQ(fromPackage.tokenLogit, fromFolder.tokenLogit);
  QTemporaryDir dir;
  // A missing model fails in the platform layer with CoreMLError, not with Gemma4EngineError.
  EXPECT_THROW(Gemma4CoreMLEngine(dir.filePath("missing.mlpackage"), decoderConfig(), coreml::ComputeUnits::all), coreml::CoreMLError);
}

}  // namespace
}  // namespace parlwise::gemma4
