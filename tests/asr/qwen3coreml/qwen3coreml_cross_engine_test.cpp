// The Core ML back end against the ggml one on the same seeded tiny checkpoint: its encoder and
// single-step decoder written as ML programs from the checkpoint's weights, run by our program
// runtime, must give the ggml engine's audio embeddings, logits, greedy tokens and text for the
// same audio.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "../qwen3/Qwen3Checkpoints.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/Qwen3Prompt.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLPipeline.h"

namespace parlwise {
namespace {

using coreml::MultiArray;
using coreml::MultiArrayDataType;

// Errors relative to the ggml tensor's largest magnitude. The ggml encoder multiplies with f16
// copies of its matrices and the decoder rounds activations to the weights' bf16; the programs
// compute in fp32 throughout.
constexpr double kEmbedsTolerance = 2e-3, kLogitsTolerance = 1e-2;
constexpr int kSteps = 12;

struct Checkpoint {
  QTemporaryDir dir;
  QString model, programs;
  QJsonObject dims;

  explicit Checkpoint(const QStringList& generator) {
    // Attention windows of 200 frames: a 2 s recording fills one, as the fixed 3000-frame
    // input of the encoder program fills fifteen, so both engines attend over the same frames.
    model = test::makeTinyCheckpoint(dir, "model", generator);
    programs = dir.filePath("programs");
    test::runReference("make_qwen3_asr_coreml_models.py", {"--model", model, "--out", programs});
    dims = test::readJson(programs + "/dimensions.json");
  }
  int64_t text(const char* key) const { return dims["text"].toObject()[key].toInteger(); }

