// The Cohere configuration, weight renaming and the ggml networks against the numpy reference
// on tiny seeded checkpoints; greedy decoding of a crafted checkpoint through the pipeline.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "CohereCheckpoints.h"
#include "DamagedConfig.h"
#include "ReferenceScripts.h"
#include "asr/cohere/CohereSubsampling.h"
#include "asr/cohere/CohereTranscribePipeline.h"
#include "asr/cohere/CohereWeights.h"
#include "ml/ComputeGraph.h"
#include "ml/RelPositionAttention.h"
#include "ml/WeightStore.h"

namespace parlwise {
namespace {

namespace fs = std::filesystem;

// Relative to the reference tensor's largest value. F32 weights: the encoder's 2-D convolutions
// round their input to half precision (ggml's im2col), a few 1e-4 after two blocks. F16 weights
// are compared with the same float64 forward of the rounded values.
constexpr double kEncoderTolerance = 2e-3;
constexpr double kLogitsTolerance = 3e-3;

using test::noise;

// ASSERT_TRUE in a void helper returns only from the helper, so a failed open leaves the calling
// test running; it then fails on the config it expected to read.
void writeText(const fs::path& path, const std::string& text) {
  QFile f(QString::fromStdString(path.string()));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text.data(), qint64(text.size()));
}

// Each key is checked on its own, so one bad value falls back to its default without affecting its
// neighbours.
TEST(CohereConfig, ReadsEveryKeyWithItsOwnDefault) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  // An empty directory yields the built-in defaults.
  EXPECT_EQ(CohereModelConfig::load(d).encoder.dModel, 1280);  // no file at all
  // The JSON mixes accepted and rejected forms: a numeric string, a whole float, a fractional
  // float, a decoder block without "config_dict", and a language list holding a number.
  writeText(d / "config.json", R"({"encoder": {"d_model": "1024", "n_layers": 12.0, "n_heads": 2.5},
      "transf_decoder": {"hidden_size": 512}, "head": {"num_classes": 300}, "vocab_size": 7,
      "max_audio_clip_s": 30, "supported_languages": ["en", 3]})");
  const CohereModelConfig c = CohereModelConfig::load(d);
  EXPECT_EQ(c.encoder.dModel, 1280);  // "1024" as text is no integer
  EXPECT_EQ(c.encoder.nLayers, 12);
  EXPECT_EQ(c.encoder.nHeads, 8);
  EXPECT_EQ(c.decoder.hiddenSize, 1024);  // without "config_dict" the decoder keeps its defaults
  EXPECT_EQ(c.head.numClasses, 300);
  EXPECT_EQ(c.vocabSize, 7);
  EXPECT_FLOAT_EQ(c.maxAudioClipS, 30.0f);
  // One non-string entry rejects the whole list, leaving the 14 default languages rather than the
  // single "en".
  EXPECT_EQ(c.supportedLanguages.size(), 14u);
  EXPECT_EQ(c.preprocessor.nMels, 128);
  // A top-level array is no object, so every field keeps its default.
  writeText(d / "config.json", "[1, 2]");
  EXPECT_EQ(CohereModelConfig::load(d).head.numClasses, 16384);
}

