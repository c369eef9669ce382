// The log-mel front end against a naive double-precision DFT of the same frames, its frame and
// soft-token counts, and the audio encoder over a tiny program of the real contract.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <random>

#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4AudioEncoder.h"
#include "gemma4/Gemma4MelExtractor.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;
using M = Gemma4MelExtractor;

// Frame f's log-mel values with the plain DFT in doubles (the filters and window as built).
std::vector<double> naiveFrame(const M& mel, const std::vector<float>& samples, int64_t f) {
  // Frame f starts 160 samples before f × 160, so frame 0 covers samples −160 to 159. Samples
  // before the start read as zero, and the 320 windowed values are padded with zeros to 512.
  std::vector<double> x(512, 0.0);
  for (int64_t j = 0; j < 320; ++j) {
    const int64_t i = f * 160 + j - 160;
    x[size_t(j)] = (i < 0 ? 0.0 : double(samples[size_t(i)])) * mel.hannWindow()[size_t(j)];
  }
  std::vector<double> out(128, 0.0);
  // Bins 0 to 256 of a 512-point DFT at 16 kHz are 31.25 Hz apart. The magnitude, not its square,
  // is spread over the 128 filters.
  for (int64_t k = 0; k < 257; ++k) {
    double re = 0, im = 0;
    for (int64_t n = 0; n < 512; ++n) {
      const double a = -2 * M_PI * double(k * n) / 512;
      re += x[size_t(n)] * std::cos(a), im += x[size_t(n)] * std::sin(a);
    }
    const double magnitude = std::hypot(re, im);
    for (int64_t j = 0; j < 128; ++j) out[size_t(j)] += magnitude * mel.melFilters()[size_t(k * 128 + j)];
  }
  // Adding 0.001 before the log keeps silence finite: ln 0.001 ≈ −6.908.
  for (double& v : out) v = std::log(v + 0.001);
  return out;
}

TEST(Gemma4MelExtractor, MatchesANaiveDftOnToneNoiseAndSilence) {
  const M mel;
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.3f);
  struct Case {
    const char* label;
    std::vector<float> samples;
  };
  // 4000 samples at 16 kHz are a quarter second, which the extractor turns into 24 frames.
  std::vector<float> tone(4000), white(4000), silence(4000, 0.0f);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2 * float(M_PI) * 1000 * float(i) / 16000);
  for (float& v : white) v = noise(rng);
  for (const Case& c : {Case{"1 kHz tone", tone}, Case{"noise", white}, Case{"silence", silence}}) {
    SCOPED_TRACE(c.label);
    const Gemma4MelFeatures features = mel.extract(c.samples);
    EXPECT_EQ(features.frames, 24);
    // Checks the first two frames, where the left padding matters, plus one middle frame and the
    // last frame.
    for (int64_t f : {int64_t(0), int64_t(1), int64_t(12), int64_t(23)}) {
      const std::vector<double> expected = naiveFrame(mel, c.samples, f);
      for (int64_t j = 0; j < 128; ++j)
        ASSERT_NEAR(features.values[size_t(f * 128 + j)], expected[size_t(j)], 2e-3) << "frame " << f << " bin " << j;
    }
    // The feature buffer always holds 3000 frames, and rows past the data are left at zero.
    for (int64_t f = 24; f < 3000; ++f) ASSERT_EQ(features.values[size_t(f * 128)], 0.0f) << "frames past the data stay 0, not ln 0.001";
  }
  const Gemma4MelFeatures silent = mel.extract(silence);
  EXPECT_NEAR(silent.values[5 * 128 + 64], std::log(0.001), 1e-6);
  // The tone peaks in the filters around FFT bin 32 (1000 Hz / 31.25 Hz).
  const Gemma4MelFeatures toned = mel.extract(tone);
  const float* frame = toned.values.data() + 12 * 128;
  const int64_t peak = std::max_element(frame, frame + 128) - frame;
  // The peak filter must have weight at bin 32, so the tone lands near its frequency.
  EXPECT_GT(mel.melFilters()[size_t(32 * 128 + peak)], 0.0f);
  for (int64_t j = 0; j < 128; ++j) EXPECT_EQ(mel.melFilters()[size_t(j)], 0.0f) << "DC has no weight";
}

// The token cases follow one token per 640 samples after the first 160, rounded up and capped at
// 750. For example, 801 gives 641 / 640 → 2, and 56000 gives 55840 / 640 → 88.
TEST(Gemma4MelExtractor, CountsFramesAndSoftTokens) {
  const M mel;
  struct Case {
    int64_t samples, frames, tokens;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{100, 0, 0}, Case{160, 1, 0}, Case{161, 1, 1}, Case{800, 4, 1}, Case{801, 5, 2},
                        Case{16000, 99, 25}, Case{56000, 349, 88}, Case{480000, 2999, 750}, Case{960000, 2999, 750}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> samples(size_t(c.samples), 0.25f);
    EXPECT_EQ(mel.extract(samples).frames, c.frames);
    EXPECT_EQ(M::audioTokenCount(c.samples, 750), c.tokens);
  }
  EXPECT_EQ(M::audioTokenCount(749 * 640 + 161, 750), 750);
  EXPECT_EQ(M::audioTokenCount(748 * 640 + 161, 750), 749);
  std::vector<float> longer = t::randomValues(600000, 8);
  // Samples past the first 480000 do not change any value.
  EXPECT_EQ(mel.extract(longer).values, mel.extract(std::span<const float>(longer).first(480000)).values);
}

