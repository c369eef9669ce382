/*
 * Checks sampleToken with a table of logits, settings, recent ids and a fixed uniform draw, where
 * each expected id can be worked out by hand. It then checks the code-0 preset's suppressed ids
 * and its 64-code repetition window. Last, it checks that the system source returns values in [0,
 * 1) on a 2^-24 grid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tts/qwen3/Qwen3TTSSampler.h"

namespace parlwise {
namespace {

// A source that returns u on every call, so the draw in each row is fixed.
UniformSource fixed(double u) {
  return [u] { return u; };
}

// Neutral settings with no repetition window, suppressed range or kept id; a topK of 0 puts no
// top-k limit on the plain() rows.
SamplingParams plain(int topK = 0) { return {1.0f, topK, 1.0f, 1.0f, 0, std::nullopt, -1}; }

// Changes a copy of p through the lambda; the auto parameter makes this a function template.
SamplingParams with(SamplingParams p, auto change) {
  change(p);
  return p;
}

struct SamplerCase {
  const char* name;
  std::vector<float> logits;
  SamplingParams params;
  std::vector<int32_t> recent;
  double u;
  int32_t expected;
};

TEST(Sampler, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  // Traces: logits 0 and ln 3 give shares 0.25/0.75, so a draw of 0.24 picks 0 and 0.26 picks 1;
  // temperature 0.5 doubles them to shares 0.1/0.9; a penalty of 2 turns 3 into 1.5 just once, so
  // it stays above 1.4; -1 times 2 is -2, which is below -1.5; with top-p 0.6, ids 0 and 1 reach
  // 0.8, and 0.99 falls in id 1's 0.375 share.
  const std::vector<SamplerCase> cases{
      {"top-1 keeps the best", {1, 5, 2}, plain(1), {}, 0.99, 1},
      {"ties at the threshold all stay (first)", {5, 5, 2}, plain(1), {}, 0.2, 0},
      {"ties at the threshold all stay (second)", {5, 5, 2}, plain(1), {}, 0.8, 1},
      {"suppressed range, kept id survives", {0, 0, 10, 9, 10, 0},
       with(plain(1), [](auto& p) { p.suppressRange = std::pair{2, 5}, p.suppressKeepID = 3; }), {}, 0.5, 3},
      {"penalty applies once per id", {3, 1.4f},
       with(plain(1), [](auto& p) { p.repetitionPenalty = 2, p.repetitionWindow = 64; }), {0, 0, 0}, 0.5, 0},
      {"penalty window 1 sees the last id only", {3, 2},
       with(plain(1), [](auto& p) { p.repetitionPenalty = 2, p.repetitionWindow = 1; }), {1, 0}, 0.5, 1},
      {"penalty window 2", {3, 2}, with(plain(1), [](auto& p) { p.repetitionPenalty = 2, p.repetitionWindow = 2; }),
       {1, 0}, 0.5, 0},
      {"penalty multiplies a negative logit", {-1, -1.5f},
       with(plain(1), [](auto& p) { p.repetitionPenalty = 2, p.repetitionWindow = 8; }), {0, 7}, 0.5, 1},
      {"draw below the first share", {0, std::log(3.0f)}, plain(), {}, 0.24, 0},
      {"draw above the first share", {0, std::log(3.0f)}, plain(), {}, 0.26, 1},
      {"temperature sharpens (1:9)", {0, std::log(3.0f)}, with(plain(), [](auto& p) { p.temperature = 0.5f; }), {}, 0.09, 0},
      {"temperature sharpens (1:9), above", {0, std::log(3.0f)}, with(plain(), [](auto& p) { p.temperature = 0.5f; }), {}, 0.11, 1},
      {"top-p keeps the id that reaches it", {std::log(0.5f), std::log(0.3f), std::log(0.2f)},
       with(plain(), [](auto& p) { p.topP = 0.6f; }), {}, 0.99, 1},
      {"degenerate softmax falls back to the best logit", {1, inf, 2}, plain(), {}, 0.1, 1},
      {"a draw of 0 never picks an excluded id", {0, 0, 5}, plain(1), {}, 0.0, 2},
      {"rounding short of the draw takes the most likely", {0, 1}, plain(), {}, 1.0, 1},
  };
  for (const SamplerCase& c : cases)
    EXPECT_EQ(sampleToken(c.logits, c.params, c.recent, fixed(c.u)), c.expected) << c.name;
}

TEST(Sampler, CodeZeroSetAllowsOnlyAudioCodesAndTheEndCode) {
  std::vector<float> logits(3072, 0.f);
  logits[2100] = 100;  // a speaker id: suppressed
  logits[2150] = 50;   // the end of speech: kept
  // Id 2100 scores highest but is suppressed; 2150 is kept.
  EXPECT_EQ(sampleToken(logits, SamplingParams::code0(), {}, fixed(0.5)), 2150);
  logits[2150] = 0;
  logits[17] = 40;
  EXPECT_EQ(sampleToken(logits, SamplingParams::code0(), std::vector<int32_t>{3, 5}, fixed(0.5)), 17);
  // Penalised once among the last 64 codes, not when older.
  std::vector<int32_t> recent(65, 1);
  recent.front() = 17;
  logits.assign(3072, 0.f);
  logits[17] = 2.0f;
  logits[18] = 1.95f;
  // The 17 is the oldest of 65 codes, outside the last 64, so its 2.0 is not penalised and beats
  // 18's 1.95.
  EXPECT_EQ(sampleToken(logits, with(SamplingParams::code0(), [](auto& p) { p.topK = 1; }), recent, fixed(0.5)), 17);
  recent.front() = 1;
  recent.back() = 17;
  // Now 17 is the newest code, so the penalty takes its 2.0 below 1.95 and 18 wins.
  EXPECT_EQ(sampleToken(logits, with(SamplingParams::code0(), [](auto& p) { p.topK = 1; }), recent, fixed(0.5)), 18);
}

TEST(Sampler, SystemSourceDrawsIn24Bits) {
  const UniformSource u = systemUniformSource();
  for (int i = 0; i < 1000; ++i) {
    const double v = u();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    // v times 2^24 is a whole number, so v lies on the 2^-24 grid.
    ASSERT_EQ(v * double(1 << 24), std::floor(v * double(1 << 24)));
  }
}

}  // namespace
}  // namespace parlwise