TEST(CohereWeights, SanitizingRenamesSplitsAndRelays) {
  // The buffer is sized for the largest view: 3072 × 1024 F16 elements at 2 bytes each. Every view
  // aliases its start.
  std::vector<uint8_t> storage(3072 * 1024 * 2);
  auto view = [&](const std::string& name, std::vector<int64_t> shape) {
    ml::TensorView v;
    v.name = name;
    v.dtype = ml::DType::F16;
    v.shape = std::move(shape);
    v.data = reinterpret_cast<const std::byte*>(storage.data());
    v.bytes = size_t(v.elements()) * 2;
    return v;
  };
  CohereWeightTable raw;
  // One tensor per renaming rule: a fused decoder projection, subsampling convolutions, a
  // depthwise kernel, a fused encoder projection, and two entries that are dropped.
  for (auto v : {view("decoder.core.layers.0.first_sub_layer.qkv_proj.weight", {3072, 1024}),
                 view("decoder.core.layers.0.first_sub_layer.qkv_proj.bias", {3072}),
                 view("encoder.subsampling.conv.0.weight", {256, 1, 3, 3}),
                 view("encoder.subsampling.conv.2.bias", {256}),
                 view("encoder.layers.0.conv.depthwise_conv.weight", {1280, 1, 9}),
                 view("encoder.layers.0.self_attn.qkv_proj.weight", {3840, 1280}),
                 view("preprocessor.featurizer.fb", {1, 128, 257}),
                 view("encoder.layers.0.conv.batch_norm.num_batches_tracked", {})})
    raw[v.name] = v;
  const CohereWeightTable s = sanitizeWeights(raw);
  const std::string p = "decoder.core.layers.0.first_sub_layer.";
  // The fused decoder projection of 3072 rows is split into three 1024-row parts, each with its
  // own weight and bias.
  for (const char* part : {"query_net", "key_net", "value_net"}) {
    EXPECT_EQ(s.at(p + part + ".weight").shape, (std::vector<int64_t>{1024, 1024}));
    EXPECT_EQ(s.at(p + part + ".bias").shape, (std::vector<int64_t>{1024}));
  }
  // The value part starts two blocks of 1024 × 1024 F16 elements after the query part, so the
  // split views point into the same buffer instead of copies.
  EXPECT_EQ(s.at(p + "value_net.weight").data - s.at(p + "query_net.weight").data, std::ptrdiff_t(2 * 1024 * 1024 * 2));
  // "conv.0" loses its dot, and the shape [256, 1, 3, 3] is reordered to [256, 3, 3, 1].
  EXPECT_EQ(s.at("encoder.subsampling.conv0.weight").shape, (std::vector<int64_t>{256, 3, 3, 1}));
  EXPECT_EQ(s.at("encoder.subsampling.conv2.bias").shape, (std::vector<int64_t>{256}));
  EXPECT_EQ(s.at("encoder.layers.0.conv.depthwise_conv.weight").shape, (std::vector<int64_t>{1280, 9, 1}));
  EXPECT_TRUE(s.count("encoder.layers.0.self_attn.qkv_proj.weight"));  // the encoder keeps its fused projection
  // 8 raw entries, minus the two dropped, minus the fused weight and bias, plus their six parts,
  // gives 10.
  EXPECT_EQ(s.size(), 10u);  // preprocessor and batch counter dropped, fused pair replaced by six

  // This 3-D weight could only be reordered by copying, so sanitizing refuses it.
  CohereWeightTable bad{{"encoder.x.weight", view("encoder.x.weight", {8, 4, 3})}};
  EXPECT_THROW(sanitizeWeights(bad), ml::ModelWeightsError);  // would need a copy to relay
  // 3070 rows cannot be split into three equal parts.
  CohereWeightTable unsplittable{{"decoder.a.qkv_proj.bias", view("decoder.a.qkv_proj.bias", {3070})}};
  EXPECT_THROW(sanitizeWeights(unsplittable), ml::ModelWeightsError);
}

TEST(CohereEncoder, RelativeShiftAndSubsampledLengths) {
  // Every pair listed equals n / 8 rounded up: 9 frames give 2 and 3500 give 438.
  for (auto [frames, reduced] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 1}, {8, 1}, {9, 2}, {3500, 438}})
    EXPECT_EQ(CohereSubsampling::outputFrames(frames), reduced) << frames;

  ml::CpuBackend backend;
  ml::ComputeGraph g(backend);
  // Three columns and two rows, filled row by row from the values below.
  ggml_tensor* in = g.input(GGML_TYPE_F32, 3, 2, 1);  // [[a, b, c], [d, e, f]]
  // The relative shift yields a view; ggml_cont makes it contiguous so the four floats can be
  // copied out in order.
  ggml_tensor* out = ggml_cont(g.ctx(), ml::relShift(g.ctx(), in));
  g.addOutput(out);
  g.allocate();
  const float values[] = {1, 2, 3, 4, 5, 6};
  ml::ComputeGraph::set(in, values, sizeof values);
  g.compute();
  float shifted[4];
  ml::ComputeGraph::get(out, shifted, sizeof shifted);
  // [[b, c, 0], [d, e, f]] keeps its first T = 2 columns.
  EXPECT_EQ(std::vector<float>(shifted, shifted + 4), (std::vector<float>{2, 3, 4, 5}));

  const auto pe = CohereConformerEncoder::positionRows(1, 4);
  EXPECT_EQ(pe, (std::vector<float>{0, 1, 0, 1}));
}

