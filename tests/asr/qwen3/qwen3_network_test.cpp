// The engine's front end, encoder, logits and greedy tokens against the independent numpy
// reference on seeded tiny checkpoints, for float and every quantised width; and the crafted
// checkpoint whose greedy decoding is a known sentence.
#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>

#include "Qwen3Checkpoints.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/Qwen3Prompt.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

std::vector<int32_t> ints(const QJsonArray& a) {
  std::vector<int32_t> v;
  for (const auto& x : a) v.push_back(int32_t(x.toInteger()));
  return v;
}

struct Tolerance {
  double encoder, logits;
};

struct Case {
  const char* name;
  QStringList generator;
  const char* repoID;
  Tolerance tolerance;
};

// Errors are relative to each tensor's largest magnitude. Float decoders multiply bf16/f16
// weights in place against activations rounded to the weight type; quantised ones run as
// ggml blocks whose products round the activations to 8 bits, hence the wider bound.
const Case kCases[] = {
    {"bf16", {"--bits", "16"}, "test/Qwen3-ASR-tiny-bf16", {2e-3, 1e-2}},
    {"f16", {"--bits", "16", "--dtype", "float16"}, "test/Qwen3-ASR-tiny-fp16", {2e-3, 1e-2}},
    {"bf16 sharded", {"--bits", "16", "--shards", "3"}, "test/Qwen3-ASR-tiny-bf16", {2e-3, 1e-2}},
    {"2-bit", {"--bits", "2"}, "test/Qwen3-ASR-tiny-2bit", {2e-3, 4e-2}},
    {"3-bit", {"--bits", "3"}, "test/Qwen3-ASR-tiny-3bit", {2e-3, 4e-2}},
    {"4-bit", {"--bits", "4"}, "test/Qwen3-ASR-tiny-4bit", {2e-3, 4e-2}},
    {"4-bit g32", {"--bits", "4", "--group-size", "32"}, "test/Qwen3-ASR-tiny-4bit", {2e-3, 4e-2}},
    {"5-bit", {"--bits", "5"}, "test/Qwen3-ASR-tiny-5bit", {2e-3, 4e-2}},
    {"6-bit", {"--bits", "6"}, "test/Qwen3-ASR-tiny-6bit", {2e-3, 4e-2}},
    {"8-bit", {"--bits", "8"}, "test/Qwen3-ASR-tiny-8bit", {2e-3, 4e-2}},
    {"8-bit g128", {"--bits", "8", "--group-size", "128", "--hidden-size", "128"}, "test/Qwen3-ASR-tiny-8bit", {2e-3, 4e-2}},
    {"4-bit, 8-bit down_proj", {"--bits", "4", "--override", "model.layers.1.mlp.down_proj=8"}, "test/Qwen3-ASR-tiny-4bit",
     {2e-3, 4e-2}},
};

}  // namespace

TEST(Qwen3Network, MatchesTheReferenceForEveryWeightForm) {
  const auto samples = testSignal(3.3);  // 330 frames: 4 chunks, two attention windows of the tiny config
  const int cap = int(qwen3::maxGeneratedTokens(int64_t(samples.size() / 160)));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString model = makeTinyCheckpoint(dir, "model", c.generator);
    const ReferenceRun ref = runReferenceForward(model, samples, dir.path(), cap);
    const auto pipeline = Qwen3ASRPipeline::loadFromFolder(model.toStdString(), c.repoID);
    EXPECT_EQ(pipeline->isFloat(), c.generator[1] == "16");

    Qwen3ASRPipeline::Trace trace;
    trace.keepLogits = true;
    pipeline->transcribe(samples, "English", {}, trace);

    const double mel = relativeError(trace.mel, ref.mel.data);
    const double encoder = relativeError(trace.audioEmbeddings, ref.encoder.data);
    ASSERT_EQ(trace.audioTokens, ref.result["audio_tokens"].toInteger());
    EXPECT_EQ(trace.promptIds, ints(ref.result["prompt_ids"].toArray()));
    EXPECT_LT(mel, 1e-4);
    EXPECT_LT(encoder, c.tolerance.encoder);

    // Tokens must agree wherever the reference's choice is not a near tie; logits are compared
    // for every step both took from the same history.
    const auto refIds = ints(ref.result["generated_ids"].toArray());
    const auto margins = ref.result["top2_margins"].toArray();
    double worstLogits = 0;
    size_t agreed = 0;
    const int64_t vocab = ref.prefillLogits.dim(0);
    for (; agreed < refIds.size() && agreed < trace.generatedIds.size(); ++agreed) {
      const std::vector<float> refRow(ref.stepLogits.data.begin() + int64_t(agreed) * vocab,
                                      ref.stepLogits.data.begin() + int64_t(agreed + 1) * vocab);
      const double err = relativeError(trace.logits[agreed], refRow);
      worstLogits = std::max(worstLogits, err);
      EXPECT_LT(err, c.tolerance.logits) << "step " << agreed;
      if (trace.generatedIds[agreed] != refIds[agreed]) {
        double scale = 0;
        for (float v : refRow) scale = std::max(scale, double(std::fabs(v)));
        EXPECT_LT(margins[int(agreed)].toDouble(), 4 * c.tolerance.logits * scale)
            << "step " << agreed << " chose " << trace.generatedIds[agreed] << " over a clear " << refIds[agreed];
        break;
      }
    }
    if (agreed == refIds.size()) {
      EXPECT_EQ(trace.generatedIds.size(), refIds.size());
    }
    std::printf("%-24s mel %.1e  encoder %.1e  logits %.1e  tokens agreeing %zu/%zu\n", c.name, mel, encoder,
                worstLogits, agreed, refIds.size());
  }
}

TEST(Qwen3Network, CraftedCheckpointDecodesItsSentenceAtEveryWidth) {
  const std::vector<int32_t> sentence{1000, 2000, 3000, 4000, 5000, 6000};
  for (const char* bits : {"16", "4", "5", "8"}) {
    SCOPED_TRACE(bits);
    QTemporaryDir dir;
    const QString model = makeTinyCheckpoint(dir, "crafted", {"--bits", bits, "--crafted", "--sentence-ids", "1000,2000,3000,4000,5000,6000"});
    const auto pipeline = Qwen3ASRPipeline::loadFromFolder(model.toStdString(), "test/Qwen3-ASR-crafted");
    for (double seconds : {1.0, 2.7}) {
      pipeline->transcribe(testSignal(seconds, 3), "English");
      std::vector<int32_t> expected = sentence;
      expected.push_back(qwen3::kImEnd);
      EXPECT_EQ(pipeline->lastTokens(), expected) << seconds << " s";
    }
  }
}

// A recording of many chunks: the convolutions run them in groups, and the last group is
// short and ends in a partial chunk.
TEST(Qwen3Network, EncoderMatchesTheReferenceOverManyChunks) {
  const auto samples = testSignal(9.5);  // 950 frames: 10 chunks
  QTemporaryDir dir;
  const QString model = makeTinyCheckpoint(dir, "model", {"--bits", "16"});
  const ReferenceRun ref = runReferenceForward(model, samples, dir.path(), 1);
  const auto pipeline = Qwen3ASRPipeline::loadFromFolder(model.toStdString(), "test/Qwen3-ASR-tiny-bf16");
  Qwen3ASRPipeline::Trace trace;
  trace.forcedSteps = 1;
  pipeline->transcribe(samples, "English", {}, trace);
  ASSERT_EQ(trace.audioTokens, ref.result["audio_tokens"].toInteger());
  EXPECT_LT(relativeError(trace.audioEmbeddings, ref.encoder.data), 2e-3);
}
