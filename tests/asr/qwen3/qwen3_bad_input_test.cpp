// Broken checkpoints fail the load with a typed error that names what is wrong; odd
// recordings give a result without a crash.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QJsonDocument>

#include "DamagedConfig.h"
#include "Qwen3Checkpoints.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/qwen3/Qwen3ASRPipeline.h"
#include "asr/qwen3/Qwen3AudioEncoder.h"
#include "asr/qwen3/Qwen3Prompt.h"
#include "ml/WeightStore.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

// Returns the text of any std::exception the load throws, or an empty string when the folder
// loads. The repo ID defaults to the 4-bit tiny model's. The pipeline from a successful load is
// dropped at once.
std::string loadError(const QString& model, const char* repoID = "test/Qwen3-ASR-tiny-4bit") {
  try {
    Qwen3ASRPipeline::loadFromFolder(model.toStdString(), repoID);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Reads config.json as a JSON object, hands it to the caller's edit and writes it back in place.
// The ASSERTs return only from this void helper, so a failed open stops the rewrite but not the
// calling test.
void rewriteConfig(const QString& model, const std::function<void(QJsonObject&)>& edit) {
  QFile f(model + "/config.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
  f.close();
  edit(o);
  // Truncate matters here: the edited JSON may be shorter than the old text, and leftover bytes
  // after it would corrupt the file.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QJsonDocument(o).toJson());
}

}  // namespace

TEST(Qwen3BadCheckpoint, TruncatedShardMissingShardUnknownWidthAndMissingTensor) {
  QTemporaryDir dir;
  // Two shards plus an index, so one shard can be damaged while the index still lists it.
  const QString sharded = makeTinyCheckpoint(dir, "sharded", {"--bits", "4", "--shards", "2"});
  // Sorting by name makes shards[1] the same file on every run.
  const QStringList shards = QDir(sharded).entryList({"*.safetensors"}, QDir::Files, QDir::Name);
  ASSERT_EQ(shards.size(), 2);

  {  // Cut the second shard short.
    QFile f(sharded + "/" + shards[1]);
    // Dropping the last 64 bytes leaves the shard's header whole but its tensor data short. The
    // error must name the shard file and speak of a tensor.
    ASSERT_TRUE(f.resize(f.size() - 64));
    const std::string e = loadError(sharded);
    EXPECT_NE(e.find(shards[1].toStdString()), std::string::npos) << e;
    EXPECT_NE(e.find("tensor"), std::string::npos) << e;
  }
  {  // Remove it: the index still names it.
    QFile::remove(sharded + "/" + shards[1]);
    // safetensorsWeightsComplete reports the gap without a load. The load itself then fails on the
    // index entry, with a message starting "Shard" and naming the file.
    EXPECT_FALSE(safetensorsWeightsComplete(sharded));
    const std::string e = loadError(sharded);
    EXPECT_NE(e.find("Shard " + shards[1].toStdString()), std::string::npos) << e;
  }

  // The checkpoint is generated at 4 bits; only its config is rewritten below to claim 7.
  const QString sevenBit = makeTinyCheckpoint(dir, "seven", {"--bits", "4"});
  rewriteConfig(sevenBit, [](QJsonObject& o) {
    // Both keys are set, so neither copy of the quantization block still reports 4 bits.
    for (const char* key : {"quantization", "quantization_config"}) {
      QJsonObject q = o[key].toObject();
      q["bits"] = 7;
      o[key] = q;
    }
  });
  // The second loadError call runs only to print the message when the expectation fails.
  EXPECT_NE(loadError(sevenBit).find("Unsupported quantization width of 7 bits"), std::string::npos) << loadError(sevenBit);

  // At 16 bits the weights sit in a single model.safetensors, which the Python snippet below
  // rewrites with two tensors removed.
  const QString lacking = makeTinyCheckpoint(dir, "lacking", {"--bits", "16"});
  QProcess p;
  // The snippet deletes one text-model tensor and one audio-tower tensor. referenceScript("") goes
  // first on sys.path so that safetensors_np can be imported from there.
  p.start("/usr/bin/python3", {"-c",
                               "import sys; sys.path.insert(0, sys.argv[1]); import safetensors_np as st; "
                               "t = st.load_file(sys.argv[2] + '/model.safetensors'); "
                               "del t['model.layers.1.mlp.up_proj.weight']; del t['audio_tower.ln_post.bias']; "
                               "st.save_file(t, sys.argv[2] + '/model.safetensors')",
                               referenceScript(""), lacking});
  // Waits at most 60 seconds; a nonzero exit prints the script's stderr.
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  // Only ModelWeightsError is caught here. A load that succeeds is reported by ADD_FAILURE, and
  // any other exception type escapes and fails the test.
  try {
    Qwen3ASRPipeline::loadFromFolder(lacking.toStdString(), "test/Qwen3-ASR-tiny-bf16");
    ADD_FAILURE() << "loaded without its tensors";
  } catch (const ml::ModelWeightsError& e) {
    EXPECT_EQ(e.code(), ml::ModelWeightsErrorCode::missingTensors);
    // The message must at least name the missing audio-tower tensor.
    EXPECT_NE(std::string(e.what()).find("audio_tower.ln_post.bias"), std::string::npos) << e.what();
  }
}

TEST(Qwen3BadRecording, EmptyShortAndLongRecordings) {
  QTemporaryDir dir;
  const QString model = makeTinyCheckpoint(dir, "model", {"--bits", "8"});
  const auto pipeline = Qwen3ASRPipeline::loadFromFolder(model.toStdString(), "test/Qwen3-ASR-tiny-8bit");

  // An empty sample vector gives an empty string and no tokens, not an exception.
  EXPECT_EQ(pipeline->transcribe({}, "English"), QString());
  EXPECT_TRUE(pipeline->lastTokens().empty());

  Qwen3ASRPipeline::Trace shortTrace;
  pipeline->transcribe(testSignal(0.1), "English", {}, shortTrace);
  // 0.1 s is 1600 samples, which gives 10 mel frames (one per 160 samples) and 2 audio tokens. At
  // least one token must be generated, and no more than the cap maxGeneratedTokens derives from
  // the frame count.
  EXPECT_EQ(shortTrace.melFrames, 10);
  EXPECT_EQ(shortTrace.audioTokens, 2);
  EXPECT_GE(shortTrace.generatedIds.size(), 1u);
  EXPECT_LE(int64_t(shortTrace.generatedIds.size()), qwen3::maxGeneratedTokens(10));

  Qwen3ASRPipeline::Trace longTrace;
  pipeline->transcribe(testSignal(120.0), "English", {}, longTrace);
  // 120 s is 1,920,000 samples and 12000 frames. The audio token count must equal
  // audioEncoderOutputLength with a window of 50, the only n_window the loader accepts.
  EXPECT_EQ(longTrace.melFrames, 12000);
  EXPECT_EQ(longTrace.audioTokens, audioEncoderOutputLength(12000, 50));
  EXPECT_LE(int64_t(longTrace.generatedIds.size()), qwen3::maxGeneratedTokens(12000));

  // The graphs kept for the long recording do not disturb a short one after it.
  Qwen3ASRPipeline::Trace again;
  // Same signal, seed and pipeline as shortTrace, so the generated IDs must repeat exactly.
  pipeline->transcribe(testSignal(0.1), "English", {}, again);
  EXPECT_EQ(again.generatedIds, shortTrace.generatedIds);
}

// One bad number in config.json fails the load naming the file and the field, before anything
// is sized from it: no division by zero, no runaway layer loop, no ggml abort later.
TEST(Qwen3BadCheckpoint, DamagedConfigFailsTheLoadNamingTheField) {
  QTemporaryDir dir;
  const QString model = makeTinyCheckpoint(dir, "model", {"--bits", "4"});
  DamagedConfig config(model + "/config.json");
  const auto error = [&] { return loadError(model); };
  // The undamaged config must load first, or the failures below would prove nothing.
  ASSERT_EQ(error(), "");

  // Where a value breaks no config rule but disagrees with the weights' shapes, the expected text
  // is a tensor name (conv2d1, q_proj, embed_tokens) rather than a config message.
  const QString audio = "thinker_config/audio_config/", text = "thinker_config/text_config/";
  config.expectEachFails({
      {audio + "encoder_attention_heads", 0, "config.json: encoder_attention_heads must divide d_model (32)"},
      {audio + "encoder_attention_heads", 3, "config.json: encoder_attention_heads must divide d_model (32)"},
      {audio + "encoder_attention_heads", -4, "config.json: encoder_attention_heads must divide d_model (32)"},
      {audio + "n_window", 0, "config.json: n_window must be 50"},
      {audio + "n_window", 25, "config.json: n_window must be 50"},
      {audio + "n_window_infer", 50, "config.json: n_window_infer must be between 100"},
      {audio + "n_window_infer", 150, "config.json: n_window_infer must be a multiple of twice n_window (100)"},
      {audio + "encoder_layers", 1000000, "config.json: encoder_layers must be between 0 and 4096"},
      {audio + "encoder_layers", 1e9, "config.json: encoder_layers must be between 0 and 4096"},
      {audio + "encoder_layers", -1, "config.json: encoder_layers must be between 0 and 4096"},
      {audio + "encoder_layers", 3, "config.json: encoder_layers is 3, but the weights hold 2 layers"},
      {audio + "encoder_layers", 1, "config.json: encoder_layers is 1, but the weights hold 2 layers"},
      {audio + "d_model", "32", "config.json: d_model must be an integer"},
      {audio + "d_model", 1e300, "config.json: d_model must be an integer"},
      {audio + "d_model", 32.5, "config.json: d_model must be an integer"},
      {audio + "d_model", 0, "config.json: d_model must be between 1"},
      {audio + "num_mel_bins", 80, "config.json: num_mel_bins must be 128"},
      {audio + "output_dim", 32, "config.json: output_dim must be 64"},
      {audio + "encoder_ffn_dim", -64, "config.json: encoder_ffn_dim must be between 1"},
      {audio + "downsample_hidden_size", 16, "conv2d1"},
      {text + "num_hidden_layers", 1000000, "config.json: num_hidden_layers must be between 0 and 4096"},
      {text + "num_hidden_layers", -1, "config.json: num_hidden_layers must be between 0 and 4096"},
      {text + "num_hidden_layers", 5, "config.json: num_hidden_layers is 5, but the weights hold 2 layers"},
      {text + "num_attention_heads", 0, "config.json: num_attention_heads must be between 1"},
      {text + "num_key_value_heads", 3, "config.json: num_key_value_heads must divide num_attention_heads (4)"},
      {text + "num_key_value_heads", 0, "config.json: num_key_value_heads must divide num_attention_heads (4)"},
      {text + "head_dim", 0, "config.json: head_dim must be between 1"},
      {text + "head_dim", 33, "config.json: head_dim must be even"},
      {text + "head_dim", 16, "q_proj"},
      {text + "hidden_size", 1LL << 40, "config.json: hidden_size must be between 1"},
      {text + "vocab_size", 100, "embed_tokens"},
      {text + "rope_theta", -1, "config.json: rope_theta must be a positive number"},
      {text + "rms_norm_eps", "tiny", "config.json: rms_norm_eps must be a positive number"},
  }, error);
  // Also covers a config.json that is garbage and one that is absent, using the same error lambda.
  config.expectGarbageAndAbsenceFail("config.json", error);
  // Run after every damaged case, this shows the config was left loadable again.
  EXPECT_EQ(loadError(model), "");
}

// The command-line benchmark prints a failed load's text and exits with status 1 (an uncaught
// exception aborted it).
TEST(Qwen3BadCheckpoint, TheBenchmarkToolReportsAFailedLoad) {
  // The tool path comes from PARLWISE_BINARY_DIR. Without the built benchmark the test is skipped,
  // not failed.
  const QString tool = qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/bench/asr/qwen3_asr_bench";
  if (!QFile::exists(tool)) GTEST_SKIP() << "benchmarks are not built";
  QTemporaryDir dir;
  const QString model = makeTinyCheckpoint(dir, "model", {"--bits", "4"});
  DamagedConfig damaged(model + "/config.json");
  // Zero heads cannot divide d_model (32), so the load fails on the config.
  damaged.set("thinker_config/audio_config/encoder_attention_heads", 0);
  damaged.keepDamaged();
  // A second of silence, 16 kHz mono 16-bit.
  QByteArray wav("RIFF");
  // Appends v as the given number of little-endian bytes, the byte order WAV headers use.
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.append(char((v >> (8 * i)) & 0xff));
  };
  // RIFF size: the 36 header bytes after this field plus 32000 data bytes, which is one second of
  // 16000 two-byte samples.
  le(36 + 32000, 4);
  wav += "WAVEfmt ";
  // The 16-byte fmt chunk: PCM format 1, one channel, 16000 Hz, 32000 bytes per second, 2-byte
  // frames and 16 bits per sample.
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  wav += "data";
  le(32000, 4);
  wav += QByteArray(32000, '\0');
  QFile f(dir.filePath("silence.wav"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(wav);
  f.close();
  QProcess p;
  p.start(tool, {model, f.fileName(), "--repo-id", "test/Qwen3-ASR-tiny-4bit"});
  ASSERT_TRUE(p.waitForFinished(60000));
  // A normal exit with code 1 shows the tool reported the load error and returned; an uncaught
  // exception would not end that way.
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 1);
  const QByteArray err = p.readAllStandardError();
  EXPECT_TRUE(err.contains("config.json: encoder_attention_heads must divide d_model (32)")) << err.toStdString();
}
