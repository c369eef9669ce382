// The Core ML Qwen3-ASR engine's two programs at full size with random weights (0.6B; fp16
// weights and arithmetic), written by the tests' program generator into a temporary folder, or
// read from PARLWISE_QWEN3_COREML_DIR (a folder holding encoder.mlmodelc, decoder_step.mlmodelc,
// dimensions.json and the embedding table's model.safetensors).
// - The encoder on its fixed [1, 128, 3000] mel input, the one every segment of up to 15 s takes.
// - The decoder runner (hidden 1024, 28 layers, 16 query and 8 key/value heads of 128,
//   feed-forward 3072, the tied 151936-row output, context 512): one iteration decodes a one-token
//   prompt and `steps` new tokens; the figure per step is the counter "ms_per_step".
#include <benchmark/benchmark.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include "asr/qwen3coreml/Qwen3CoreMLDecoderRunner.h"
#include "asr/qwen3coreml/Qwen3CoreMLEmbedTokens.h"

namespace {

using namespace parlwise;

struct Programs {
  std::unique_ptr<QTemporaryDir> temporary;
  QString folder;
  QJsonObject text;
};

const Programs& programs() {
  static const Programs p = [] {
    Programs out;
    out.folder = qEnvironmentVariable("PARLWISE_QWEN3_COREML_DIR");
    if (out.folder.isEmpty()) {
      out.temporary = std::make_unique<QTemporaryDir>();
      out.folder = out.temporary->path();
      QProcess python;
      python.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      python.start("/usr/bin/python3", {PARLWISE_COREML_GENERATOR, "--preset", "0.6b", "--weight-dtype", "float16", "--out",
                                         out.folder});
      if (!python.waitForFinished(-1) || python.exitCode() != 0) qFatal("the program generator failed");
    }
    QFile dims(out.folder + "/dimensions.json");
    if (!dims.open(QIODevice::ReadOnly)) qFatal("no dimensions.json in %s", qPrintable(out.folder));
    out.text = QJsonDocument::fromJson(dims.readAll()).object()["text"].toObject();
    return out;
  }();
  return p;
}

void BM_Qwen3CoreMLEncoder(benchmark::State& state) {
  const Programs& p = programs();
  coreml::ModelConfiguration configuration;
  configuration.threads = int(state.range(0));
  auto encoder = coreml::Model::load((p.folder + "/encoder.mlmodelc").toStdString(), configuration);
  coreml::MultiArray mel({1, 128, 3000}, coreml::MultiArrayDataType::Float32);
  for (int64_t i = 0; i < mel.count(); ++i) mel.setFloat(i, float(i % 97) / 97.0f - 0.5f);
  encoder->prediction({{"input_features", mel}});  // builds the graph once, outside the figure
  for (auto _ : state) benchmark::DoNotOptimize(encoder->prediction({{"input_features", mel}}).multiArray("audio_embeds"));
}
BENCHMARK(BM_Qwen3CoreMLEncoder)->Arg(4)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Qwen3CoreMLDecoderStep(benchmark::State& state) {
  const Programs& p = programs();
  coreml::ModelConfiguration configuration;
  configuration.threads = int(state.range(1));
  auto decoder = coreml::Model::load((p.folder + "/decoder_step.mlmodelc").toStdString(), configuration);
  Qwen3CoreMLDecoderRunner::Dimensions d;
  d.hidden = p.text["hidden"].toInteger();
  d.layers = p.text["layers"].toInteger();
  d.kvHeads = p.text["kv"].toInteger();
  d.headWidth = p.text["head_dim"].toInteger();
  d.stopTokens = {};  // random weights: every iteration decodes the same number of steps
  const Qwen3CoreMLEmbedTokens table({kQwen3CoreMLVocabularySize, d.hidden}, p.folder);
  const Qwen3CoreMLDecoderRunner runner(d, *decoder, table);
  coreml::MultiArray audio({1, d.audioRows, d.hidden}, coreml::MultiArrayDataType::Float32);
  const int64_t steps = state.range(0);  // a one-token prompt: one prediction per token
  runner.generate({151644}, audio, 0, 0, 1);  // builds the step's graph once, outside the figure
  double ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(runner.generate({151644}, audio, 0, 0, steps).size());
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_step"] = ms / double(state.iterations() * steps);
}
BENCHMARK(BM_Qwen3CoreMLDecoderStep)->ArgsProduct({{16}, {1, 4, 8}})->ArgNames({"steps", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
