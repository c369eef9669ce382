// The synthesis benchmark command: its options, the cache check with the codec's own package
// lookup, the reference reader and one whole run on a tiny local model.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sndfile.h>

#include "LocalModelCache.h"
#include "TestSupport.h"
#include "tts/TTSBenchmarkCLI.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise {
namespace {

namespace cli = TTSBenchmarkCLI;

// The tests expect parse to accept this executable path and "-psn_0" in front of the benchmark
// switch.
QStringList args(const QStringList& rest) { return QStringList{"/usr/bin/parlwise", "-psn_0", "--tts-bench-qwen3"} + rest; }

// Every rejection must carry invalidArgument. A case that parses returns "parsed" so it fails the
// message comparison.
QString parseError(const QStringList& rest) {
  try {
    cli::Options::parse(args(rest));
  } catch (const cli::CLIError& e) {
    EXPECT_EQ(e.code(), cli::CLIErrorCode::invalidArgument);
    return e.description();
  }
  return "parsed";
}

TEST(TTSBenchmarkCLI, OptionErrors) {
  const std::vector<std::pair<QStringList, QString>> cases{
      {{}, "missing --text"},
      {{"--text", "hi"}, "missing --output"},
      {{"--text", "", "--output", "o.wav"}, "missing --text"},
      {{"--text", "hi", "--output", "o.wav", "second"}, "unexpected argument: second"},
      {{"--text", "hi", "--output", "o.wav", "--model-size", "Large"}, "unknown --model-size: Large"},
      {{"--text", "hi", "--output", "o.wav", "--prefix-frames", "0"}, "--prefix-frames must be an integer >= 1"},
      {{"--text", "hi", "--output", "o.wav", "--prefix-frames", "-3"}, "--prefix-frames must be an integer >= 1"},
      {{"--text", "hi", "--output", "o.wav", "--prefix-frames", "2.5"}, "--prefix-frames must be an integer >= 1"},
      {{"--text", "hi", "--output", "o.wav", "--prefix-frames"}, "--prefix-frames must be an integer >= 1"},
      {{"--text", "hi", "--output", "o.wav", "--prefix-frames", "2", "--stream-chunk-frames", "4"},
       "--prefix-frames and --stream-chunk-frames cannot be used together"},
  };
  // The joined arguments are printed so a failing case can be identified.
  for (const auto& [rest, message] : cases) EXPECT_EQ(parseError(rest), message) << rest.join(' ').toStdString();
  try {
    // Without "--tts-bench-qwen3" the options are refused even though "--text" is present.
    cli::Options::parse({"parlwise", "--text", "hi"});
    ADD_FAILURE();
  } catch (const cli::CLIError& e) {
    EXPECT_EQ(e.description(), "missing --tts-bench-qwen3");
  }
}

TEST(TTSBenchmarkCLI, OptionValues) {
  // "--text" followed by another option reads as "true". "--misspelt x" is not rejected, and "+4"
  // parses as 4. "out/../o.wav" becomes an absolute path in the current folder, and the language
  // defaults to "ja".
  auto o = cli::Options::parse(args({"--text", "--output", "out/../o.wav", "--misspelt", "x", "--allow-download",
                                     "--prefix-frames", "+4", "--model-size", "baseLarge"}));
  EXPECT_EQ(o.text, "true");
  EXPECT_EQ(o.output, QDir::current().absoluteFilePath("o.wav"));
  EXPECT_EQ(o.language, "ja");
  EXPECT_TRUE(o.allowDownload);
  EXPECT_EQ(o.prefixFrames, 4);
  EXPECT_EQ(o.modelSize, Qwen3TTSModelSize::baseLarge);
  EXPECT_FALSE(o.metadataJSON);
  // The flag value is case-insensitive ("YES"). "1" counts as true, "no" and "false" as false, and
  // an absent flag as false.
  const std::vector<std::pair<QStringList, bool>> flags{
      {{"--allow-download", "YES"}, true}, {{"--allow-download", "1"}, true}, {{"--allow-download", "no"}, false},
      {{"--allow-download", "false"}, false}, {{}, false}};
  for (const auto& [rest, expected] : flags)
    EXPECT_EQ(cli::Options::parse(args(QStringList{"--text", "a", "--output", "o.wav"} + rest)).allowDownload, expected);
}

class BenchmarkCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both cache variables point into the temporary folder, so no real cache on the machine
    // affects the checks.
    qputenv("QWEN3_TTS_CACHE_DIR", root_.path().toUtf8());
    qputenv("XDG_CACHE_HOME", (root_.path() + "/caches").toUtf8());
  }
  void TearDown() override {
    qunsetenv("QWEN3_TTS_CACHE_DIR");
    qunsetenv("XDG_CACHE_HOME");
  }
  // Returns "complete" when checkCache throws nothing.
  QString checkError(const QStringList& rest) {
    try {
      cli::checkCache(cli::Options::parse(args(QStringList{"--text", "a", "--output", root_.filePath("o.wav")} + rest)));
    } catch (const cli::CLIError& e) {
      return e.description();
    }
    return "complete";
  }
  QTemporaryDir root_;
};

