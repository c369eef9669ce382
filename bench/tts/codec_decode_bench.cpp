// Codec decode per second of speech on a decoder program of the full model's shapes with random
// weights (RandomDecoderProgram.h), written to a temporary compiled folder.
//
// Argument: frames per window (the packages take 500; smaller windows keep memory in reach
// while comparing). Reported: decode seconds per second of speech ("rtf") and weight bytes.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "RandomDecoderProgram.h"
#include "platform/coreml/Model.h"

namespace {

using namespace parlwise::coreml;

void BM_CodecDecode(benchmark::State& state) {
  const int frames = int(state.range(0));
  QTemporaryDir dir;
  const size_t weightBytes = parlwise::bench::writeRandomDecoder(dir.path(), frames);
  ModelConfiguration configuration;
  configuration.threads = int(state.range(1));
  auto model = Model::load(dir.path().toStdString(), configuration);
  MultiArray codes({1, frames, 16}, MultiArrayDataType::Int32);
  auto* cells = static_cast<int32_t*>(codes.dataPointer());
  for (int i = 0; i < frames * 16; ++i) cells[i] = (i * 7919) % 2048;
  model->prediction({{"audio_codes", codes}});  // builds the graph
  for (auto _ : state) {
    auto out = model->prediction({{"audio_codes", codes}});
    benchmark::DoNotOptimize(out.multiArray("audio_values")->dataPointer());
  }
  const double speechSeconds = frames * 0.08;
  // Seconds per iteration over the speech one window holds: a real-time factor.
  state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * speechSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["weight_MB"] = double(weightBytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_CodecDecode)->ArgsProduct({{25, 100, 500}, {1, 3, 4, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
