// One 256 ms frame of the voice-activity model, state carried, on one core.
#include <benchmark/benchmark.h>

#include <cmath>

#include "platform/coreml/Model.h"

namespace {

// Each iteration runs one prediction and feeds the new hidden and cell states back in, so every
// frame after the first sees the recurrent state left by the one before.
void BM_Vad256msFrame(benchmark::State& state) {
  using namespace parlwise::coreml;
  auto model = Model::load(std::string(PARLWISE_FIXTURES_DIR) + "/coreml/silero-vad-unified-256ms-v6.0.0.mlmodelc");
  MultiArray audio({1, 4160}, MultiArrayDataType::Float32);
  // The input is a fixed sine of amplitude 0.3; sample 100, for example, is 0.3·sin(5) ≈ -0.29.
  for (int64_t i = 0; i < audio.count(); ++i) audio.setFloat(i, 0.3f * std::sin(float(i) * 0.05f));
  MultiArray hidden({1, 128}, MultiArrayDataType::Float32), cell({1, 128}, MultiArrayDataType::Float32);
  for (auto _ : state) {
    const FeatureProvider out = model->prediction({{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
    hidden = *out.multiArray("new_hidden_state");
    cell = *out.multiArray("new_cell_state");
    // Reading one output value keeps the prediction from being optimized away.
    benchmark::DoNotOptimize(out.multiArray("vad_output")->floatAt(0));
  }
}
BENCHMARK(BM_Vad256msFrame)->Unit(benchmark::kMillisecond);

}  // namespace

