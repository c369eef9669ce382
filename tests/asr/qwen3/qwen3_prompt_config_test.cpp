// The prompt, the stop rule and token cap, the encoder's token and window arithmetic, and the
// configuration read from config.json.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "asr/qwen3/Qwen3AudioEncoder.h"
#include "ml/qwen3/Qwen3ModelConfig.h"
#include "asr/qwen3/Qwen3Prompt.h"

using namespace parlwise;

// The sixteen fixed ids fall as nine before the audio, six after it and one closing id. The
// context ids follow the system-turn opening, one placeholder is repeated per audio token, and the
// language ids come after the assistant opening.
TEST(Qwen3Prompt, HoldsSixteenFixedTokensAroundAudioContextAndLanguage) {
  const auto p = qwen3::buildPrompt(5, {11, 12}, {21, 22, 23});
  EXPECT_EQ(p.ids.size(), 16u + 5 + 2 + 3);
  // audioStart counts the nine fixed ids ahead of the audio plus the two context ids; audioEnd is
  // exclusive and lies five placeholders later.
  EXPECT_EQ(p.audioStart, 9 + 2);
  EXPECT_EQ(p.audioEnd, 9 + 2 + 5);
  const std::vector<int32_t> expected{151644, 8948, 198, 11, 12, 151645, 198, 151644, 872, 198, 151669,
                                      151676, 151676, 151676, 151676, 151676, 151670, 151645, 198,
                                      151644, 77091, 198, 21, 22, 23, 151704};
  EXPECT_EQ(p.ids, expected);
  const auto bare = qwen3::buildPrompt(0, {}, {});
  // With no context the system turn closes at once: start marker, system, line feed, end marker,
  // line feed.
  EXPECT_EQ(std::vector<int32_t>(bare.ids.begin(), bare.ids.begin() + 5), (std::vector<int32_t>{151644, 8948, 198, 151645, 198}));
}

// The end-of-turn and end-of-text ids both stop decoding, but the turn-start id does not.
TEST(Qwen3Prompt, StopsOnBothEndTokensAndCapsByTheAudioLength) {
  EXPECT_TRUE(qwen3::isStopToken(151645));
  EXPECT_TRUE(qwen3::isStopToken(151643));
  EXPECT_FALSE(qwen3::isStopToken(151644));
  // The caps fit 32 tokens plus 30 per second of audio at 100 frames a second. So 1100 frames give
  // 32 + 330 = 362 and 60000 frames give 32 + 18000 = 18032. Negative lengths clamp to 32, and the
  // total never passes 32000.
  EXPECT_EQ(qwen3::maxGeneratedTokens(0), 32);
  EXPECT_EQ(qwen3::maxGeneratedTokens(1100), 362);  // 11 s
  EXPECT_EQ(qwen3::maxGeneratedTokens(-5), 32);
  EXPECT_EQ(qwen3::maxGeneratedTokens(60000), 18032);
  EXPECT_EQ(qwen3::maxGeneratedTokens(int64_t(1) << 40), 32000);
}

