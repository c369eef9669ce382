// The Core ML Qwen3-ASR decoder runner on full-size random programs (0.6B: hidden 1024, 28
// layers, 16 query and 8 key/value heads of 128, feed-forward 3072, the tied 151936-row output,
// context 512; fp16 weights and arithmetic), written by the tests' program generator into a
// temporary folder, or read from PARLWISE_QWEN3_COREML_DIR (a folder holding decoder_step.mlmodelc,
// dimensions.json and the embedding table's model.safetensors). One iteration decodes a one-token prompt and `steps` new tokens; the
// figure per step is the counter "ms_per_step".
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
      python.start("/usr/bin/python3", {PARLWISE_COREML_GENERATOR, "--preset", "0.6b", "--weight-dtype", "float16", "--only", "decoder",
                                         "--out", out.folder});
      if (!python.waitForFinished(-1) || python.exitCode() != 0) qFatal("the program generator failed");
    }
    QFile dims(out.folder + "/dimensions.json");
    if (!dims.open(QIODevice::ReadOnly)) qFatal("no dimensions.json in %s", qPrintable(out.folder));
    out.text = QJsonDocument::fromJson(dims.readAll()).object()["text"].toObject();
    return out;
  }();
  return p;
}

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
