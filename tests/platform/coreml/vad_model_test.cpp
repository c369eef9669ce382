// The real voice-activity models, fp32 and compressed, against reference probabilities.
#include <gtest/gtest.h>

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
