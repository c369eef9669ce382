// Codec decode per second of speech on a decoder program of the full model's shapes with random
// weights (RandomDecoderProgram.h), written to a temporary compiled folder.
//
// Argument: frames per window (the packages take 500; smaller windows keep memory in reach
// while comparing). Reported: decode seconds per second of speech ("rtf") and weight bytes.
// BM_CodecDecodeFramesGiven runs the packages' 500-frame program on fewer frames, as the
// codec does once a short window agrees with the full one; the 500 case is the full window.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "RandomDecoderProgram.h"
#include "platform/coreml/Model.h"

namespace {

using namespace parlwise::coreml;

// Decodes `frames` frames on a program written for `window` (shorter inputs let go of its
// window length), after one prediction that builds the graph; returns the program's weight bytes.
size_t timeDecode(benchmark::State& state, int frames, int window) {
  QTemporaryDir dir;
  const size_t weightBytes = parlwise::bench::writeRandomDecoder(dir.path(), window);
  ModelConfiguration configuration;
  configuration.threads = int(state.range(1));
  auto model = Model::load(dir.path().toStdString(), configuration);
  if (frames < window) model->allowShorter("audio_codes", 1);
  MultiArray codes({1, frames, 16}, MultiArrayDataType::Int32);
  auto* cells = static_cast<int32_t*>(codes.dataPointer());
  for (int i = 0; i < frames * 16; ++i) cells[i] = (i * 7919) % 2048;
  model->prediction({{"audio_codes", codes}});
  for (auto _ : state) {
    auto out = model->prediction({{"audio_codes", codes}});
    benchmark::DoNotOptimize(out.multiArray("audio_values")->dataPointer());
  }
  // Seconds per iteration over the speech of the frames: a real-time factor.
  state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * frames * 0.08,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  return weightBytes;
}

void BM_CodecDecode(benchmark::State& state) {
  const int frames = int(state.range(0));
  state.counters["weight_MB"] = double(timeDecode(state, frames, frames)) / 1e6;
}

void BM_CodecDecodeFramesGiven(benchmark::State& state) { timeDecode(state, int(state.range(0)), 500); }

}  // namespace

BENCHMARK(BM_CodecDecodeFramesGiven)->ArgsProduct({{25, 100, 500}, {4, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CodecDecode)->ArgsProduct({{25, 100, 500}, {1, 3, 4, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
