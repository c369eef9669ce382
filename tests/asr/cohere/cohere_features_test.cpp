// The Cohere log-mel front end against the numpy reference, its frame arithmetic, and the chunker.
#include "asr/cohere/CohereFeatureExtractor.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "CohereCheckpoints.h"
#include "ReferenceScripts.h"

namespace parlwise {
namespace {

// Normalised features are of order 1; the single-precision FFT and mel product against the
// float64 reference leave a few 1e-4 where a bin's energy sits near the guard value.
constexpr float kFeatureTolerance = 2e-3f;

using test::noise;

std::vector<float> joined(const std::vector<std::vector<float>>& chunks) {
  std::vector<float> all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

TEST(CohereFeatures, MatchTheNumpyReference) {
  const CohereFeatureExtractor extractor(CoherePreprocessorConfig::defaults());
  std::vector<float> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 16000.0f);
  // Digital silence is left out: only the dither is left, and normalising it magnifies rounding.
  for (const auto& samples : {noise(16000, 0.1f, 1), tone, noise(3200, 0.001f, 2)}) {
    QTemporaryDir dir;
    test::writeNpy(dir.filePath("in.npy"), samples, {int64_t(samples.size())});
    test::runReference("cohere_reference.py", {"features", dir.filePath("in.npy"), dir.filePath("out.npy")});
    const test::NpyArray ref = test::readNpy(dir.filePath("out.npy"));
    const CohereFeatures ours = extractor.extractFeatures(samples);
    ASSERT_EQ(ref.dim(0), ours.frames);
    ASSERT_EQ(ref.dim(1), ours.nMels);
    float worst = 0;
    for (size_t i = 0; i < ours.data.size(); ++i) worst = std::max(worst, std::fabs(ours.data[i] - ref.data[i]));
    EXPECT_LE(worst, kFeatureTolerance) << samples.size() << " samples";
  }
}

TEST(CohereFeatures, FrameCountsAndEdgeInputs) {
  const CohereFeatureExtractor extractor(CoherePreprocessorConfig::defaults());
  EXPECT_EQ(CoherePreprocessorConfig::defaults().hopLength(), 160);  // 159 if taken in double precision
  for (auto [samples, frames] : std::vector<std::pair<size_t, int>>{{0, 1}, {159, 1}, {160, 2}, {16000, 101}})
    EXPECT_EQ(extractor.extractFeatures(std::vector<float>(samples, 0.0f)).frames, frames) << samples;

  const CohereFeatures empty = extractor.extractFeatures({});
  for (float v : empty.data) EXPECT_EQ(v, 0.0f);  // one frame normalises to zero

  const std::vector<float> silence(8000, 0.0f);
  const CohereFeatures a = extractor.extractFeatures(silence), b = extractor.extractFeatures(silence);
  EXPECT_EQ(a.data, b.data);  // the dither is a function of the index
  for (float v : a.data) EXPECT_TRUE(std::isfinite(v));
}

TEST(CohereFeatures, PretrainedArraysAreUsedOnlyWhenTheirSizeFits) {
  const auto& config = CoherePreprocessorConfig::defaults();
  for (size_t wrong : {399, 401}) {
    const CohereFeatureExtractor e(config, std::nullopt, std::vector<float>(wrong, 0.5f));
    ASSERT_EQ(e.window().size(), 400u);
    EXPECT_EQ(e.window()[0], 0.0f);
    EXPECT_FLOAT_EQ(e.window()[200], 1.0f);
  }
  const CohereFeatureExtractor fitting(config, std::vector<float>(32896, 0.25f), std::vector<float>(400, 0.5f));
  EXPECT_EQ(fitting.window()[0], 0.5f);
  EXPECT_EQ(fitting.filterbank()[0], 0.25f);
  const CohereFeatureExtractor ignored(config, std::vector<float>(32895, 0.25f));
  EXPECT_NE(ignored.filterbank()[0], 0.25f);
}

TEST(CohereChunker, CutsLongAudioAndKeepsEverySample) {
  const CohereFeatureExtractor extractor(CoherePreprocessorConfig::defaults());
  const std::vector<float> short7s = noise(112000, 0.1f, 2);
  EXPECT_EQ(extractor.splitIntoChunks(short7s).size(), 1u);

  // No quiet window: only the long-chunk splitter cuts, 4.9 s to 7 s after the previous cut.
  const std::vector<float> loud20s = noise(320000, 0.1f, 3);
  const auto pieces = extractor.splitIntoChunks(loud20s);
  ASSERT_GE(pieces.size(), 3u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i].size(), 78400u);
    EXPECT_LE(pieces[i].size(), 112000u);
  }
  EXPECT_GE(pieces.back().size(), 24000u);  // a remainder under 1.5 s joins the piece before
  EXPECT_EQ(joined(pieces), loud20s);

  // Speech with pauses: cuts in the middle of quiet runs at least 7 s apart.
  std::vector<float> paused;
  for (int segment = 0; segment < 6; ++segment) {
    const auto speech = noise(64000, 0.2f, 10 + segment);
    paused.insert(paused.end(), speech.begin(), speech.end());
    paused.insert(paused.end(), 8000, 0.0f);
  }
  const auto chunks = extractor.splitIntoChunks(paused);
  EXPECT_GE(chunks.size(), 2u);
  for (const auto& c : chunks) EXPECT_LE(c.size(), 112000u + 24000u);
  EXPECT_EQ(joined(chunks), paused);
}

}  // namespace
}  // namespace parlwise