// Only the text after the marker is returned, with spaces and tabs trimmed but line feeds kept.
// Without a marker the input comes back untouched, trailing space included.
TEST(Qwen3Prompt, TranscriptFollowsTheMarker) {
  struct Case {
    std::string decoded, transcript;
  } cases[] = {{"language English<asr_text> Hello there. \t", "Hello there."},
               {"no marker here ", "no marker here "},
               {"language Japanese<asr_text>\n今日は\n", "\n今日は\n"},
               {"<asr_text>", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(qwen3::transcriptOf(c.decoded), c.transcript) << c.decoded;
}

// Token counts grow by 13 per 100 frames, and one frame more starts another token (100 → 13, 101 →
// 14, 1000 → 130). Window lists are token offsets running from 0 to the count, and only the
// 1000-frame case splits, at 104.
TEST(Qwen3AudioEncoderShapes, TokenCountsAndWindows) {
  Qwen3AudioEncoderConfig c;
  struct Case {
    int64_t frames, tokens;
    std::vector<int64_t> windows;
  } cases[] = {{1000, 130, {0, 104, 130}}, {250, 33, {0, 33}}, {60, 8, {0, 8}}, {101, 14, {0, 14}}, {100, 13, {0, 13}}};
  for (const auto& k : cases) {
    EXPECT_EQ(audioEncoderOutputLength(k.frames, c.nWindow), k.tokens) << k.frames;
    EXPECT_EQ(audioAttentionWindows(k.frames, c), k.windows) << k.frames;
  }
  // The windows are [0,3) and [3,4). The row-major mask holds 0 inside a window and -1e9 across
  // windows.
  const auto mask = windowedAttentionMask(4, {0, 3, 4});
  EXPECT_EQ(mask[0 * 4 + 2], 0.f);
  EXPECT_EQ(mask[0 * 4 + 3], -1e9f);
  EXPECT_EQ(mask[3 * 4 + 3], 0.f);
  // Two positions of four channels, sines before cosines. Position 1 starts at index 4, and its
  // second sine channel has a frequency of 1e-4 at this width.
  const auto pos = sinusoidalPositionEmbedding(2, 4);
  EXPECT_FLOAT_EQ(pos[0], 0.f);        // sin(0)
  EXPECT_FLOAT_EQ(pos[2], 1.f);        // cos(0)
  EXPECT_FLOAT_EQ(pos[4], std::sin(1.f));
  EXPECT_NEAR(pos[5], std::sin(1e-4f), 1e-9);
}

namespace {
// The QFile closes when the helper returns, so config.json is flushed before the returned folder
// is read.
std::filesystem::path withConfig(const QTemporaryDir& dir, const QByteArray& json) {
  QFile f(dir.filePath("config.json"));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(json);
  return std::filesystem::path(dir.path().toStdString());
}
}  // namespace

// With an empty folder the bits come from the repository id. A stated width wins, and the first
// one counts when there are two. A bare size picks 8 for 1.7B and 4 for 0.6B.
TEST(Qwen3ModelConfig, BitsFromConfigOrRepositoryId) {
  QTemporaryDir none;
  const auto empty = std::filesystem::path(none.path().toStdString());
  struct Case {
    const char* id;
    int64_t bits;
  } guesses[] = {{"mlx-community/Qwen3-ASR-0.6B-bf16", 16}, {"mlx-community/Qwen3-ASR-1.7B-5bit", 5},
                 {"x/Qwen3-ASR-1.7B", 8},                  {"x/Qwen3-ASR-0.6B", 4},
                 {"x/model-6-bit", 6},                     {"x/model-4bit-8bit", 4}};
  for (const auto& g : guesses) EXPECT_EQ(detectQuantizationBits(empty, g.id), g.bits) << g.id;
  QTemporaryDir stated, asString;
  // A numeric width in quantization_config beats the id's 8bit.
  EXPECT_EQ(detectQuantizationBits(withConfig(stated, R"({"quantization_config": {"bits": 5, "group_size": 64}})"),
                                   "x/Qwen3-ASR-0.6B-8bit"),
            5);
  // A width written as a string is ignored, so the id decides.
  EXPECT_EQ(detectQuantizationBits(withConfig(asString, R"({"quantization_config": {"bits": "5"}})"), "x/y-8bit"), 8);
  // The size in the id is matched regardless of case.
  EXPECT_TRUE(isLargeModel("a/Qwen3-ASR-1.7b-8bit"));
  EXPECT_FALSE(isLargeModel("a/Qwen3-ASR-0.6B"));
}

TEST(Qwen3ModelConfig, DimensionsGroupSizeAndOverridesComeFromTheCheckpoint) {
  QTemporaryDir dir;
  const auto path = withConfig(dir, R"({
    "thinker_config": {"audio_config": {"d_model": 32, "encoder_layers": 2, "encoder_attention_heads": 4,
                                        "encoder_ffn_dim": 64, "downsample_hidden_size": 8, "output_dim": 64,
                                        "num_mel_bins": 128, "n_window": 50, "n_window_infer": 200},
                       "text_config": {"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
                                       "num_key_value_heads": 2, "head_dim": 32, "intermediate_size": 128,
                                       "vocab_size": 151936, "rope_theta": 10000.0, "rms_norm_eps": 1e-5}},
    "quantization": {"group_size": 32, "bits": 4, "model.layers.1.mlp.down_proj": {"group_size": 64, "bits": 8},
                     "model.embed_tokens": false}})");
  // The group size and per-module settings come from the top-level quantization object, not from
  // the id.
  const auto c = loadQwen3ModelConfig(path, "x/Qwen3-ASR-1.7B-4bit");
  EXPECT_EQ(c.audio.dModel, 32);
  EXPECT_EQ(c.audio.convOutInputDim, 8 * 16);
  EXPECT_EQ(c.audio.nWindowInfer, 200);
  EXPECT_EQ(c.text.hiddenSize, 64);
  EXPECT_EQ(c.text.numKVHeads, 2);
  EXPECT_FLOAT_EQ(c.text.ropeTheta, 10000.f);
  EXPECT_EQ(c.text.groupSize, 32);  // as the checkpoint states, not 64
  // A module without an entry takes the default group and width. A nested object overrides them,
  // and false turns quantisation off, leaving no entry at all.
  EXPECT_EQ(c.quantization.forModule("model.layers.0.mlp.down_proj")->groupSize, 32);
  EXPECT_EQ(c.quantization.forModule("model.layers.1.mlp.down_proj")->bits, 8);
  EXPECT_FALSE(c.quantization.forModule("model.embed_tokens").has_value());

  QTemporaryDir bad;
  try {
    // An unsupported width throws a typed error whose message names it; reaching the next line
    // means nothing was thrown.
    loadQwen3ModelConfig(withConfig(bad, R"({"quantization": {"group_size": 64, "bits": 7}})"), "x/y");
    ADD_FAILURE() << "7 bits accepted";
  } catch (const ml::ModelWeightsError& e) {
    EXPECT_EQ(e.code(), ml::ModelWeightsErrorCode::unsupportedQuantization);
    EXPECT_NE(std::string(e.what()).find("7 bits"), std::string::npos) << e.what();
  }
}
