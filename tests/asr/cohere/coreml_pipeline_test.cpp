// The Core ML back end of Cohere Transcribe on the project's ML program runtime: its text
// rules, its agreement with the tensor-layer pipeline on packages written from the same tiny
// weights, and long recordings that keep every chunk's words.
#include "asr/cohere/coreml/CoreMLCoherePipeline.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

#include "CohereCheckpoints.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "TinyCoreMLCohere.h"
#include "asr/cohere/CohereTranscribePipeline.h"

namespace parlwise {
namespace {

TEST(CoreMLCohereText, BudgetsNormalisationAndRepetition) {
  for (const auto& [samples, budget] : std::vector<std::pair<size_t, int64_t>>{{0, 10}, {16000, 14}, {160000, 55}, {352000, 108}, {960000, 108}})
    EXPECT_EQ(CoreMLCoherePipeline::tokenBudget(samples, 108), budget) << samples << " samples";

  std::vector<float> quiet = {1e-6f, -1e-6f};
  peakNormalize(quiet, 0.9f);
  EXPECT_EQ(quiet, (std::vector<float>{1e-6f, -1e-6f}));
  std::vector<float> half = {0.45f, -0.2f};
  peakNormalize(half, 0.9f);
  EXPECT_FLOAT_EQ(half[0], 0.9f);
  EXPECT_FLOAT_EQ(half[1], -0.4f);

  const std::vector<int32_t> repeated = {10, 11, 12, 13, 14, 15, 20, 21, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(detectRepetition(repeated, 6), 6);
  EXPECT_EQ(detectRepetition(std::vector<int32_t>(repeated.begin(), repeated.begin() + 11), 6), 0);
  EXPECT_EQ(detectRepetition(std::vector<int32_t>(repeated.begin(), repeated.begin() + 13), 6), 0);
}

TEST(CoreMLCohereText, ByteRunsBracketsAndTrailingFragments) {
  EXPECT_EQ(decodeByteFallback("a<0xE3><0x81><0x82>b"), "a\xE3\x81\x82" "b");
  EXPECT_EQ(decodeByteFallback("<0xE3><0x81>"), "<0xE3><0x81>");  // no valid UTF-8: kept as written
  struct Case {
    QString in, out;
  };
  for (const Case& c : std::vector<Case>{
           {QStringLiteral("「word」。"), QStringLiteral("word。")},
           {QStringLiteral("Hello?abcdefghijklmno"), QStringLiteral("Hello?abcdefghijklmno")},  // 15-character tail, 71 %
           {QStringLiteral("こんにちは世界です。あ"), QStringLiteral("こんにちは世界です。")},
           {QStringLiteral("No terminator. here"), QStringLiteral("No terminator. here")},
           {QStringLiteral("Ends well!"), QStringLiteral("Ends well!")},
       })
    EXPECT_EQ(cleanCoreMLCohereText(c.in), c.out) << c.in.toStdString();
}

// The tensor-layer pipeline and the Core ML packages written from the same checkpoint.
struct TwoPaths {
  QTemporaryDir work;
  std::unique_ptr<CohereTranscribePipeline> ggml;
  std::unique_ptr<CoreMLCoherePipeline> coreML;

  TwoPaths(const QStringList& checkpointOptions, int melFrames) {
    const QString checkpoint = work.filePath("checkpoint");
    test::makeCohereCheckpoint(checkpoint, checkpointOptions);
    ggml = CohereTranscribePipeline::build(checkpoint.toStdString());
    const std::vector<int32_t> prompt = ggml->tokenizer().buildPromptTokens("en", true);
    const int32_t end = ggml->tokenizer().idOf(ggml->tokenizer().eosToken());
    const QString folder = work.filePath("coreml");
    QDir().mkpath(folder);
    const CoreMLCohereDimensions dims = test::writeTinyCoreMLCohere(checkpoint, folder, melFrames, prompt, end);
    coreML = CoreMLCoherePipeline::load(folder + "/cohere_encoder.mlpackage", folder + "/cohere_decoder_stateful.mlpackage",
                                        folder + "/vocab.json", ggml->featureExtractor(), dims);
  }
};

float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// fp16 hidden states and logits: differences stay within what 16-bit rounding of values of
// this size gives.
constexpr float kHiddenTolerance = 1e-2f;
constexpr float kLogitTolerance = 1e-2f;

TEST(CoreMLCoherePipeline, AgreesWithTheTensorLayerPipelineOnTheSameWeights) {
  const std::vector<float> audio = test::noise(64000, 0.1f, 11);  // 4 s: no silence appended, 401 frames
  TwoPaths paths({"--seed", "5"}, 401);
  const CohereEncoderStates expected = paths.ggml->encode(audio);
  const coreml::MultiArray hidden = paths.coreML->encode(audio);
  ASSERT_EQ(hidden.shape(), (std::vector<int64_t>{1, expected.frames, expected.width}));
  EXPECT_LT(maxAbsDifference(hidden.toFloats(), expected.data), kHiddenTolerance);

  const int maxTokens = 12;
  const std::vector<int32_t> prompt = paths.coreML->promptFor("en");
  std::vector<std::vector<float>> logits;
  std::vector<int32_t> ids = paths.coreML->greedyDecode(hidden, prompt, maxTokens, &logits);
  ASSERT_FALSE(ids.empty());
  // The ggml path drops the end token and never applies the early-end rule: compare its
  // steps one by one over the ids the Core ML path collected.
  CohereTransformerDecoder& decoder = paths.ggml->decoder();
  std::vector<float> reference;
  int32_t next = decoder.prefill(prompt, expected, int64_t(prompt.size()) + maxTokens + 1, &reference);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], next) << "id " << i;
    EXPECT_LT(maxAbsDifference(logits[i], reference), kLogitTolerance) << "logits of id " << i;
    if (i + 1 < ids.size()) next = decoder.step(ids[i], &reference);
  }
}