struct Encoder {
  QTemporaryDir dir;
  std::vector<float> weights = t::encoderWeights();
  Gemma4Config config;
  // Only the hidden size is set, since the output width is checked against it.
  Encoder() { config.hiddenSize = t::kHidden; }
  Gemma4AudioEncoder make(const std::string& program, const char* name = "encoder.mlmodelc") {
    // The name's ending picks the form writeModel uses: .mlmodelc gives a model.mil folder, and
    // .mlpackage gives a package.
    return Gemma4AudioEncoder(t::writeModel(dir.filePath(name), program), config, coreml::ComputeUnits::all);
  }
};

TEST(Gemma4AudioEncoder, EncodesTheSpectrogramIntoOneRowPerSoftToken) {
  Encoder e;
  Gemma4AudioEncoder encoder = e.make(t::encoderProgram(e.weights), "Gemma4AudioEncoder-E4B.mlpackage");
  // Random mel input in multiples of 1/16 up to ±4, one value per frame and bin.
  const std::vector<float> mel = t::randomValues(size_t(M::kValues), 9, 4);
  const Gemma4AudioEmbeddings out = encoder.encode(mel);
  ASSERT_EQ(out.rows, 750);
  EXPECT_EQ(out.width, t::kHidden);
  ASSERT_EQ(out.values.size(), size_t(750 * t::kHidden));
  for (int64_t row : {int64_t(0), int64_t(749)})
    for (int64_t c = 0; c < t::kHidden; ++c) {
      double expected = 0;
      // Row r of the output is mel values r × 512 to r × 512 + 511, rounded to half as the fp16
      // input holds them, times the weights.
      for (int64_t i = 0; i < 512; ++i) expected += double(t::roundHalf(mel[size_t(row * 512 + i)])) * e.weights[size_t(i * t::kHidden + c)];
      // The tolerance mixes a relative and an absolute part, so both large and near-zero sums are
      // held to fp16 precision.
      EXPECT_NEAR(halfToFloat(out.values[size_t(row * t::kHidden + c)]), expected, std::abs(expected) * 2e-3 + 2e-3);
    }
}

TEST(Gemma4AudioEncoder, RefusesWrongInputsAndOutputs) {
  Encoder e;
  Gemma4AudioEncoder encoder = e.make(t::encoderProgram(e.weights));
  struct Case {
    size_t count;
    QString text;
  };
  // A count one short and an empty input both fail before the model runs, and the message names
  // the expected 384000.
  for (const Case& c : {Case{383999, "Gemma4AudioEncoder: mel input has 383999 floats, expected 384000"},
                        Case{0, "Gemma4AudioEncoder: mel input has 0 floats, expected 384000"}}) {
    try {
      encoder.encode(std::vector<float>(c.count));
      ADD_FAILURE() << "encoded";
    } catch (const Gemma4AudioEncoderError& err) {
      EXPECT_EQ(err.code(), Gemma4AudioEncoderErrorCode::shapeMismatch);
      EXPECT_EQ(err.description(), c.text);
    }
  }
  const std::vector<float> mel(size_t(M::kValues), 0.5f);
  // The same program with its output named "embeddings" loads, but encoding fails because the
  // expected output name is missing.
  Gemma4AudioEncoder renamed = e.make(t::encoderProgram(e.weights, "embeddings"), "renamed.mlmodelc");
  try {
    renamed.encode(mel);
    ADD_FAILURE() << "encoded";
  } catch (const Gemma4AudioEncoderError& err) {
    EXPECT_EQ(err.description(), "Gemma4AudioEncoder: CoreML output 'audio_embeddings' is missing");
  }
  // A rank-2 [750, 8] output is refused by shape even though it has the right number of values.
  Gemma4AudioEncoder flat = e.make(t::encoderProgram(e.weights, "audio_embeddings", true), "flat.mlmodelc");
  try {
    flat.encode(mel);
    ADD_FAILURE() << "encoded";
  } catch (const Gemma4AudioEncoderError& err) {
    EXPECT_EQ(err.code(), Gemma4AudioEncoderErrorCode::unexpectedOutputShape);
    EXPECT_EQ(err.description(), "Gemma4AudioEncoder: unexpected output shape [750, 8]");
  }
}

}  // namespace
}  // namespace parlwise::gemma4
