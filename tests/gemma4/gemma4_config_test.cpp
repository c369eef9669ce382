// The configuration loader against the manifest and config files it cross-checks, and the
// resource folder's required-file test.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4Config.h"
#include "gemma4/Gemma4ResourceLocator.h"

namespace parlwise::gemma4 {
namespace {

using nlohmann::json;
namespace t = test::gemma4;

// Each instance has its own temporary folder, so the cases never see each other's files.
struct Files {
  QTemporaryDir dir;
  QString manifest() const { return dir.filePath("embedding_manifest.json"); }
  QString config() const { return dir.filePath("config.json"); }
  void write(const json& m, const json& c) const {
    t::writeText(manifest(), m.dump());
    t::writeText(config(), c.dump());
  }
};

TEST(Gemma4Config, LoadsBothFilesAndDerivesTheCacheCounts) {
  Files f;
  json c = t::configJson();
  c["text_config"]["num_hidden_layers"] = 4;
  // With one shared layer, only the first three types, sliding, sliding and full, count as
  // computed caches, giving sliding_kv = 2 and full_kv = 1. Counting the shared sliding layer
  // would have given 3.
  c["text_config"]["layer_types"] = {"sliding_attention", "sliding_attention", "full_attention", "sliding_attention"};
  c["text_config"]["num_kv_shared_layers"] = 1;
  // The value is moved under the camel-case key and the snake-case key is erased, so only the
  // camel-case spelling remains.
  c["text_config"]["vocabSize"] = c["text_config"]["vocab_size"];  // camel case names the same key
  c["text_config"].erase("vocab_size");
  c["unrelated"] = "ignored";
  json m = t::manifestJson();
  // Both per-layer tables widen to 4 layers × 4 = 16 to match the new layer count.
  m["tables"]["embed_tokens_per_layer"]["shape"] = {t::kVocab, 4 * t::kPerLayer};
  m["tables"]["per_layer_model_projection"]["shape"] = {4 * t::kPerLayer, t::kHidden};
  f.write(m, c);
  const Gemma4Config config = Gemma4Config::load(f.manifest(), f.config(), 512);
  EXPECT_EQ(config.vocabSize, t::kVocab);
  EXPECT_EQ(config.contextLength, 512);
  EXPECT_EQ(config.numSlidingKVLayers, 2);
  EXPECT_EQ(config.numFullKVLayers, 1);
  EXPECT_EQ(config.audioTokenID, t::kAudioToken);
  EXPECT_FLOAT_EQ(config.pleEmbedScale, 0.5f);
  EXPECT_EQ(config.description(),
            "Gemma4Config[E4B]\n  vocab=262144 hidden=8 layers=4 ple_dim=4\n  q_heads=2 kv_heads=1 head_dim(slide/full)=4/8\n"
            "  kv_computed=3 kv_shared=1 sliding_kv=2 full_kv=1\n  context=512 sliding_window=4\n  embed_scale=2.0 ple_embed_scale=0.5\n"
            "  projection_scale=0.25 ple_input_scale=0.5\n  rms_eps=1e-06 logit_softcap=30.0\n  tokens bos=2 eos=1 pad=0 audio=258880");
}

TEST(Gemma4Config, RefusesFilesThatDoNotFitEachOther) {
  struct Case {
    const char* label;
    std::function<void(json& manifest, json& config)> change;
    Gemma4ConfigErrorCode code;
    QString text;  // the description, or its start when it ends in "*"
  };
  // The separator in shape messages is an em dash with a space on each side.
  const QString dash = QStringLiteral(" \u2014 ");
  const std::vector<Case> cases = {
      {"no model_id", [](json& m, json&) { m.erase("model_id"); }, Gemma4ConfigErrorCode::parseFailure, "Gemma4Config: failed to parse manifest: *"},
      {"eos as a list", [](json&, json& c) { c["text_config"]["eos_token_id"] = {1, 106}; }, Gemma4ConfigErrorCode::parseFailure,
       "Gemma4Config: failed to parse config: *"},
      {"swapped embed shape, misspelt layer type too",
       [](json& m, json& c) {
         // Two faults at once: the expected message names the embedding shape, so that shape is
         // checked before layer type spellings.
         m["tables"]["embed_tokens"]["shape"] = {t::kHidden, t::kVocab};
         c["text_config"]["layer_types"][0] = "Sliding_attention";
       },
       Gemma4ConfigErrorCode::shapeMismatch, "Gemma4Config: shape mismatch" + dash + "embed_tokens.shape=[8, 262144] != expected=[262144, 8]"},
      {"one layer type short, one misspelt",
       [](json&, json& c) { c["text_config"]["layer_types"] = {"chunked_attention"}; }, Gemma4ConfigErrorCode::shapeMismatch,
       "Gemma4Config: shape mismatch" + dash + "layer_types.count=1 != num_hidden_layers=2"},
      {"unknown layer type", [](json&, json& c) { c["text_config"]["layer_types"][1] = "chunked_attention"; },
       Gemma4ConfigErrorCode::unknownLayerType, "Gemma4Config: unknown layer_type=chunked_attention"},
      {"every layer shared", [](json&, json& c) { c["text_config"]["num_kv_shared_layers"] = 2; }, Gemma4ConfigErrorCode::shapeMismatch,
       "Gemma4Config: shape mismatch" + dash + "invalid num_kv_shared_layers=2 vs num_hidden_layers=2"},
      {"negative shared count", [](json&, json& c) { c["text_config"]["num_kv_shared_layers"] = -1; }, Gemma4ConfigErrorCode::shapeMismatch,
       "Gemma4Config: shape mismatch" + dash + "invalid num_kv_shared_layers=-1 vs num_hidden_layers=2"},
      {"no layers at all",
       [](json& m, json& c) {
         // With zero layers, the shared count 0 is refused against 0 layers, so the shared count
         // must stay below the layer count.
         c["text_config"]["num_hidden_layers"] = 0;
         c["text_config"]["layer_types"] = json::array();
         m["tables"]["embed_tokens_per_layer"]["shape"] = {t::kVocab, 0};
         m["tables"]["per_layer_model_projection"]["shape"] = {0, t::kHidden};
       },
       Gemma4ConfigErrorCode::shapeMismatch, "Gemma4Config: shape mismatch" + dash + "invalid num_kv_shared_layers=0 vs num_hidden_layers=0"},
      // Outside dimensions size every buffer later: negative ones that match a negative
      // manifest shape, and products past 64 bits, are refused here.
      {"negative hidden size matching the manifest",
       [](json& m, json& c) {
         // The manifest is made to agree with the negative width, so the refusal comes from the
         // value itself, not from a mismatch.
         c["text_config"]["hidden_size"] = -8;
         m["tables"]["embed_tokens"]["shape"] = {t::kVocab, -8};
         m["tables"]["per_layer_model_projection"]["shape"] = {t::kLayers * t::kPerLayer, -8};
       },
       Gemma4ConfigErrorCode::shapeMismatch, "Gemma4Config: shape mismatch" + dash + "invalid hidden_size=-8"},
      {"zero heads", [](json&, json& c) { c["text_config"]["num_key_value_heads"] = 0; }, Gemma4ConfigErrorCode::shapeMismatch,
       "Gemma4Config: shape mismatch" + dash + "invalid num_key_value_heads=0"},
      {"table size past 64 bits",
       [](json& m, json& c) {
         // 2^40 × 2^23 = 2^63 is one more than the largest signed 64-bit value.
         c["text_config"]["vocab_size"] = int64_t(1) << 40;
         c["text_config"]["hidden_size"] = int64_t(1) << 23;
         m["tables"]["embed_tokens"]["shape"] = {int64_t(1) << 40, int64_t(1) << 23};
         m["tables"]["embed_tokens_per_layer"]["shape"] = {int64_t(1) << 40, t::kLayers * t::kPerLayer};
         m["tables"]["per_layer_model_projection"]["shape"] = {t::kLayers * t::kPerLayer, int64_t(1) << 23};
       },
       Gemma4ConfigErrorCode::shapeMismatch, "Gemma4Config: shape mismatch" + dash + "embed_tokens size overflows 64 bits"},
      {"per-layer width past 64 bits",
       [](json&, json& c) {
         // 2^40 layers × 2^40 per-layer width = 2^80.
         c["text_config"]["num_hidden_layers"] = int64_t(1) << 40;
         c["text_config"]["hidden_size_per_layer_input"] = int64_t(1) << 40;
       },
       Gemma4ConfigErrorCode::shapeMismatch, "Gemma4Config: shape mismatch" + dash + "num_hidden_layers × hidden_size_per_layer_input overflows 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Files f;
    json m = t::manifestJson(), cfg = t::configJson();
    // Each case edits fresh copies of the good files, so only its own change can trigger the
    // error.
    c.change(m, cfg);
    f.write(m, cfg);
    try {
      Gemma4Config::load(f.manifest(), f.config(), 512);
      ADD_FAILURE() << "loaded";
    } catch (const Gemma4ConfigError& e) {
      EXPECT_EQ(e.code(), c.code);
      // chopped(1) drops the trailing "*", leaving the prefix the description must start with.
      if (c.text.endsWith('*')) EXPECT_TRUE(e.description().startsWith(c.text.chopped(1))) << e.description().toStdString();
      else EXPECT_EQ(e.description(), c.text);
    }
  }
}

TEST(Gemma4Config, ReadsTheManifestFirst) {
  QTemporaryDir dir;
  try {
    // Neither file exists, and the error names the manifest, so it is read before the config.
    Gemma4Config::load(dir.filePath("embedding_manifest.json"), dir.filePath("config.json"), 512);
    ADD_FAILURE() << "loaded";
  } catch (const Gemma4ConfigError& e) {
    EXPECT_EQ(e.code(), Gemma4ConfigErrorCode::fileNotReadable);
    EXPECT_TRUE(e.description().startsWith("Gemma4Config: cannot read manifest (embedding_manifest.json): ")) << e.description().toStdString();
  }
}

TEST(Gemma4ResourceLocator, NamesEveryMissingRequiredFileInOrder) {
  // The expected order of names when every file is missing, which is also the order validate
  // reports them in.
  const QStringList all = {"Gemma4LMDecoder-E4B.mlpackage", "embedding_manifest.json",   "embed_tokens.bin",
                           "embed_tokens_per_layer.bin",    "per_layer_model_projection.bin", "per_layer_projection_norm.bin",
                           "config.json",                    "tokenizer.json",           "tokenizer_config.json"};
  QTemporaryDir dir;
  const Gemma4ResourceLocator locator(dir.filePath("absent"));
  // The config file path lies under tokenizer, even in a folder that does not exist.
  EXPECT_EQ(locator.configPath(), dir.filePath("absent/tokenizer/config.json"));
  auto missing = [&](const Gemma4ResourceLocator& l) -> QStringList {
    try {
      l.validate();
      return {};
    } catch (const Gemma4ResourceError& e) {
      // Whatever is missing, the description is the base folder followed by the missing names
      // joined with commas.
      EXPECT_EQ(e.description(), "Gemma4ResourceLocator: missing files in " + l.baseDir() + ": " + e.missingNames().join(", "));
      return e.missingNames();
    }
  };
  EXPECT_EQ(missing(locator), all);

  t::TinyResources r;
  // A context of 8 is enough, since only the files' presence is checked here.
  r.writeAll(8, false);
  const Gemma4ResourceLocator full(r.base());
  EXPECT_EQ(missing(full), QStringList()) << "no audio encoder is needed";
  // Moving tokenizer.json up one level out of the tokenizer folder.
  QFile::rename(r.tokenizer() + "/tokenizer.json", r.base() + "/tokenizer.json");
  EXPECT_EQ(missing(full), QStringList{"tokenizer.json"}) << "a file at the wrong level counts as missing";
  // A symbolic link at the original spot pointing to a file that does not exist.
  QFile::link(r.base() + "/gone", r.tokenizer() + "/tokenizer.json");
  EXPECT_EQ(missing(full), QStringList{"tokenizer.json"}) << "a dangling link counts as missing";
}

}  // namespace
}  // namespace parlwise::gemma4
