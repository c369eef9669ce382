// The Qwen3 log-mel front end on the 11 s JFK recording (one 512-point FFT per 10 ms).
#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <vector>

#include "asr/qwen3/Qwen3AudioPreprocessor.h"

namespace {

std::vector<float> jfkSamples() {
  SF_INFO info{};
  SNDFILE* file = sf_open(PARLWISE_FIXTURES_DIR "/speech-jfk/speech_16k.wav", SFM_READ, &info);
  // An unreadable fixture gives 176000 samples of constant 0.01 (11 s at 16 kHz), so the timing
  // still covers a clip of that length.
  if (!file) return std::vector<float>(16000 * 11, 0.01f);
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

void BM_Qwen3MelOfJfkClip(benchmark::State& state) {
  const std::vector<float> samples = jfkSamples();
  const parlwise::Qwen3AudioPreprocessor preprocessor;
  for (auto _ : state) benchmark::DoNotOptimize(preprocessor.features(samples));
  // Reports the clip length in seconds at 16 kHz: 176000 samples give 11.0.
  state.counters["audio_s"] = static_cast<double>(samples.size()) / 16000.0;
}
BENCHMARK(BM_Qwen3MelOfJfkClip)->Unit(benchmark::kMillisecond);

}  // namespace