  Qwen3CoreMLDecoderRunner::Dimensions runnerDimensions() const {
    Qwen3CoreMLDecoderRunner::Dimensions d;
    d.hidden = text("hidden");
    d.layers = text("layers");
    d.kvHeads = text("kv");
    d.headWidth = text("head_dim");
    return d;
  }
  std::unique_ptr<Qwen3CoreMLEmbedTokens> embedTokens() const {
    return std::make_unique<Qwen3CoreMLEmbedTokens>(Qwen3CoreMLEmbedTokens::TableShape{kQwen3CoreMLVocabularySize, text("hidden")}, model);
  }
  Qwen3CoreMLLocalLoader::Models models() const {
    Qwen3CoreMLLocalLoader::Models m;
    m.encoder = coreml::Model::load((programs + "/encoder.mlmodelc").toStdString());
    m.decoderStep = coreml::Model::load((programs + "/decoder_step.mlmodelc").toStdString());
    return m;
  }
};

// The encoder program's input: the features band after band, zero beyond the recording.
MultiArray encoderInput(const std::vector<float>& mel, int64_t frames) {
  MultiArray input({1, 128, 3000}, MultiArrayDataType::Float32);
  std::vector<float> rows(size_t(128 * 3000), 0.f);
  for (int64_t b = 0; b < 128; ++b) std::copy_n(mel.begin() + b * frames, frames, rows.begin() + b * 3000);
  input.assignFloats(rows);
  return input;
}

// Logits of the decoder program after the prompt and after each of `tokens`, stepped one
// position at a time with the caches carried from call to call.
std::vector<std::vector<float>> decoderLogits(coreml::Model& decoder, const Qwen3CoreMLDecoderRunner::Dimensions& d,
                                              const std::vector<float>& promptRows, const Qwen3CoreMLEmbedTokens& table,
                                              const std::vector<int32_t>& tokens) {
  const std::vector<int64_t> cacheShape = {d.layers, 1, d.kvHeads, d.maxSequence, d.headWidth};
  MultiArray keys(cacheShape, MultiArrayDataType::Float32), values(cacheShape, MultiArrayDataType::Float32);
  MultiArray embedding({1, 1, d.hidden}, MultiArrayDataType::Float32), mask({1, 1, 1, d.maxSequence}, MultiArrayDataType::Float32);
  MultiArray position({1, 1}, MultiArrayDataType::Int32);
  mask.assignFloats(std::vector<float>(size_t(d.maxSequence), -std::numeric_limits<float>::infinity()));
  std::vector<std::vector<float>> logits;
  int64_t p = 0;
  auto step = [&](const float* row) {
    std::copy_n(row, d.hidden, static_cast<float*>(embedding.dataPointer()));
    mask.setFloat(p, 0);
    static_cast<int32_t*>(position.dataPointer())[0] = int32_t(p++);
    const coreml::FeatureProvider out = decoder.prediction(
        {{"inputs_embeds", embedding}, {"position_id", position}, {"past_k_all", keys}, {"past_v_all", values}, {"attn_mask", mask}});
    keys = *out.multiArray("new_k_all");
    values = *out.multiArray("new_v_all");
    std::vector<float> l = out.multiArray("logits")->toFloats();
    l.resize(size_t(d.vocabulary));
    return l;
  };
  const int64_t length = int64_t(promptRows.size()) / d.hidden;
  for (int64_t i = 0; i < length; ++i) {
    std::vector<float> l = step(promptRows.data() + i * d.hidden);
    if (i == length - 1) logits.push_back(std::move(l));
  }
  for (size_t i = 0; i + 1 < tokens.size(); ++i) logits.push_back(step(table.embedding(tokens[i]).data()));
  return logits;
}

// The largest minus the second largest value.
double topMargin(const std::vector<float>& v) {
  std::vector<float> top(2);
  std::partial_sort_copy(v.begin(), v.end(), top.begin(), top.end(), std::greater<float>());
  return double(top[0] - top[1]);
}

double largestMagnitude(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, double(std::fabs(x)));
  return m;
}

struct Case {
  const char* name;
  QStringList generator;
};

TEST(Qwen3CoreMLCrossEngine, EmbeddingsLogitsAndClearGreedyChoicesMatchTheGgmlEngine) {
  const std::vector<float> samples = test::testSignal(2.0);  // 200 frames: two chunks, one attention window
  for (const Case& c : {Case{"bf16", {"--bits", "16"}}, Case{"f16", {"--bits", "16", "--dtype", "float16"}}}) {
    SCOPED_TRACE(c.name);
    const Checkpoint ck(c.generator);
    const auto ggml = Qwen3ASRPipeline::loadFromFolder(ck.model.toStdString(), "test/Qwen3-ASR-tiny");
    Qwen3ASRPipeline::Trace trace;
    trace.forcedSteps = kSteps;
    trace.keepLogits = true;
    ggml->transcribe(samples, "English", {}, trace);
    ASSERT_EQ(trace.melFrames, 200);
    ASSERT_EQ(trace.audioTokens, qwen3CoreMLAudioTokenCount(trace.melFrames));

    Qwen3CoreMLLocalLoader::Models models = ck.models();
    const auto table = ck.embedTokens();
    const Qwen3CoreMLDecoderRunner::Dimensions dims = ck.runnerDimensions();

    // Encoder: the recording's rows of the fixed 390.
    const coreml::FeatureProvider encoded = models.encoder->prediction({{"input_features", encoderInput(trace.mel, trace.melFrames)}});
    const MultiArray& audio = *encoded.multiArray("audio_embeds");
    ASSERT_EQ(audio.shape(), (std::vector<int64_t>{1, 390, dims.hidden}));
    std::vector<float> rows = audio.toFloats();
    rows.resize(trace.audioEmbeddings.size());
    const double embedsError = test::relativeError(rows, trace.audioEmbeddings);
    EXPECT_LT(embedsError, kEmbedsTolerance);

    // Decoder: logits step by step from the ggml engine's history.
    std::vector<float> promptRows = table->embed(trace.promptIds);
    const int64_t audioStart = std::find(trace.promptIds.begin(), trace.promptIds.end(), qwen3::kAudioPad) - trace.promptIds.begin();
    for (int64_t i = 0; i < trace.audioTokens * dims.hidden; ++i) promptRows[size_t(audioStart * dims.hidden + i)] = audio.floatAt(i);
    const auto logits = decoderLogits(*models.decoderStep, dims, promptRows, *table, trace.generatedIds);
    ASSERT_EQ(logits.size(), trace.logits.size());
    double logitsError = 0;
    for (size_t s = 0; s < logits.size(); ++s) {
      logitsError = std::max(logitsError, test::relativeError(logits[s], trace.logits[s]));
      EXPECT_LT(test::relativeError(logits[s], trace.logits[s]), kLogitsTolerance) << "step " << s;
    }

    // The runner's greedy tokens are the ggml engine's wherever its choice is not a near tie;
    // after a tie broken the other way the histories part and nothing further is compared.
    const Qwen3CoreMLDecoderRunner runner(dims, *models.decoderStep, *table);
    const std::vector<int32_t> tokens = runner.generate(trace.promptIds, audio, audioStart, trace.audioTokens, kSteps);
    size_t agreed = 0;
    for (; agreed < tokens.size() && agreed < trace.generatedIds.size(); ++agreed) {
      if (tokens[agreed] == trace.generatedIds[agreed]) continue;
      EXPECT_LT(topMargin(trace.logits[agreed]), 2 * kLogitsTolerance * largestMagnitude(trace.logits[agreed]))
          << "step " << agreed << ": " << tokens[agreed] << " over a clear " << trace.generatedIds[agreed];
      break;
    }
    if (agreed == tokens.size())  // the runner stops at a stop token; the forced ggml run goes on
      EXPECT_TRUE(tokens.size() == size_t(kSteps) || qwen3::isStopToken(tokens.back()));
    std::cout << c.name << ": audio embeddings off by " << embedsError << ", logits by " << logitsError << " (relative); " << agreed
              << " of " << kSteps << " greedy tokens agree\n";
  }
}

// A checkpoint whose greedy decoding is a known sentence (clear choices at every step): the
// two pipelines recognise the same text.
TEST(Qwen3CoreMLCrossEngine, CraftedCheckpointGivesTheSameTextThroughBothPipelines) {
  const Checkpoint ck({"--bits", "16", "--crafted", "--sentence-ids", "113,117,105,99,107,32,102,111,120"});  // "quick fox"
  const auto ggml = Qwen3ASRPipeline::loadFromFolder(ck.model.toStdString(), "test/Qwen3-ASR-crafted");
  const Qwen3ASRCoreMLPipeline coreML(Qwen3CoreMLModelSize::small06b, Qwen3NativeTokenizer::fromDirectory(ck.model.toStdString()),
                                      ck.embedTokens(), ck.models(), ck.runnerDimensions());
  for (double seconds : {1.0, 2.0}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> samples = test::testSignal(seconds, 3);
    const QString text = ggml->transcribe(samples, "English", {});
    EXPECT_EQ(ggml->lastTokens(), (std::vector<int32_t>{113, 117, 105, 99, 107, 32, 102, 111, 120, qwen3::kImEnd}));
    EXPECT_EQ(text, "quick fox");
    EXPECT_EQ(coreML.transcribe(samples, "English", std::nullopt, 256), text);  // the engine's budget
  }
}

}  // namespace
}  // namespace parlwise
