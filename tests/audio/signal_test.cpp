// Conversion of captured buffers to 16 kHz mono and the meter level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/BluetoothAudioCapture.h"
#include "platform/capture/AudioConverter.h"

namespace parlwise {
namespace {

// Builds an interleaved buffer of frames times channels samples in which every channel of a frame
// holds the same value, amplitude times sin(2π·hz·f/rate). So at 48000 Hz and 440 Hz, frame 0 is 0
// and the wave repeats about every 109 frames.
std::vector<float> sine(double rate, uint32_t channels, size_t frames, double hz, float amplitude) {
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = amplitude * float(std::sin(2 * M_PI * hz * double(f) / rate));
  return out;
}

// Streams `input` through one converter in tap-sized blocks with the tap's capacity rule.
std::vector<float> streamThrough(AudioFormat from, const std::vector<float>& input, uint32_t block) {
  auto converter = AudioConverter::make(from, targetAudioFormat());
  EXPECT_TRUE(converter);
  std::vector<float> out;
  const size_t frames = input.size() / from.channelCount;
  for (size_t start = 0; start < frames; start += block) {
    const size_t n = std::min<size_t>(block, frames - start);
    PcmBuffer in(from, uint32_t(n));
    in.samples.assign(input.begin() + long(start * from.channelCount), input.begin() + long((start + n) * from.channelCount));
    // Output capacity is n·16000/rate, truncated. For example, a 1024-frame block at 44100 Hz
    // gives 1024·16000/44100 ≈ 371.5, so 371 frames. Any frames the converter cannot place here
    // must come out later, in the flush.
    PcmBuffer o(targetAudioFormat(), uint32_t(double(n) * kTargetSampleRate / from.sampleRate));
    EXPECT_TRUE(converter->convert(in, o));
    out.insert(out.end(), o.samples.begin(), o.samples.end());
  }
  // Drains whatever the converter still holds after the last block. Without this, the total would
  // fall short of 32000.
  PcmBuffer tail(targetAudioFormat(), 4096);
  EXPECT_TRUE(converter->flush(tail));
  out.insert(out.end(), tail.samples.begin(), tail.samples.end());
  return out;
}

TEST(AudioConverter, StreamsEveryInputFrameOnceAtSixteenKilohertz) {
  struct Case { double rate; uint32_t channels; };
  for (const Case c : {Case{48000, 1}, Case{44100, 2}, Case{16000, 1}, Case{8000, 1}}) {
    SCOPED_TRACE(c.rate);
    const size_t frames = size_t(c.rate * 2);  // two seconds
    const auto input = sine(c.rate, c.channels, frames, 440, 0.5f);
    const auto out = streamThrough({c.rate, c.channels}, input, 1024);
    // Two seconds in, two seconds out: a buffer fed twice would add length, a lost one remove it.
    EXPECT_NEAR(double(out.size()), 32000.0, 16.0);
    // Drops 1000 samples at each end so that start-up and flush edges of the conversion do not
    // skew the level measurement.
    std::vector<float> middle(out.begin() + 1000, out.end() - 1000);
    double sum = 0;
    for (float x : middle) sum += double(x) * x;
    // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354. Stereo input has identical channels,
    // so a downmix that keeps the level stays at 0.5, while summing or dropping gain would miss
    // the 0.01 tolerance.
    EXPECT_NEAR(std::sqrt(sum / double(middle.size())), 0.5 / std::sqrt(2.0), 0.01);
  }
}

// Zero rate, zero channels and a three-channel target all make no converter. A buffer whose format
// differs from the converter's source format is refused by convert.
TEST(AudioConverter, RefusesUnusableFormats) {
  EXPECT_FALSE(AudioConverter::make({0, 1}, targetAudioFormat()));
  EXPECT_FALSE(AudioConverter::make({48000, 0}, targetAudioFormat()));
  EXPECT_FALSE(AudioConverter::make({48000, 2}, {16000, 3}));
  auto converter = AudioConverter::make({48000, 1}, targetAudioFormat());
  PcmBuffer wrong({44100, 1}, 10), out(targetAudioFormat(), 10);
  wrong.samples.assign(10, 0.f);
  EXPECT_FALSE(converter->convert(wrong, out));
}

TEST(MeterLevel, IsFiveTimesTheRootMeanSquareCappedAtOne) {
  struct Case { float value; size_t count; float level; };
  for (const Case c : {Case{0.f, 100, 0.f}, Case{0.05f, 100, 0.25f}, Case{0.2f, 100, 1.f}, Case{0.9f, 100, 1.f},
                       Case{0.5f, 0, 0.f}}) {
    std::vector<float> samples(c.count, c.value);
    EXPECT_NEAR(meterLevel(samples.data(), samples.size()), c.level, 1e-5) << c.value << " x" << c.count;
  }
}

TEST(MakePCMBuffer, KeepsTheChunksOwnRateAndChannels) {
  auto chunk = [](pulse::SampleType type, uint32_t rate, uint32_t channels, std::vector<char> bytes) {
    return SampleBuffer{{type, rate, channels}, std::move(bytes)};
  };
  // 4 frames × 2 channels × 2 bytes. The memcpy stores the values in host byte order, and
  // 16384/32768 = 0.5.
  std::vector<char> s16(4 * 2 * 2);
  const int16_t values[] = {16384, -16384, 0, 32767, 1, 2, 3, 4};
  std::memcpy(s16.data(), values, sizeof values);
  const auto pcm = makePCMBuffer(chunk(pulse::SampleType::S16, 44100, 2, s16));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->format, (AudioFormat{44100, 2}));
  EXPECT_EQ(pcm->frameLength(), 4u);
  EXPECT_FLOAT_EQ(pcm->samples[0], 0.5f);
  EXPECT_FLOAT_EQ(pcm->samples[1], -0.5f);

  // 160 zeroed mono float frames, which is 10 ms at 16000 Hz.
  std::vector<char> f32(160 * 4);
  const auto mono = makePCMBuffer(chunk(pulse::SampleType::Float32, 16000, 1, f32));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->frameLength(), 160u);

  // No bytes, an unsupported sample type or a zero rate each yield no buffer.
  EXPECT_FALSE(makePCMBuffer(chunk(pulse::SampleType::S16, 44100, 2, {})));
  EXPECT_FALSE(makePCMBuffer(chunk(pulse::SampleType::Unsupported, 44100, 2, s16)));
  EXPECT_FALSE(makePCMBuffer(chunk(pulse::SampleType::S16, 0, 2, s16)));
}

}  // namespace
}  // namespace parlwise