// The packages are looked for where the codec itself finds them: the cache root's "coreml"
// folder among them.
TEST_F(BenchmarkCache, PackageCheckFollowsTheCodecsLookup) {
  // An empty cache fails on weights unless downloading is allowed. The decoder package is checked
  // even then.
  EXPECT_EQ(checkError({}), "Qwen3-TTS cache is incomplete. Re-run with --allow-download to let Parlwise download model weights.");
  EXPECT_EQ(checkError({"--allow-download"}),
            "Qwen3TTSDecoder.mlpackage not found. Generate it with scripts/qwen3-tts/convert_audio_*_to_coreml.py first.");
  // The decoder is placed in the codec's own package folder, which the check must find.
  test::writeTinyDecoderPackage(Qwen3TTSModelCache::coreMLPackagesDirectory() + "/Qwen3TTSDecoder.mlpackage");
  EXPECT_EQ(checkError({"--allow-download"}), "complete");
  EXPECT_EQ(checkError({"--allow-download", "--reference-wav", "r.wav"}), "complete");  // large needs the decoder only
  // With baseLarge and a reference wav, the encoder package is also required.
  EXPECT_EQ(checkError({"--allow-download", "--reference-wav", "r.wav", "--model-size", "baseLarge"}),
            "Qwen3TTSEncoder.mlpackage not found. Generate it with scripts/qwen3-tts/convert_audio_*_to_coreml.py first.");
}

// The frame pairs (0.5, −0.25), (0.1, 0.3) and (−1, 1) average to 0.125, 0.2 and 0.
TEST_F(BenchmarkCache, ReferenceAudioIsTheMeanOfItsChannels) {
  const QString path = root_.filePath("stereo.wav");
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::vector<float> frames{0.5f, -0.25f, 0.1f, 0.3f, -1.0f, 1.0f};
  sf_writef_float(f, frames.data(), 3);
  sf_close(f);
  const auto audio = cli::readReferenceAudio(path, QString("words"));
  EXPECT_EQ(audio.sampleRate, 44100);
  ASSERT_EQ(audio.samples.size(), 3u);
  EXPECT_FLOAT_EQ(audio.samples[0], 0.125f);
  EXPECT_FLOAT_EQ(audio.samples[1], 0.2f);
  EXPECT_FLOAT_EQ(audio.samples[2], 0.0f);
  EXPECT_EQ(audio.transcript, "words");
  EXPECT_ANY_THROW(cli::readReferenceAudio(root_.filePath("missing.wav"), std::nullopt));
}

// The stale "old" file must be replaced by the run.
TEST_F(BenchmarkCache, OneWholeRunWritesTheCopyAndTheMetadata) {
  test::populateLocalModelCache(root_.path(), {{Qwen3TTSModelSize::small, {}}});
  const QString output = root_.filePath("deep/er/out.wav");
  const QString metadata = root_.filePath("meta/run.json");
  QDir().mkpath(root_.filePath("deep/er"));
  QFile stale(output);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.write("old");
  stale.close();
  const int status = test::await(cli::execute(args({"--text", "Hello.", "--language", "en", "--output", output,
                                                    "--metadata-json", metadata, "--model-size", "small",
                                                    "--prefix-frames", "3"})));
  // The size checks allow a 44-byte header plus 2 × 1920 bytes per frame. At most 3 frames are
  // allowed, matching --prefix-frames 3, and only whole frames count.
  ASSERT_EQ(status, 0);
  const qint64 size = QFileInfo(output).size();
  EXPECT_GT(size, 44);
  EXPECT_LE(size, 44 + 2 * 3 * 1920);
  EXPECT_EQ((size - 44) % (2 * 1920), 0);
  QFile json(metadata);
  ASSERT_TRUE(json.open(QIODevice::ReadOnly));
  const QJsonObject record = QJsonDocument::fromJson(json.readAll()).object();
  EXPECT_EQ(record.value("outputWav").toString(), output);
  const auto metrics = TTSMetrics::fromJson(record.value("metrics").toObject());
  ASSERT_TRUE(metrics);
  // The prefix limit is recorded as a note, and the byte count must match the file actually
  // written.
  EXPECT_EQ(metrics->notes.at("max_frames_override"), "3");
  EXPECT_EQ(metrics->outputByteCount, size);
}

}  // namespace
}  // namespace parlwise
