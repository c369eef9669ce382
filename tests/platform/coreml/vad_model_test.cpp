// The real voice-activity models, fp32 and compressed, against reference probabilities.
#include <gtest/gtest.h>

#include <map>

#include "VadHarness.h"

namespace parlwise::coreml::test {
namespace {

std::vector<float> speech() { return readWav(parlwise::test::fixture("speech-jfk/speech_16k.wav")); }
// Per-512-sample probabilities of the upstream model (its weights differ slightly).
std::vector<float> reference() { return readProbabilities(parlwise::test::fixture("speech-jfk/speech_16k_ort_probs.txt")); }

void report(const char* what, const Agreement& a, size_t frames) {
  ::testing::Test::RecordProperty(std::string(what) + "_agreement", std::to_string(a.share));
  ::testing::Test::RecordProperty(std::string(what) + "_mean_abs_diff", std::to_string(a.meanAbsDiff));
  std::printf("%s: agreement %.1f %%, mean |diff| %.4f over %zu frames\n", what, a.share * 100, a.meanAbsDiff, frames);
}

// Both fp32 models over the same speech: the 256 ms model against the reference combined
// eight frames at a time. The upstream reference's weights differ slightly from the compiled
// models', so the model's own published output (next test) is the tight check.
TEST(VadModel, Fp32ModelsAgreeWithReference) {
  struct Case {
    const char* folder;
    size_t frame;
    const char* label;
  };
  for (const Case& c : {Case{"silero-vad-unified-256ms-v6.0.0.mlmodelc", 4096, "256ms"},
                        Case{"silero-vad-unified-v6.0.0.mlmodelc", 512, "512"}}) {
    SCOPED_TRACE(c.folder);
    auto model = Model::load(modelPath(c.folder), {ComputeUnits::cpuAndNeuralEngine});
    const auto ours = runVad(*model, speech(), c.frame);
    const auto ref = combine(reference(), c.frame / 512);
    ASSERT_EQ(ours.size(), ref.size());
    const Agreement a = compare(ours, ref);
    report(c.label, a, ours.size());
    EXPECT_GE(a.share, 0.90);
  }
}

// The 512-sample package's own output as its authors recorded it (fp16) over a minute of
// conversation, one value per 512 samples.
TEST(VadModel, Frame512ModelMatchesItsPublishedOutput) {
  auto model = Model::load(modelPath("silero-vad-unified-v6.0.0.mlmodelc"));
  const auto ours = runVad(*model, readWav(parlwise::test::fixture("speech-yc/yc_first_minute_16k.wav")), 512);
  QFile csv(parlwise::test::fixture("speech-yc/yc_first_minute_timestamp_data_20250915_205528_2c04b81.csv"));
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  std::vector<float> published;
  const auto lines = csv.readAll().split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const auto cells = lines[i].split(',');
    if (cells.size() > 2) published.push_back(cells[2].toFloat());
  }
  ASSERT_GT(published.size(), 1800u);
  const Agreement a = compare(ours, published);
  report("512_published", a, published.size());
  EXPECT_GE(a.share, 0.99);
  EXPECT_LT(a.meanAbsDiff, 0.01);
}

}  // namespace
}  // namespace parlwise::coreml::test

namespace parlwise::coreml::test {
namespace {

// Palettised, quantised and pruned weights decode to the speech decisions of their fp32
// model, over a minute of conversation.
TEST(VadModel, CompressedVariantsDecideLikeTheirFp32Model) {
  struct Case {
    const char* fp32;
    const char* variant;
    size_t frame;
    double atLeast;
  };
  // The 512-sample model's 4-bit palettes move its probabilities by about 0.09 on average,
  // more than any other variant; its bound is what that encoding allows.
  const Case cases[] = {
      {"silero-vad-unified-256ms-v6.0.0.mlmodelc", "unified_256ms_palette_4bit.mlmodelc", 4096, 0.98},
      {"silero-vad-unified-256ms-v6.0.0.mlmodelc", "unified_256ms_int8.mlmodelc", 4096, 0.98},
      {"silero-vad-unified-256ms-v6.0.0.mlmodelc", "unified_256ms_pruned_int8.mlmodelc", 4096, 0.98},
      {"silero-vad-unified-v6.0.0.mlmodelc", "unified_palette_4bit.mlmodelc", 512, 0.90},
      {"silero-vad-unified-v6.0.0.mlmodelc", "unified_int8.mlmodelc", 512, 0.98},
  };
  const auto samples = readWav(parlwise::test::fixture("speech-yc/yc_first_minute_16k.wav"));
  std::map<std::string, std::vector<float>> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    if (!expected.count(c.fp32)) expected[c.fp32] = runVad(*Model::load(modelPath(c.fp32)), samples, c.frame);
    const auto got = runVad(*Model::load(modelPath(c.variant)), samples, c.frame);
    ASSERT_EQ(got.size(), expected[c.fp32].size());
    const Agreement a = compare(got, expected[c.fp32]);
    report(c.variant, a, got.size());
    EXPECT_GE(a.share, c.atLeast);
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