// The three outputs of one reference forward pass: encoder states, logits for the prompt, and a
// JSON object with the prompt and generated token ids.
struct ReferenceRun {
  test::NpyArray encoder, promptLogits;
  QJsonObject tokens;
};

// Our own features are written out for the script, so both sides start from identical input and
// only the networks are compared.
ReferenceRun runReference(const QString& model, const CohereFeatures& f, const QString& out) {
  test::writeNpy(out + "/features.npy", f.data, {f.frames, f.nMels});
  test::runReference("cohere_reference.py",
                     {"forward", "--model", model, "--features", out + "/features.npy", "--out", out, "--max-tokens", "6"});
  return {test::readNpy(out + "/encoder.npy"), test::readNpy(out + "/prompt_logits.npy"), test::readJson(out + "/tokens.json")};
}

// Values that are not integers come back as 0 from toInt.
std::vector<int32_t> ints(const QJsonValue& v) {
  std::vector<int32_t> out;
  for (const auto& x : v.toArray()) out.push_back(x.toInt());
  return out;
}

TEST(CohereNetwork, MatchesTheReferenceForEachWeightType) {
  for (const char* dtype : {"float32", "float16"}) {
    SCOPED_TRACE(dtype);
    QTemporaryDir dir;
    const QString model = dir.filePath("model");
    // The F16 checkpoint also uses swish, so one loop covers both weight types and both
    // activations.
    test::makeCohereCheckpoint(model, {"--seed", "3", "--dtype", dtype, "--act", std::string(dtype) == "float16" ? "swish" : "relu"});
    auto pipeline = CohereTranscribePipeline::build(model.toStdString());
    // Same length, amplitude and seed as the encode call below, so the features given to the
    // reference are the ones encode computes internally.
    const CohereFeatures features = pipeline->featureExtractor().extractFeatures(noise(19000, 0.1f, 4));
    const ReferenceRun ref = runReference(model, features, dir.path());

    const CohereEncoderStates enc = pipeline->encode(noise(19000, 0.1f, 4));
    ASSERT_EQ(ref.encoder.dim(0), enc.frames);
    ASSERT_EQ(ref.encoder.dim(1), enc.width);
    EXPECT_LE(test::relativeError(enc.data, ref.encoder.data), kEncoderTolerance);

    // The prompt must match the reference's prompt token for token before its logits can be
    // compared.
    const std::vector<int32_t> prompt = pipeline->tokenizer().buildPromptTokens("en", true);
    EXPECT_EQ(prompt, ints(ref.tokens["prompt"]));
    std::vector<float> logits;
    pipeline->decoder().prefill(prompt, enc, 20, &logits);
    EXPECT_LE(test::relativeError(logits, ref.promptLogits.data), kLogitsTolerance);
    // Six tokens, matching the script's --max-tokens 6.
    EXPECT_EQ(pipeline->greedyTokens(enc, "en", 6), ints(ref.tokens["generated"]));
  }
}

// The prompt is nine tokens, so a prefill and one cached step reach position 10. A fresh prefill
// of all ten tokens must give the same last-position logits.
TEST(CohereNetwork, NineCachedStepsPlusOneEqualTenUncached) {
  QTemporaryDir dir;
  test::makeCohereCheckpoint(dir.path(), {"--seed", "5"});
  auto pipeline = CohereTranscribePipeline::build(dir.path().toStdString());
  const CohereEncoderStates enc = pipeline->encode(noise(12000, 0.1f, 6));
  std::vector<int32_t> ids = pipeline->tokenizer().buildPromptTokens("en", true);
  std::vector<float> cached, uncached;
  const int32_t next = pipeline->decoder().prefill(ids, enc, 12);
  pipeline->decoder().step(next, &cached);
  EXPECT_EQ(pipeline->decoder().position(), 10);
  ids.push_back(next);
  // This prefill recomputes all ten positions from scratch.
  pipeline->decoder().prefill(ids, enc, 12, &uncached);
  EXPECT_LE(test::relativeError(cached, uncached), 1e-3);
}

