// The talker and its code predictor against an independent PyTorch forward on seeded tiny
// checkpoints in the published naming, and the loading rules of the weights.
#include <gtest/gtest.h>

#include <random>

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "DamagedConfig.h"
#include "TalkerCheckpoints.h"
#include "TinyCodecPackages.h"
#include "TestSupport.h"
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"
#include "tts/qwen3/Qwen3TTSTokens.h"

namespace parlwise {
namespace {

using test::NpyArray;

// Row r of a 2-D array with width dim(1); rows() below returns the half-open range [from, to) the
// same way.
std::vector<float> row(const NpyArray& a, int64_t r) {
  const int64_t w = a.dim(1);
  return {a.data.begin() + r * w, a.data.begin() + (r + 1) * w};
}

std::vector<float> rows(const NpyArray& a, int64_t from, int64_t to) {
  const int64_t w = a.dim(1);
  return {a.data.begin() + from * w, a.data.begin() + to * w};
}

QJsonArray ints(const std::vector<int32_t>& v) {
  QJsonArray a;
  for (int32_t x : v) a.append(x);
  return a;
}

// The talker input for one frame: the codec embedding of code 0, plus predictor embedding i−1 for
// each code i ≥ 1, plus the pad embedding; a 16-code frame sums 1 + 15 embeddings and the pad.
std::vector<float> frameInput(Qwen3TTSLM& lm, const std::vector<int32_t>& frame, const std::vector<float>& pad) {
  std::vector<float> e = lm.codecEmbedding(frame[0]);
  for (size_t i = 1; i < frame.size(); ++i) {
    const auto p = lm.predictorEmbedding(int64_t(i - 1), frame[i]);
    for (size_t j = 0; j < e.size(); ++j) e[j] += p[j];
  }
  for (size_t j = 0; j < e.size(); ++j) e[j] += pad[j];
  return e;
}

// The name becomes the test's suffix, and makeOptions go to the checkpoint builder.
struct ReferenceCase {
  const char* name;
  QStringList makeOptions;
  double tolerance;  // relative to the reference tensor's scale
};

class TalkerReference : public ::testing::TestWithParam<ReferenceCase> {};

// Prefill plus single steps on the preallocated cache, and one pass over everything, both
// equal the reference's single causal pass; the predictor's 15 passes equal its logits.
TEST_P(TalkerReference, MatchesTheIndependentForward) {
  const ReferenceCase& c = GetParam();
  QTemporaryDir dir;
  const QString model = test::makeTalkerCheckpoint(dir, "model", c.makeOptions);
  auto lm = test::loadTalker(model);

  const std::vector<int32_t> tokens = test::promptTokens({100, 200, 300, 4000});
  const std::vector<std::vector<int32_t>> frames{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                                 {2047, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 2047},
                                                 {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const std::vector<int32_t> predictorCodes{5, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500};
  QJsonArray frameArray;
  for (const auto& f : frames) frameArray.append(ints(f));
  // The same text, language, speaker and instruct tokens go to the reference script and to
  // buildInitialInputEmbeds below, so their prefills can be compared.
  const QJsonObject request{{"text_tokens", ints(tokens)},
                            {"language_id", 2050},
                            {"speaker_id", 3066},
                            {"instruct_tokens", ints({151644, 872, 198, 500, 151645, 198})},
                            {"frames", frameArray},
                            {"predictor_codes", ints(predictorCodes)}};
  QFile file(dir.filePath("request.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QJsonDocument(request).toJson());
  file.close();
  const QString out = dir.filePath("reference");
  test::runReference("qwen3_tts_talker.py", {"forward", "--model", model, "--request", file.fileName(), "--out", out});
  const NpyArray refPrefill = test::readNpy(out + "/prefill.npy");
  const NpyArray refHidden = test::readNpy(out + "/hidden.npy");
  const NpyArray refLogits = test::readNpy(out + "/code0_logits.npy");
  const NpyArray refPredictor = test::readNpy(out + "/predictor_logits.npy");

  const auto special = lm->specialEmbeds();
  const auto prefill = lm->buildInitialInputEmbeds(tokens, 2050, 3066, std::vector<int32_t>{151644, 872, 198, 500, 151645, 198}, special);
  const int64_t length = refPrefill.dim(0);
  // The tiny checkpoint's hidden width is 64 floats, one row per prefill position.
  ASSERT_EQ(int64_t(prefill.size()), length * 64);
  EXPECT_LT(test::relativeError(prefill, refPrefill.data), c.tolerance);

  // Prefill, then one position per frame.
  lm->beginTalker(length + int64_t(frames.size()));
  // The first call takes the whole prefill and returns the state and logits of its last position
  // only.
  auto step = lm->talkerForward(prefill);
  EXPECT_LT(test::relativeError(step.lastHidden, row(refHidden, length - 1)), c.tolerance);
  EXPECT_LT(test::relativeError(step.logits, row(refLogits, length - 1)), c.tolerance);
  for (size_t f = 0; f < frames.size(); ++f) {
    step = lm->talkerForward(frameInput(*lm, frames[f], special.pad));
    EXPECT_LT(test::relativeError(step.lastHidden, row(refHidden, length + int64_t(f))), c.tolerance) << "frame " << f;
    EXPECT_LT(test::relativeError(step.logits, row(refLogits, length + int64_t(f))), c.tolerance) << "frame " << f;
  }
  EXPECT_EQ(lm->talkerPosition(), length + int64_t(frames.size()));

  // The same sequence in one pass.
  std::vector<float> all = prefill;
  for (const auto& f : frames) {
    const auto e = frameInput(*lm, f, special.pad);
    all.insert(all.end(), e.begin(), e.end());
  }
  // beginTalker again empties the cache for the pass over all positions; true also asks for every
  // position's hidden state.
  lm->beginTalker(length + int64_t(frames.size()));
  const auto full = lm->talkerForward(all, true);
  EXPECT_LT(test::relativeError(full.allHidden, refHidden.data), c.tolerance);

  // The predictor from the reference's last prefill state, teacher-forced.
  const auto last = row(refHidden, length - 1);
  // The predictor's first input is two rows: the last prefill state, then the codec embedding of
  // code 0.
  std::vector<float> input = last;
  const auto e0 = lm->codecEmbedding(predictorCodes[0]);
  input.insert(input.end(), e0.begin(), e0.end());
  lm->beginPredictor();
  std::vector<float> logits = lm->predictorForward(input, 0);
  // Fifteen logit rows are compared; each of the first 14 feeds the next code's predictor
  // embedding at the next position.
  for (int64_t i = 0; i < 15; ++i) {
    EXPECT_LT(test::relativeError(logits, row(refPredictor, i)), c.tolerance) << "code " << i + 1;
    if (i < 14) logits = lm->predictorForward(lm->predictorEmbedding(i, predictorCodes[size_t(i + 1)]), i + 1);
  }
}

// bfloat16 weights get a looser tolerance; the name generator makes each case's name the test
// suffix.
INSTANTIATE_TEST_SUITE_P(Checkpoints, TalkerReference,
                         ::testing::Values(ReferenceCase{"float32", {}, 3e-3},
                                           ReferenceCase{"bfloat16", {"--dtype", "bfloat16"}, 2e-2},
                                           ReferenceCase{"equalWidthsWithoutProjection", {"--equal-widths"}, 3e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Single steps past the first blocks of a long cache (as the step limit of a long text makes
// it) attend over the rows written so far, whichever block graph runs them: each step equals
// the same position of one causal pass over everything.
TEST(TalkerSteps, StepsAcrossCacheBlocksEqualOnePass) {
  QTemporaryDir dir;
  auto lm = test::loadTalker(test::makeTalkerCheckpoint(dir, "model", {}));
  // The capacity of 1200 is far above the 270 rows used; the inputs are seeded random rows, not
  // embeddings.
  const int64_t width = lm->config().hiddenSize, prefill = 250, steps = 20, capacity = 1200;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> all(size_t((prefill + steps) * width));
  for (float& v : all) v = normal(rng);

  lm->beginTalker(capacity);
  const auto whole = lm->talkerForward(all, true);
  // Started again so the stepped run begins on an empty cache, not one holding the whole pass's
  // 270 rows.
  lm->beginTalker(capacity);
  lm->talkerForward(std::vector<float>(all.begin(), all.begin() + prefill * width));
  for (int64_t p = prefill; p < prefill + steps; ++p) {
    const auto step = lm->talkerForward(std::vector<float>(all.begin() + p * width, all.begin() + (p + 1) * width));
    EXPECT_LT(test::relativeError(step.lastHidden, std::vector<float>(whole.allHidden.begin() + p * width,
                                                                       whole.allHidden.begin() + (p + 1) * width)),
              3e-3)
        << "position " << p;
  }
}

// A recording through the tiny encoder gives the reference codes; the in-context prefill, its
// forward pass and the frames generated after it equal the reference's causal pass.
TEST(TalkerReferenceICL, ContinuesAnEncodedRecording) {
  QTemporaryDir dir;
  const QString model = test::makeTalkerCheckpoint(dir, "model");
  auto lm = test::loadTalker(model);
  test::writeTinyCodecPackages(dir.filePath("codec"));
  auto codec = Qwen3TTSAudioTokenizer::load(dir.filePath("codec"));
  // Three 1920-sample stretches of 0.1, each opened by a spike of 40, 47 or 54; the tiny codec
  // turns each stretch into one frame, so row r holds those values plus 100·r.
  std::vector<float> recording(3 * 1920, 0.1f);
  for (size_t t = 0; t < 3; ++t) recording[t * 1920] = float(40 + 7 * t);
  const Qwen3TTSCodes refCodes = codec->encode(recording, 24000);
  ASSERT_EQ(refCodes.size(), 16u);
  for (int r = 0; r < 16; ++r) ASSERT_EQ(refCodes[size_t(r)], (std::vector<int32_t>{40 + 100 * r, 47 + 100 * r, 54 + 100 * r}));

  const std::vector<int32_t> target = test::promptTokens({100, 200});
  const std::vector<int32_t> ref{151644, 77091, 198, 300, 400, 500, 151645, 198};
  std::vector<float> speaker(64);
  for (size_t i = 0; i < speaker.size(); ++i) speaker[i] = float(i % 7) * 0.1f - 0.3f;
  // A fixed draw makes generation repeatable; the generated frames are then given to the reference
  // as forced input.
  lm->setUniformSource([] { return 0.42; });
  const Qwen3TTSCodes generated = lm->generateWithICL(target, ref, refCodes, speaker, 2058, 3);
  ASSERT_EQ(generated.size(), 16u);
  const size_t frames = generated[0].size();
  ASSERT_GT(frames, 0u);

  // Reference codes go as one row per code group; generated codes are regrouped into one row per
  // frame.
  QJsonArray codeRows, speakerArray, frameArray;
  for (const auto& r : refCodes) codeRows.append(ints(r));
  for (float v : speaker) speakerArray.append(double(v));
  for (size_t f = 0; f < frames; ++f) {
    std::vector<int32_t> frame;
    for (const auto& r : generated) frame.push_back(r[f]);
    frameArray.append(ints(frame));
  }
  // The speaker id is null here, because the speaker comes from the embedding inside icl.
  const QJsonObject request{{"text_tokens", ints(target)},
                            {"language_id", 2058},
                            {"speaker_id", QJsonValue()},
                            {"icl", QJsonObject{{"text_tokens", ints(target)},
                                                {"ref_text_tokens", ints(ref)},
                                                {"ref_codes", codeRows},
                                                {"speaker_embedding", speakerArray},
                                                {"language_id", 2058},
                                                {"frames", frameArray}}}};
  QFile file(dir.filePath("request.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QJsonDocument(request).toJson());
  file.close();
  const QString out = dir.filePath("reference");
  test::runReference("qwen3_tts_talker.py", {"forward", "--model", model, "--request", file.fileName(), "--out", out});
  const NpyArray refPrefill = test::readNpy(out + "/icl_prefill.npy");
  const NpyArray refHidden = test::readNpy(out + "/icl_hidden.npy");
  const NpyArray refLogits = test::readNpy(out + "/icl_code0_logits.npy");

  const auto special = lm->specialEmbeds();
  const auto prefill = lm->buildICLInputEmbeds(target, ref, refCodes, speaker, 2058, special);
  // Header 3, codec prefix 6, reference body 3 + target body 2 + eos, bos, 3 reference frames.
  const int64_t length = 3 + 6 + 6 + 1 + 3;
  ASSERT_EQ(prefill.size(), size_t(length) * 64);
  // The prefill is held to 1e-5, tighter than the 3e-3 used for the forward outputs.
  EXPECT_LT(test::relativeError(prefill, refPrefill.data), 1e-5);
  // The reference's hidden states cover the prefill and every generated frame.
  ASSERT_EQ(refHidden.dim(0), length + int64_t(frames));

  // The prefill's last state (at the last reference frame) starts the loop; each generated
  // frame goes back in as the next position.
  lm->beginTalker(length + int64_t(frames));
  auto step = lm->talkerForward(prefill);
  EXPECT_LT(test::relativeError(step.lastHidden, row(refHidden, length - 1)), 3e-3);
  EXPECT_LT(test::relativeError(step.logits, row(refLogits, length - 1)), 3e-3);
  for (size_t f = 0; f < frames; ++f) {
    std::vector<int32_t> frame;
    for (const auto& r : generated) frame.push_back(r[f]);
    step = lm->talkerForward(frameInput(*lm, frame, special.pad));
    // Only the logits are compared for each generated frame.
    EXPECT_LT(test::relativeError(step.logits, row(refLogits, length + int64_t(f))), 3e-3) << "frame " << f;
  }
}

TEST(TalkerWeights, CheckpointKeysMapOntoModulePaths) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"talker.model.layers.3.self_attn.q_proj.weight", "layers.3.self_attn.q_proj.weight"},
      {"talker.text_projection.linear_fc1.bias", "text_projection.linear_fc1.bias"},
      {"talker.codec_head.weight", "codec_head.weight"},
      {"talker.model.codec_embedding.weight", "codec_embedding.weight"},
      {"talker.code_predictor.model.codec_embedding.0.weight", "code_predictor.codec_embeddings.0.weight"},
      {"talker.code_predictor.model.layers.1.mlp.up_proj.weight", "code_predictor.layers.1.mlp.up_proj.weight"},
      {"talker.code_predictor.model.norm.weight", "code_predictor.norm.weight"},
      {"talker.code_predictor.lm_head.14.weight", "code_predictor.lm_heads.14.weight"},
      {"talker.code_predictor.small_to_mtp_projection.bias", "code_predictor.small_to_mtp_projection.bias"},
      {"talker.code_predictor.something_else.weight", std::nullopt},
      {"speaker_encoder.fc.weight", std::nullopt},
      {"decoder.layers.0.weight", std::nullopt},
  };
  // The talker. and talker.model. prefixes are dropped, codec_embedding.N becomes
  // codec_embeddings.N, and lm_head.N becomes lm_heads.N; other predictor keys and speaker-encoder
  // or decoder keys map to nothing.
  for (const auto& [key, path] : cases) EXPECT_EQ(Qwen3TTSLM::mapCheckpointKey(key), path) << key;
}

// Every parameter must come from the checkpoint: a missing one fails the load and names itself.
TEST(TalkerWeights, MissingOrUnknownTensorsFailTheLoad) {
  QTemporaryDir dir;
  struct Case {
    const char* folder;
    QStringList options;
    QString named;
  };
  // Each row drops one checkpoint key; the error names the mapped module path, not the key.
  const std::vector<Case> cases{
      {"noQNorm", {"--drop", "talker.model.layers.1.self_attn.q_norm.weight"}, "layers.1.self_attn.q_norm.weight"},
      {"noProjection", {"--drop", "talker.code_predictor.small_to_mtp_projection.weight"},
       "code_predictor.small_to_mtp_projection.weight"},
      {"noHead", {"--drop", "talker.code_predictor.lm_head.7.weight"}, "code_predictor.lm_heads.7.weight"},
      {"noFc2Bias", {"--drop", "talker.text_projection.linear_fc2.bias"}, "text_projection.linear_fc2.bias"},
  };
  for (const Case& c : cases) {
    const QString model = test::makeTalkerCheckpoint(dir, c.folder, c.options);
    try {
      test::loadTalker(model);
      ADD_FAILURE() << c.folder << " loaded";
    } catch (const ml::ModelWeightsError& e) {
      EXPECT_EQ(e.code(), ml::ModelWeightsErrorCode::missingTensors);
      EXPECT_TRUE(e.description().contains(c.named)) << e.description().toStdString();
    }
  }

  // A quantised checkpoint's extra tensors name no parameter of this float model.
  auto tensors = ml::readSafetensorsFolder(test::makeTalkerCheckpoint(dir, "quantised").toStdString());
  // A real tensor copied under an extra .scales key; building the model directly from the map
  // throws unknownParameter, not a weights error.
  tensors["talker.model.layers.0.mlp.up_proj.scales"] = tensors.at("talker.model.layers.0.mlp.up_proj.weight");
  const auto config = readQwen3TTSLMConfig(dir.filePath("quantised"), Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::small));
  try {
    Qwen3TTSLM lm(config, tensors);
    ADD_FAILURE() << "the quantised checkpoint loaded";
  } catch (const Qwen3TTSLMError& e) {
    EXPECT_EQ(e.code(), Qwen3TTSLMErrorCode::unknownParameter);
    EXPECT_TRUE(e.description().contains("up_proj.scales"));
  }
}

// One bad number in config.json fails the load naming the field, before a layer or a name
// list is sized from it.
TEST(TalkerWeights, DamagedConfigFailsTheLoadNamingTheField) {
  QTemporaryDir dir;
  const QString model = test::makeTalkerCheckpoint(dir, "model");
  test::DamagedConfig config(model + "/config.json");
  // Returns what() of any load failure, or an empty string after a clean load.
  auto loadError = [&]() -> std::string {
    try {
      test::loadTalker(model);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  };
  ASSERT_EQ(loadError(), "");
  const QString t = "talker_config/", p = "talker_config/code_predictor_config/";
  // Each row writes one value and expects the message to start as given: 3 key-value heads don't
  // divide 4 heads, a head_dim of 15 is odd, 1e9 prints as 1000000000, and 0 code groups is
  // reported as 1.
  config.expectEachFails({
      {t + "num_attention_heads", 0, "config.json: num_attention_heads must be between 1"},
      {t + "num_key_value_heads", 3, "config.json: num_key_value_heads must divide num_attention_heads (4)"},
      {t + "num_key_value_heads", 0, "config.json: num_key_value_heads must divide num_attention_heads (4)"},
      {t + "head_dim", 0, "config.json: head_dim must be between 1"},
      {t + "head_dim", 15, "config.json: head_dim must be even"},
      {t + "num_hidden_layers", 1000000, "config.json: num_hidden_layers is 1000000, but the weights hold 2 layers"},
      {t + "num_hidden_layers", -1, "config.json: num_hidden_layers is -1, but the weights hold 2 layers"},
      {p + "num_hidden_layers", 1e9, "config.json: code_predictor_config.num_hidden_layers is 1000000000, but"},
      {t + "num_code_groups", 100000000, "config.json: num_code_groups is 100000000, but the weights hold 16"},
      {t + "num_code_groups", 0, "config.json: num_code_groups is 1, but the weights hold 16"},
      {t + "hidden_size", 0, "config.json: hidden_size must be between 1"},
      {t + "text_vocab_size", -5, "config.json: text_vocab_size must be between 1"},
      {t + "max_position_embeddings", 0, "config.json: max_position_embeddings must be between 1"},
      {p + "vocab_size", 0, "config.json: code_predictor_config.vocab_size must be between 1"},
      {t + "intermediate_size", 100, "mlp"},
  }, loadError);
  // The load is clean again after the rows, so config.json is back in a loadable state.
  EXPECT_EQ(loadError(), "");
}

// Loaded from its folder, the talker keeps what it converts beside the checkpoint; a second
// load maps that and computes exactly what the first did.
TEST(TalkerWeights, ASecondLoadFromTheFolderMapsTheConvertedTensorsWithTheSameResult) {
  QTemporaryDir dir;
  const QString model = test::makeTalkerCheckpoint(dir, "model", {});
  const Qwen3TTSLMConfig config = readQwen3TTSLMConfig(model, Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::small));
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> input(size_t(12 * config.hiddenSize));
  for (float& v : input) v = normal(rng);
  // Each call loads the model afresh from the folder, so the second call reads what the first one
  // left beside the checkpoint.
  const auto forward = [&] {
    auto lm = Qwen3TTSLM::load(model, config);
    lm->setUniformSource([] { return 0.3; });  // the same codes whenever the weights are the same
    lm->beginTalker(64);
    const auto out = lm->talkerForward(input, true);
    return std::make_pair(out.allHidden, lm->predictCodes(out.lastHidden, lm->codecEmbedding(7)));
  };
  const auto first = forward();
  const QString cache = model + "/" + ml::ConvertedTensorCache::kFileName;
  ASSERT_TRUE(QFileInfo(cache).isFile());
  const QDateTime written = QFileInfo(cache).lastModified();
  // The cache file holds at least one converted tensor for this checkpoint.
  EXPECT_GT(ml::ConvertedTensorCache(cache.toStdString(), ml::readSafetensorsFolder(model.toStdString())).heldTensors(),
            0u);
  const auto second = forward();
  // Both outputs must match exactly, not just within a tolerance.
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(second.second, first.second);
  EXPECT_EQ(QFileInfo(cache).lastModified(), written) << "a load that found every tensor wrote the file again";
}

}  // namespace
}  // namespace parlwise
