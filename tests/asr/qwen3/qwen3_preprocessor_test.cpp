// The Qwen3 log-mel front end against the independent numpy reference, and its edge cases.
#include "asr/qwen3/Qwen3AudioPreprocessor.h"

#include "ReferenceScripts.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace parlwise {
namespace {

// Features span about [-1.5, 2] (a unit is four decades of energy). The single-precision FFT
// leaves at most 1.4e-5 on the real speech and 2.3e-5 on a pure tone, whose bins reach down to
// the floor, against the float64 reference; the bound leaves room for other FFTW builds.
constexpr float kReferenceTolerance = 5e-5f;

std::vector<float> readWav(const QString& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

std::vector<float> noise(size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = normal(rng);
  return x;
}

std::vector<float> tone(size_t n, float hz, float amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2.0f * static_cast<float>(M_PI) * hz * static_cast<float>(i) / 16000.0f);
  return x;
}

test::NpyArray referenceMel(const std::vector<float>& samples) {
  QTemporaryDir dir;
  const QString in = dir.filePath("samples.npy"), out = dir.filePath("mel.npy");
  test::writeNpy(in, samples, {static_cast<int64_t>(samples.size())});
  test::runReference("qwen3_mel.py", {in, out});
  return test::readNpy(out);
}

struct ReferenceCase {
  const char* name;
  std::vector<float> samples;
};

TEST(Qwen3AudioPreprocessor, MatchesTheNumpyReference) {
  const std::vector<float> speech = readWav(test::fixture("speech-jfk/speech_16k.wav"));
  ASSERT_GT(speech.size(), 16000u * 5);
  std::vector<float> loudEnd(3200, 0.0f);  // only the dropped last frame sees the burst at full weight
  for (size_t i = loudEnd.size() - 30; i < loudEnd.size(); ++i) loudEnd[i] = 0.9f;
  std::vector<float> speechStart(speech.begin(), speech.begin() + 12345);

  std::vector<ReferenceCase> cases;
  cases.push_back({"real speech", speech});
  cases.push_back({"odd length of speech", speechStart});
  cases.push_back({"one hop", noise(160, 0.3f, 1)});
  cases.push_back({"shorter than the reflection", noise(250, 0.3f, 2)});
  cases.push_back({"odd length", noise(16001, 0.05f, 3)});
  cases.push_back({"tone", tone(8000, 440.0f, 0.5f)});
  cases.push_back({"loud only at the end", loudEnd});

  const Qwen3AudioPreprocessor preprocessor;
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MelFeatures ours = preprocessor.features(c.samples);
    const test::NpyArray reference = referenceMel(c.samples);
    ASSERT_EQ(reference.shape, (std::vector<int64_t>{128, ours.frames}));
    ASSERT_EQ(ours.frames, static_cast<int>(c.samples.size() / 160));
    float worst = 0.0f;
    for (size_t i = 0; i < ours.data.size(); ++i) worst = std::max(worst, std::abs(ours.data[i] - reference.data[i]));
    EXPECT_LE(worst, kReferenceTolerance);
    RecordProperty(std::string("worst_abs_diff_") + c.name, std::to_string(worst));
  }
}

TEST(Qwen3AudioPreprocessor, FrameCountsFollowTheHop) {
  const Qwen3AudioPreprocessor preprocessor;
  const std::vector<std::pair<size_t, int>> cases{{0, 0}, {1, 0}, {100, 0}, {159, 0}, {160, 1},
                                                  {319, 1}, {16000, 100}, {16001, 100}, {12345, 77}};
  for (const auto& [samples, frames] : cases) {
    const MelFeatures features = preprocessor.features(noise(samples, 0.1f, 4));
    EXPECT_EQ(features.nMels, 128);
    EXPECT_EQ(features.frames, frames) << samples;
    EXPECT_EQ(features.data.size(), static_cast<size_t>(128 * frames));
  }
  EXPECT_EQ(Qwen3AudioPreprocessor(80).features(noise(1600, 0.1f, 5)).data.size(), 80u * 10);
}

TEST(Qwen3AudioPreprocessor, SilenceIsTheFloorEverywhere) {
  const MelFeatures features = Qwen3AudioPreprocessor().features(std::vector<float>(3200, 0.0f));
  ASSERT_EQ(features.frames, 20);
  for (float v : features.data) ASSERT_EQ(v, -1.5f);
}

TEST(Qwen3AudioPreprocessor, ValuesSpanAtMostEightDecadesBelowTheMaximum) {
  std::vector<float> x = noise(16000, 0.2f, 6);
  std::fill(x.begin() + 4000, x.begin() + 8000, 0.0f);  // digital silence inside the clip
  const MelFeatures features = Qwen3AudioPreprocessor().features(x);
  const auto [low, high] = std::minmax_element(features.data.begin(), features.data.end());
  EXPECT_NEAR(*high - *low, 2.0f, 1e-5f);  // the silent part sits exactly on the floor
}

TEST(Qwen3AudioPreprocessor, LongRecordingsStopAtTheFrameCap) {
  const size_t cap = Qwen3AudioPreprocessor::kMaxFrames;
  std::vector<float> x(cap * 160 + 640, 0.0f);
  for (size_t i = cap * 160 + 240; i < x.size(); ++i) x[i] = 0.5f;  // loud only in frames past the cap
  const Qwen3AudioPreprocessor preprocessor;
  const MelFeatures longer = preprocessor.features(x);
  EXPECT_EQ(longer.frames, static_cast<int>(cap));
  x.resize(cap * 160);
  EXPECT_EQ(preprocessor.features(x).frames, static_cast<int>(cap));
  // Every kept frame is silent, yet the frames past the cap set the maximum that floors them.
  const auto [low, high] = std::minmax_element(longer.data.begin(), longer.data.end());
  EXPECT_EQ(*low, *high);
  EXPECT_GT(*low, -1.5f);
}

TEST(Qwen3AudioPreprocessor, ConcurrentCallsOnOneObjectAgree) {
  const Qwen3AudioPreprocessor preprocessor;
  const std::vector<float> x = noise(48000, 0.1f, 8);
  const MelFeatures expected = preprocessor.features(x);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (preprocessor.features(x).data != expected.data) ++mismatches[static_cast<size_t>(t)];
    });
  for (auto& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace parlwise
