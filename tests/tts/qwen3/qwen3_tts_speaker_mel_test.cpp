// The speaker encoder's log-mel front end against a naive double-precision DFT written from
// its definition (tests/reference/qwen3_tts_speaker_mel.py), and its padding and framing rules.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <random>

#include "ReferenceScripts.h"
#include "tts/qwen3/Qwen3TTSSpeakerMelExtractor.h"

using namespace parlwise;
using Mel = Qwen3TTSSpeakerMelExtractor;

namespace {

// Tones at 220 Hz and 3100 Hz at 24 kHz plus seeded noise; the same samples reach the reference
// through in.npy.
std::vector<float> speechLike(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.4f * float(std::sin(2 * M_PI * 220.0 * double(i) / 24000)) + 0.2f * float(std::sin(2 * M_PI * 3100.0 * double(i) / 24000)) + noise(rng);
  return x;
}

}  // namespace

TEST(Qwen3TTSSpeakerMel, MatchesTheNaiveDftReference) {
  Mel extractor;
  const struct {
    const char* what;
    size_t samples;
    int frames;
  } cases[] = {{"one second", 24000, 93}, {"short: reflections only partly filled", 300, 1}, {"exactly one frame", 256, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    const std::vector<float> audio = speechLike(c.samples, unsigned(c.samples));
    test::writeNpy(dir.filePath("in.npy"), audio, {int64_t(audio.size())});
    // The script writes the padded signal, the magnitudes, the filterbank and the mel separately,
    // so each stage is compared on its own.
    test::runReference("qwen3_tts_speaker_mel.py", {dir.filePath("in.npy"), dir.filePath("mel.npy"), "--magnitudes",
                                                     dir.filePath("mag.npy"), "--filterbank", dir.filePath("fb.npy"),
                                                     "--padded", dir.filePath("pad.npy")});
    const std::vector<float> padded = Mel::reflectPad(audio);
    EXPECT_EQ(padded, test::readNpy(dir.filePath("pad.npy")).data);

    const std::vector<float> magnitudes = extractor.magnitudeSpectrogram(padded);
    const test::NpyArray refMag = test::readNpy(dir.filePath("mag.npy"));
    ASSERT_EQ(refMag.dim(0), c.frames);
    // 513 bins per frame, half of the 1024-sample window plus one.
    ASSERT_EQ(magnitudes.size(), size_t(c.frames) * 513);
    EXPECT_LT(test::relativeError(magnitudes, refMag.data), 2e-6);

    const std::vector<float> mel = extractor.logMelSpectrogram(magnitudes, c.frames);
    const test::NpyArray refMel = test::readNpy(dir.filePath("mel.npy"));
    ASSERT_EQ(mel.size(), refMel.data.size());
    double worst = 0;
    // Log values near zero would inflate a relative error, so the worst absolute difference is
    // checked instead.
    for (size_t i = 0; i < mel.size(); ++i) worst = std::max(worst, std::abs(double(mel[i]) - refMel.data[i]));
    EXPECT_LT(worst, 1e-4) << "log-mel values, absolute";

    const test::NpyArray refBank = test::readNpy(dir.filePath("fb.npy"));
    ASSERT_EQ(extractor.melFilterbank().size(), refBank.data.size());
    // Single-precision rounding order differs from the reference by a few units in the last place.
    EXPECT_LT(test::relativeError(extractor.melFilterbank(), refBank.data), 1e-5);
  }
}

TEST(Qwen3TTSSpeakerMel, ReflectionPadMirrorsWithoutTheEdgeSampleAndLeavesTheRestZero) {
  std::vector<float> x(300);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i + 1);
  const std::vector<float> y = Mel::reflectPad(x);
  // x is 1..300, so 300 + 2·384 = 1068; the left mirror puts x[1]..x[299] at positions 383 down to
  // 85 and leaves 84 at zero, and the right mirror puts 299 at 684 down to 1 at 982.
  ASSERT_EQ(y.size(), 1068u);
  EXPECT_EQ(y[384], 1.0f);
  EXPECT_EQ(y[383], 2.0f) << "the first sample is not repeated";
  EXPECT_EQ(y[85], 300.0f);
  EXPECT_EQ(y[84], 0.0f) << "299 of the 384 places on each side can be filled";
  EXPECT_EQ(y[683], 300.0f);
  EXPECT_EQ(y[684], 299.0f);
  EXPECT_EQ(y[982], 1.0f);
  EXPECT_EQ(y[983], 0.0f);
  EXPECT_EQ(Mel::reflectPad({}).size(), 768u);
}

TEST(Qwen3TTSSpeakerMel, FramesFollowThePaddedLength) {
  Mel extractor;
  const struct {
    size_t samples;
    size_t frames;
  } cases[] = {{255, 0}, {256, 1}, {511, 1}, {512, 2}, {24000, 93}, {480000, 1875}};
  // The counts fit 1024-sample frames every 256 samples over n + 768 padded samples: 255 gives
  // 1023 samples and no frame, 512 gives 1280 samples and two frames, and 24000 gives (24768 −
  // 1024)/256 + 1 = 93.
  for (const auto& c : cases)
    EXPECT_EQ(extractor.magnitudeSpectrogram(Mel::reflectPad(std::vector<float>(c.samples, 0.1f))).size(), c.frames * 513)
        << c.samples;
}

TEST(Qwen3TTSSpeakerMel, WindowIsPeriodicAndSilenceSitsOnTheFloor) {
  Mel extractor;
  const std::vector<float>& w = extractor.hannWindow();
  ASSERT_EQ(w.size(), 1024u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[512], 1.0f) << "the divisor is 1024, so the peak sits at 512";
  EXPECT_FLOAT_EQ(w[1], w[1023]);
  // For silence every magnitude checked sits at sqrt(1e-9), and every log-mel value at log(1e-5).
  const std::vector<float> magnitudes = extractor.magnitudeSpectrogram(Mel::reflectPad(std::vector<float>(4000, 0.0f)));
  EXPECT_FLOAT_EQ(magnitudes[7], std::sqrt(1e-9f));
  for (float v : extractor.logMelSpectrogram(magnitudes, int(magnitudes.size() / 513))) ASSERT_NEAR(v, std::log(1e-5), 1e-6);
}
