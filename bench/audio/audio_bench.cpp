// Cost of the capture conversion at 48 kHz (the per-buffer work of the input tap) and the
// time the classic recogniser takes for the 11 s JFK recording.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <mutex>

#include "AudioTestSupport.h"
#include "platform/capture/AudioConverter.h"
#include "platform/speech/PlatformSpeechRecognizer.h"

using namespace parlwise;

namespace {

// One second of 48 kHz stereo input, in tap-sized buffers: conversion, level and append.
void BM_CaptureConversionPerSecondAt48k(benchmark::State& state) {
  const AudioFormat input{48000, 2};
  std::vector<PcmBuffer> buffers;
  for (int b = 0; b < 47; ++b) {
    PcmBuffer buffer(input, 1024);
    for (int f = 0; f < 1024; ++f) {
      const float x = 0.3f * float(std::sin(2 * M_PI * 440.0 * (b * 1024 + f) / 48000.0));
      buffer.samples.push_back(x);
      buffer.samples.push_back(x);
    }
    buffers.push_back(std::move(buffer));
  }
  auto converter = AudioConverter::make(input, targetAudioFormat());
  std::mutex bufferLock;
  std::vector<float> recording;
  for (auto _ : state) {
    recording.clear();
    for (const auto& buffer : buffers) {
      PcmBuffer out(targetAudioFormat(), uint32_t(1024 * 16000 / 48000));
      converter->convert(buffer, out);
      benchmark::DoNotOptimize(meterLevel(out.samples.data(), out.samples.size()));
      std::lock_guard guard(bufferLock);
      recording.insert(recording.end(), out.samples.begin(), out.samples.end());
    }
  }
  // Seconds of CPU per second of audio; ×100 is the share of one core in percent.
  state.counters["core_percent"] = benchmark::Counter(47 * 1024 / 48000.0 / 100.0,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureConversionPerSecondAt48k)->Unit(benchmark::kMicrosecond);

void BM_ClassicRecognitionOfJfk(benchmark::State& state) {
  const QString fixtures = qEnvironmentVariable("PARLWISE_FIXTURES", QStringLiteral(PARLWISE_FIXTURES_DIR));
  const auto samples = test::readWavMono(fixtures + "/speech-jfk/speech_16k.wav");
  auto recognizer = PlatformSpeechRecognizer::make("en-US");
  if (samples.empty() || !recognizer) {
    state.SkipWithError("needs the JFK fixture and the en-US model");
    return;
  }
  auto run = [&] {
    auto request = std::make_shared<SpeechRecognitionRequest>();
    auto task = recognizer->recognitionTask(request, [](const auto&, const auto&) {});
    for (size_t i = 0; i < samples.size(); i += 1024) {
      PcmBuffer b(targetAudioFormat(), 1024);
      b.samples.assign(samples.begin() + long(i), samples.begin() + long(std::min(samples.size(), i + 1024)));
      request->append(b);
    }
    request->endAudio();
    task->completion().waitForFinished();
  };
  run();  // the decoder loads once per process
  // Wall time suffers on a shared machine; the process's CPU time shows the decoder's own cost.
  auto cpuNow = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  const double cpuStart = cpuNow();
  for (auto _ : state) run();
  state.counters["decoder_cpu_s"] = (cpuNow() - cpuStart) / double(state.iterations());
}
BENCHMARK(BM_ClassicRecognitionOfJfk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