// The first build keeps what it converts beside the checkpoint; the second maps that and
// computes exactly what the first did.
TEST(CohereNetwork, ASecondBuildMapsTheConvertedTensorsWithTheSameResult) {
  QTemporaryDir dir;
  test::makeCohereCheckpoint(dir.path(), {"--seed", "4", "--dtype", "float16"});
  // Each call builds a new pipeline from the directory, so the second call starts from whatever
  // the first left on disk.
  const auto run = [&] {
    auto pipeline = CohereTranscribePipeline::build(dir.path().toStdString());
    const CohereEncoderStates enc = pipeline->encode(noise(12000, 0.1f, 6));
    std::vector<float> logits;
    pipeline->decoder().prefill(pipeline->tokenizer().buildPromptTokens("en", true), enc, 12, &logits);
    return std::make_pair(enc.data, logits);
  };
  const auto first = run();
  const QString cache = dir.filePath(ml::ConvertedTensorCache::kFileName);
  ASSERT_TRUE(QFileInfo(cache).isFile());
  // The file's modification time is recorded so the second build can be shown to only read the
  // file.
  const QDateTime written = QFileInfo(cache).lastModified();
  const auto second = run();
  // Exact equality, not a tolerance: the mapped tensors must hold exactly what the first build
  // converted.
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(second.second, first.second);
  EXPECT_EQ(QFileInfo(cache).lastModified(), written) << "a build that found every tensor wrote the file again";
}

TEST(CohereNetwork, MissingAndMisshapenTensorsAreNamed) {
  QTemporaryDir dir;
  test::makeCohereCheckpoint(dir.path(), {"--seed", "1"});
  const CohereModelConfig config = CohereModelConfig::load(dir.path().toStdString());
  CohereWeightTable table = sanitizeWeights(loadCohereWeights(dir.path().toStdString()));
  // The untouched table must pass, so each failure below comes from its own edit.
  EXPECT_NO_THROW(verifyCohereWeights(table, config));
  auto broken = table;
  broken.erase("encoder.layers.1.conv.batch_norm.running_var");
  broken.erase("lm_head.bias");
  try {
    verifyCohereWeights(broken, config);
    FAIL();
  } catch (const ml::ModelWeightsError& e) {
    EXPECT_EQ(e.code(), ml::ModelWeightsErrorCode::missingTensors);
    EXPECT_TRUE(e.description().contains("encoder.layers.1.conv.batch_norm.running_var"));
    EXPECT_TRUE(e.description().contains("lm_head.bias"));
  }
  broken = table;
  // An unexpected extra tensor is rejected as well.
  broken["encoder.extra.weight"] = table.at("lm_head.bias");
  EXPECT_THROW(verifyCohereWeights(broken, config), ml::ModelWeightsError);
  broken = table;
  // A tensor with the wrong shape is rejected even when its name is expected.
  broken["lm_head.bias"].shape = {3};
  EXPECT_THROW(verifyCohereWeights(broken, config), ml::ModelWeightsError);

  // With a config but no weights, loading fails with a download error naming the folder.
  QTemporaryDir onlyConfig;
  writeText(fs::path(onlyConfig.path().toStdString()) / "config.json", "{}");
  try {
    loadCohereWeights(onlyConfig.path().toStdString());
    FAIL();
  } catch (const CohereDownloadError& e) {
    EXPECT_EQ(e.description(), "No safetensors files found in: " + onlyConfig.path());
  }
}