TEST(CoreMLCoherePipeline, ATranscriptionThroughBothPathsGivesTheSameText) {
  TwoPaths paths({"--seed", "2", "--sentence-pieces", "_Hello,_world,."}, 800);
  const std::vector<float> audio = test::noise(5 * 16000, 0.1f, 3);
  EXPECT_EQ(paths.coreML->transcribe(audio, "en"), "Hello world.");
  EXPECT_EQ(QString::fromStdString(paths.ggml->transcribe(audio, "en")), "Hello world.");
}

// Speech-like bursts with a short pause every `period` seconds, so the chunker has quiet
// points to cut at.
std::vector<float> dictation(int seconds, float period) {
  std::vector<float> audio = test::noise(size_t(seconds) * 16000, 0.2f, unsigned(seconds));
  const size_t step = size_t(period * 16000), pause = 8000;
  for (size_t at = step; at + pause < audio.size(); at += step)
    for (size_t i = at; i < at + pause; ++i) audio[i] *= 0.01f;
  return audio;
}

TEST(CoreMLCoherePipeline, LongDictationsKeepEveryChunksText) {
  TwoPaths paths({"--seed", "7", "--sentence-pieces", "_Hello,_world,."}, 800);
  for (int seconds : {20, 40, 60}) {
    const std::vector<float> audio = dictation(seconds, 5.0f);
    const size_t chunks = paths.ggml->featureExtractor().splitIntoChunks(audio, CoreMLCoherePipeline::kMaxChunkSeconds).size();
    ASSERT_GE(chunks, size_t(seconds / 7)) << seconds << " s";
    QStringList expected(qsizetype(chunks), QStringLiteral("Hello world"));
    test::LogCapture log;
    EXPECT_EQ(paths.coreML->transcribe(audio, "en"), expected.join(' ') + ".") << seconds << " s";
    // Every chunk fits the encoder input whole: no frame is dropped.
    EXPECT_EQ(log.countStartingWith("Mel features: "), int(chunks));
  }
}

TEST(CoreMLCoherePipeline, AVocabularyOfNonStringsIsRefused) {
  TwoPaths paths({"--seed", "1"}, 401);
  const QString folder = paths.work.filePath("coreml");
  ASSERT_TRUE(test::writeFile(folder + "/bad.json", R"({"0": 5})"));
  try {
    CoreMLCoherePipeline::load(folder + "/cohere_encoder.mlpackage", folder + "/cohere_decoder_stateful.mlpackage", folder + "/bad.json",
                               paths.ggml->featureExtractor(), paths.coreML->dimensions());
    FAIL() << "a vocabulary of numbers must be refused";
  } catch (const CoreMLCohereError& e) {
    EXPECT_EQ(e.code(), CoreMLCohereErrorCode::invalidVocab);
    EXPECT_EQ(e.description(), "Failed to load vocab.json");
  }
  // The compiled models stay beside their packages and are reused.
  EXPECT_TRUE(QFileInfo::exists(folder + "/cohere_encoder.mlmodelc"));
  test::LogCapture log;
  CoreMLCoherePipeline::load(folder + "/cohere_encoder.mlpackage", folder + "/cohere_decoder_stateful.mlpackage", folder + "/vocab.json",
                             paths.ggml->featureExtractor(), paths.coreML->dimensions());
  EXPECT_EQ(log.count("Using cached compiled model: cohere_encoder.mlmodelc"), 1);
}

}  // namespace
}  // namespace parlwise
