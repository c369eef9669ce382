/*
 * Checks that the talker and codec config readers take each key from config.json only when it is
 * present and of an accepted kind, and otherwise keep the fallback passed in. Each case writes its
 * JSON into its own subfolder of one temporary directory with folderWith, reads it back, and
 * compares the result with a copy of the fallback edited by that case. Unreadable files must give
 * the fallback with exactly one log line. The same file also covers the keyed JSON round trip, the
 * model-size table, and the language and voice token lookups.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "LogCapture.h"
#include "tts/qwen3/Qwen3TTSConfig.h"
#include "tts/qwen3/Qwen3TTSTokens.h"

namespace parlwise {
namespace {

namespace tokens = qwen3_tts_tokens;

// Makes a subfolder of dir named after the case, writes the bytes into its config.json and returns
// the folder, so no case ever reads a file left by an earlier one.
QString folderWith(const QTemporaryDir& dir, const QString& name, const QByteArray& configJson) {
  const QString folder = dir.filePath(name);
  QDir().mkpath(folder);
  QFile f(folder + "/config.json");
  f.open(QIODevice::WriteOnly);
  f.write(configJson);
  return folder;
}

// The baseline for the talker reader cases: a key that the JSON leaves out, or gives with the
// wrong kind, must come back with this value.
const Qwen3TTSLMConfig kLarge = Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::large);

// expectedChange edits a copy of kLarge into the exact config the reader should return, so a
// lambda that does nothing asserts that the JSON changed nothing.
struct LMCase {
  const char* name;
  QByteArray json;
  std::function<void(Qwen3TTSLMConfig&)> expectedChange;
};

TEST(Qwen3TTSConfig, TalkerReaderTakesPresentKeysOfTheRightKind) {
  QTemporaryDir dir;
  // With no talker_config the root object is the talker section, but once talker_config exists the
  // root hidden_size 1 is ignored, while a root quantization_config still beats the nested one.
  // num_code_groups 16 gives 15 predictor codebooks, and 1 or a negative count gives 0. Whole
  // numbers pass in either direction (10000 for a real, 64.0 for an integer). 128.5, quoted values
  // and ids outside the signed 32-bit range keep the fallback.
  const std::vector<LMCase> cases{
      {"root read as talker section", R"({"hidden_size": 512, "num_hidden_layers": 3})",
       [](auto& c) { c.hiddenSize = 512, c.numLayers = 3; }},
      {"nested talker section", R"({"hidden_size": 1, "talker_config": {"hidden_size": 640}})", [](auto& c) { c.hiddenSize = 640; }},
      {"quantisation inside the talker section", R"({"talker_config": {"quantization_config": {"bits": 4, "group_size": 32}}})",
       [](auto& c) { c.bits = 4, c.groupSize = 32; }},
      {"root quantisation wins", R"({"quantization_config": {"bits": 8}, "talker_config": {"quantization_config": {"bits": 4}}})",
       [](auto& c) { c.bits = 8; }},
      {"predictor section", R"({"code_predictor_config": {"hidden_size": 256, "intermediate_size": 512, "num_hidden_layers": 2, "vocab_size": 1024}})",
       [](auto& c) { c.predictorHiddenSize = 256, c.predictorIntermediateSize = 512, c.predictorLayers = 2, c.predictorVocabSize = 1024; }},
      {"integers for reals, whole fractions for integers", R"({"rope_theta": 10000, "head_dim": 64.0, "rms_norm_eps": 1e-5})",
       [](auto& c) { c.ropeTheta = 10000, c.headDim = 64, c.rmsNormEps = 1e-5f; }},
      {"fractions and strings keep the fallback", R"({"head_dim": 128.5, "num_attention_heads": "32", "rope_theta": "x"})", [](auto&) {}},
      {"code groups count code 0", R"({"num_code_groups": 16})", [](auto& c) { c.numPredictorCodebooks = 15; }},
      {"one code group gives none", R"({"num_code_groups": 1})", [](auto& c) { c.numPredictorCodebooks = 0; }},
      {"negative code groups give none", R"({"num_code_groups": -4})", [](auto& c) { c.numPredictorCodebooks = 0; }},
      {"codec ids", R"({"codec_bos_id": 11, "codec_eos_token_id": 12, "codec_pad_id": 13, "vocab_size": 4096, "position_id_per_seconds": 25})",
       [](auto& c) { c.codecBOSID = 11, c.codecEOSID = 12, c.codecPadID = 13, c.codecVocabSize = 4096, c.positionIDPerSecond = 25; }},
      {"ids outside 32 bits keep the fallback", R"({"codec_eos_token_id": 4294967296, "codec_pad_id": -2147483649})", [](auto&) {}},
  };
  for (const LMCase& c : cases) {
    Qwen3TTSLMConfig expected = kLarge;
    c.expectedChange(expected);
    EXPECT_EQ(readQwen3TTSLMConfig(folderWith(dir, c.name, c.json), kLarge), expected) << c.name;
  }
}

TEST(Qwen3TTSConfig, UnreadableFilesGiveTheFallbackWithOneErrorLine) {
  QTemporaryDir dir;
  // Malformed JSON and a top-level array both count as unreadable. Each reader must log its line
  // exactly once per folder, and the talker line names the full file path.
  const std::vector<std::pair<const char*, QByteArray>> broken{{"not json", "{nope"}, {"array", "[1, 2]"}};
  for (const auto& [name, json] : broken) {
    test::LogCapture log;
    const QString folder = folderWith(dir, name, json);
    EXPECT_EQ(readQwen3TTSLMConfig(folder, kLarge), kLarge);
    EXPECT_EQ(log.count(QString("config.json not readable at %1/config.json, using fallback").arg(folder)), 1);
    // The tokenizer reader is given a default-constructed fallback, so equality with {} shows that
    // nothing was taken from the file.
    EXPECT_EQ(readQwen3TTSTokenizerConfig(folder, {}), Qwen3TTSTokenizerConfig{});
    EXPECT_EQ(log.count("tokenizer config.json not readable, using fallback"), 1);
  }
  // A folder without config.json takes the same fallback path; only the start of the line is
  // matched because it contains the path.
  test::LogCapture log;
  EXPECT_EQ(readQwen3TTSLMConfig(dir.filePath("missing"), kLarge), kLarge);
  EXPECT_EQ(log.countStartingWith("config.json not readable at "), 1);
}

TEST(Qwen3TTSConfig, CodecReaderSections) {
  QTemporaryDir dir;
  const auto read = [&](const char* name, const QByteArray& json) {
    return readQwen3TTSTokenizerConfig(folderWith(dir, name, json), Qwen3TTSTokenizerConfig{});
  };
  Qwen3TTSTokenizerConfig expected;
  expected.inputSampleRate = 16000;
  expected.upsampleRate = 960;
  // Without sections only the four top-level keys count.
  EXPECT_EQ(read("top", R"({"input_sample_rate": 16000, "decode_upsample_rate": 960, "hidden_size": 3, "num_quantizers": 2})"), expected);

  // encoderStrides comes from encoder_config's upsampling_ratios. The decoder's upsample_rates [2,
  // 2.5] holds a fraction, so decoderUpsampleRates stays at its default as a whole list rather
  // than keeping the 2.
  expected = {};
  expected.encoderStrides = {4, 4};
  expected.encoderUseCausalConv = false;
  expected.decoderUpsamplingRatios = {3};
  expected.decoderNumQuantizers = 8;
  EXPECT_EQ(read("sections", R"({"encoder_config": {"upsampling_ratios": [4, 4], "use_causal_conv": false},
                                 "decoder_config": {"upsampling_ratios": [3], "num_quantizers": 8, "upsample_rates": [2, 2.5]}})"),
            expected);
  // 0 is not accepted as a bool, "8" is not accepted as a list, and an array in place of
  // decoder_config is ignored, so every field keeps its default.
  EXPECT_EQ(read("wrong kinds", R"({"encoder_config": {"use_causal_conv": 0, "upsampling_ratios": "8"}, "decoder_config": []})"),
            Qwen3TTSTokenizerConfig{});
}

TEST(Qwen3TTSConfig, KeyedFormRoundTripsAndRequiresEveryKey) {
  Qwen3TTSLMConfig lm = Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::small);
  lm.rmsNormEps = 1e-5f;
  // toJson writes one key per field, named after it. fromJson rebuilds an equal config, and the
  // non-default rmsNormEps checks that a small float survives the trip.
  EXPECT_EQ(Qwen3TTSLMConfig::fromJson(lm.toJson()), lm);
  EXPECT_TRUE(lm.toJson().contains("positionIDPerSecond"));
  QJsonObject partial = lm.toJson();
  partial.remove("groupSize");
  // Without groupSize, fromJson gives an empty result instead of filling the missing key from
  // anything.
  EXPECT_FALSE(Qwen3TTSLMConfig::fromJson(partial));

  Qwen3TTSTokenizerConfig codec;
  codec.decoderUpsampleRates = {1, 2};
  EXPECT_EQ(Qwen3TTSTokenizerConfig::fromJson(codec.toJson()), codec);
  QJsonObject missing = codec.toJson();
  missing.remove("decoderSlidingWindow");
  // The codec form is just as strict: one missing key, decoderSlidingWindow here, makes the whole
  // read fail.
  EXPECT_FALSE(Qwen3TTSTokenizerConfig::fromJson(missing));
}

TEST(Qwen3TTSConfig, ModelSizes) {
  const auto small = Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::small);
  EXPECT_EQ(small.hiddenSize, 1024);
  EXPECT_EQ(small.intermediateSize, 3072);
  // The three large sizes match small in every field except the two widths, 2048/6144 against
  // 1024/3072, which the loop overwrites before comparing.
  for (auto size : {Qwen3TTSModelSize::large, Qwen3TTSModelSize::baseLarge, Qwen3TTSModelSize::voiceDesignLarge}) {
    Qwen3TTSLMConfig c = Qwen3TTSLMConfig::fallback(size);
    EXPECT_EQ(c.hiddenSize, 2048);
    EXPECT_EQ(c.intermediateSize, 6144);
    c.hiddenSize = 1024, c.intermediateSize = 3072;
    EXPECT_EQ(c, small);
  }
  EXPECT_EQ(qwen3_tts_model_size::fromRawValue("baseLarge"), Qwen3TTSModelSize::baseLarge);
  // Raw values are matched against the exact spelling, so "Large" fails where "baseLarge"
  // succeeds.
  EXPECT_FALSE(qwen3_tts_model_size::fromRawValue("Large"));
  EXPECT_EQ(qwen3_tts_model_size::repoID(Qwen3TTSModelSize::voiceDesignLarge), "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign");
  EXPECT_EQ(qwen3_tts_model_size::allCases().size(), 4u);
}

TEST(Qwen3TTSTokens, LanguagesFromCodes) {
  // Codes match regardless of case and of region or script suffixes (en_GB, es-419, zh-Hant-TW).
  // "jp" and "deutsch" are also accepted, while the empty code, "yue" and "auto" all give
  // japanese.
  const std::vector<std::pair<QString, tokens::Language>> cases{
      {"", tokens::Language::japanese},      {"EN", tokens::Language::english},   {"en_GB", tokens::Language::english},
      {"jp", tokens::Language::japanese},    {"deutsch", tokens::Language::german}, {"es-419", tokens::Language::spanish},
      {"zh-Hant-TW", tokens::Language::chinese}, {"pt-BR", tokens::Language::portuguese}, {"yue", tokens::Language::japanese},
      {"auto", tokens::Language::japanese},  {"ko", tokens::Language::korean},    {"ru", tokens::Language::russian}};
  for (const auto& [code, language] : cases) EXPECT_EQ(tokens::languageForCode(code), language) << code.toStdString();
  // The empty code gives japanese, so its id 2058 is what such a request uses; english is 2050.
  EXPECT_EQ(tokens::languageID(tokens::languageForCode("")), 2058);
  EXPECT_EQ(tokens::languageID(tokens::Language::english), 2050);
  EXPECT_EQ(tokens::name(tokens::Language::beijingDialect), "beijing_dialect");
  EXPECT_EQ(tokens::allLanguages().size(), 12u);
}

TEST(Qwen3TTSTokens, Voices) {
  EXPECT_EQ(tokens::voiceFromRawValue("ono_anna"), tokens::Voice::onoAnna);
  // Voice raw values are exact snake_case strings: the enumerator spelling "onoAnna" and the
  // capitalised "Serena" both fail.
  EXPECT_FALSE(tokens::voiceFromRawValue("onoAnna"));
  EXPECT_FALSE(tokens::voiceFromRawValue("Serena"));
  EXPECT_EQ(tokens::speakerID(tokens::Voice::serena), 3066);
  EXPECT_EQ(tokens::speakerID(tokens::Voice::uncleFu), 3010);
  // ASSERT rather than EXPECT, so that front and back are never read if the list came back with
  // the wrong size.
  ASSERT_EQ(tokens::allVoices().size(), 9u);
  EXPECT_EQ(tokens::allVoices().front(), tokens::Voice::serena);
  EXPECT_EQ(tokens::allVoices().back(), tokens::Voice::uncleFu);
  EXPECT_EQ(tokens::rawValue(tokens::Voice::uncleFu), "uncle_fu");
}

}  // namespace
}  // namespace parlwise