// One bad number in config.json fails the build naming the field, before anything is sized
// from it (a layer count of a million never reaches the table of expected shapes).
TEST(CoherePipeline, DamagedConfigFailsTheBuildNamingTheField) {
  QTemporaryDir dir;
  test::makeCohereCheckpoint(dir.path(), {"--seed", "3"});
  test::DamagedConfig config(dir.filePath("config.json"));
  auto buildError = [&]() -> std::string {
    try {
      CohereTranscribePipeline::build(dir.path().toStdString());
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  };
  // The intact checkpoint must build before the damage, so each failure is caused by the edited
  // field.
  ASSERT_EQ(buildError(), "");
  const QString dec = "transf_decoder/config_dict/";
  // Each entry gives a path into config.json, the value written there and text expected in the
  // build error. The parenthesised 32 and 24 are the tiny checkpoint's encoder and decoder widths.
  config.expectEachFails({
      {"encoder/n_heads", 0, "config.json: encoder.n_heads must divide encoder.d_model (32)"},
      {"encoder/n_heads", 3, "config.json: encoder.n_heads must divide encoder.d_model (32)"},
      {"encoder/d_model", -32, "config.json: encoder.d_model must be between 1"},
      {"encoder/n_layers", 1000000, "config.json: encoder.n_layers is 1000000, but the weights hold 2 layers"},
      {"encoder/n_layers", -1, "config.json: encoder.n_layers is -1, but the weights hold 2 layers"},
      {"encoder/ff_expansion_factor", 0, "config.json: encoder.ff_expansion_factor must be between 1"},
      {"encoder/conv_kernel_size", 4, "config.json: encoder.conv_kernel_size must be odd"},
      {"encoder/conv_kernel_size", 0, "config.json: encoder.conv_kernel_size must be between 1"},
      {"encoder/subsampling_factor", 0, "config.json: encoder.subsampling_factor must be 8"},
      {"encoder/feat_in", 80, "config.json: encoder.feat_in must be 128"},
      {"encoder/subsampling_conv_channels", 0, "config.json: encoder.subsampling_conv_channels must be between 1"},
      {dec + "num_attention_heads", 0, "num_attention_heads must divide transf_decoder.config_dict.hidden_size (24)"},
      {dec + "num_attention_heads", 5, "num_attention_heads must divide transf_decoder.config_dict.hidden_size (24)"},
      {dec + "num_layers", 100000, "config.json: transf_decoder.config_dict.num_layers is 100000, but the weights"},
      {dec + "max_sequence_length", 0, "config.json: transf_decoder.config_dict.max_sequence_length must be"},
      {dec + "max_sequence_length", 65, "pos_enc"},
      {dec + "inner_size", 47, "dense_in"},
      {"head/hidden_size", 12, "config.json: head.hidden_size must be 24"},
      {"head/num_classes", 0, "config.json: head.num_classes must be between 1"},
  }, buildError);
  config.expectGarbageAndAbsenceFail("config.json", buildError);
  // An empty error here shows the intact config is back and builds again.
  EXPECT_EQ(buildError(), "");
}

TEST(CoherePipeline, CraftedCheckpointSaysItsSentenceInEveryChunk) {
  QTemporaryDir dir;
  // The checkpoint is crafted to emit these pieces whatever the audio.
  test::makeCohereCheckpoint(dir.path(), {"--seed", "2", "--sentence-pieces", "_Hello,_world,."});
  auto pipeline = CohereTranscribePipeline::build(dir.path().toStdString());
  // "en-US" is normalised to "en" before the prompt is built.
  EXPECT_EQ(pipeline->transcribe(noise(16000, 0.1f, 7), "en-US"), "Hello world.");
  const std::vector<float> long20s = noise(320000, 0.1f, 8);
  const size_t chunks = pipeline->featureExtractor().splitIntoChunks(long20s).size();
  std::string expected;
  // When chunks are joined, every chunk but the last loses its closing punctuation and is followed
  // by a space.
  for (size_t i = 0; i < chunks; ++i) expected += i + 1 < chunks ? "Hello world " : "Hello world.";
  EXPECT_EQ(pipeline->transcribe(long20s, "en"), expected);
}

TEST(CoherePipeline, LanguagesAndJoining) {
  // A region suffix is dropped and case is folded. Unknown, empty and one-letter codes fall back
  // to "en".
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"zh-Hant", "zh"}, {"PT-br", "pt"}, {"ja", "ja"}, {"xx", "en"}, {"", "en"}, {"d", "en"}, {"DE-at", "de"}})
    EXPECT_EQ(CohereTranscribePipeline::normalizeLanguage(in), out) << in;
  // Closing punctuation of non-final chunks is removed, "!?" included, and the chunks are joined
  // with single spaces.
  EXPECT_EQ(CohereTranscribePipeline::joinChunkTexts({"One.", "Two!?", "Three."}, "en"), "One Two Three.");
  // For "ja", the first chunk's closing mark is removed and the chunks are joined with no space.
  EXPECT_EQ(CohereTranscribePipeline::joinChunkTexts({"\xE4\xB8\x80\xE3\x80\x82", "\xE4\xBA\x8C\xE3\x80\x82"}, "ja"),
            "\xE4\xB8\x80\xE4\xBA\x8C\xE3\x80\x82");
  EXPECT_EQ(CohereTranscribePipeline::joinChunkTexts({}, "en"), "");
}

}  // namespace
}  // namespace parlwise
