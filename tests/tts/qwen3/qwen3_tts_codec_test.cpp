// The codec on tiny packages written to its tensor contracts: where packages are found, the
// compiled copy kept beside each, decode windows and their crossfade traced with frame-indexed
// ramps, streaming chunks, encoder framing, resampling and the speaker embedding's input.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "LogCapture.h"
#include "ReferenceScripts.h"
#include "TestSupport.h"
#include "SpeakerEncoderPackage.h"
#include "TinyCodecPackages.h"
#include "platform/coreml/ModelCompiler.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"
#include "tts/qwen3/Qwen3TTSSpeakerMelExtractor.h"
#include "tts/qwen3/Qwen3TTSWindowVerdict.h"

using namespace parlwise;
using Tokenizer = Qwen3TTSAudioTokenizer;

namespace {

constexpr int kFrame = Tokenizer::kSamplesPerFrame;

// A temporary home whose cache root holds nothing, and a weights folder of the caller's.
struct CodecHome {
  test::TemporaryHome home;
  // Held unset while the object lives, so the codec looks for its cache under the temporary home;
  // the paths that root() and repoFolder() build depend on that.
  test::ScopedEnvironmentVariable cacheDir{"QWEN3_TTS_CACHE_DIR", std::nullopt};
  QString root() const { return home.cacheHome() + "/qwen3-tts"; }
  // The weights folder is the first place searched for packages, and the tests pass it to load and
  // locatePackage as the caller's folder.
  QString weights() const { return home.root() + "/weights"; }
  // The repository folder is the second place searched, between the weights folder and
  // root()/coreml.
  QString repoFolder() const { return root() + "/models/" + Qwen3TTSModelCache::kCoreMLRepoID; }
};

// The tokenizer over the three tiny packages in `folder`.
std::unique_ptr<Tokenizer> tinyCodec(const QString& folder) {
  // The packages are written into the weights folder, the first place searched, so load finds them
  // there and needs nothing from the cache.
  test::writeTinyCodecPackages(folder);
  return Tokenizer::load(folder);
}

// 16 rows of `frames` codes: row 0 from `code0(f)`, row 1 from `code1(f)`, the rest 7.
Qwen3TTSCodes codesOf(int frames, const std::function<int32_t(int)>& code0, const std::function<int32_t(int)>& code1) {
  // Every cell starts at 7, so rows 2 to 15 hold one fixed code; only rows 0 and 1 vary, and they
  // are the rows the tiny decoders' expected values are built from.
  Qwen3TTSCodes codes(16, std::vector<int32_t>(size_t(frames), 7));
  for (int f = 0; f < frames; ++f) {
    codes[0][f] = code0(f);
    codes[1][f] = code1(f);
  }
  return codes;
}

template <typename F>
QString failureOf(F&& call) {
  // Turns a call into text that one EXPECT_EQ can compare: a TTSError's description, or "(no
  // error)" when the call returns. Any other exception passes through to the test.
  try {
    call();
  } catch (const TTSError& e) {
    return e.description();
  }
  return QStringLiteral("(no error)");
}

}  // namespace

// The decoder package is searched in three places in a fixed order. Each case makes some of them
// exist and expects the first one present; for example, repository and coreml present gives index
// 1.
TEST(Qwen3TTSCodecPackages, TheFirstExistingCandidateWinsInTheirOrder) {
  const char* name = Qwen3TTSModelCache::kDecoderPackage;
  const struct {
    const char* what;
    bool inWeights, inRepo, inCoreML;
    int expected;  // 0 weights, 1 repository, 2 coreml
  } cases[] = {
      {"everywhere", true, true, true, 0},
      {"repository and coreml", false, true, true, 1},
      {"coreml only", false, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh home, so packages written for an earlier case cannot satisfy a later
    // one.
    CodecHome h;
    const QString places[] = {h.weights(), h.repoFolder(), h.root() + "/coreml"};
    const bool present[] = {c.inWeights, c.inRepo, c.inCoreML};
    for (int i = 0; i < 3; ++i)
      if (present[i]) test::writeFile(places[i] + "/" + name + "/Manifest.json", "{}");
    // An empty Manifest.json is enough here for a folder to count as a package.
    EXPECT_EQ(Tokenizer::locatePackage(name, h.weights()), places[c.expected] + "/" + name);
  }
}

TEST(Qwen3TTSCodecPackages, NoneAnywhereIsEngineUnavailable) {
  CodecHome h;
  try {
    // A load needs the decoder, so with no package anywhere the error names
    // Qwen3TTSDecoder.mlpackage.
    Tokenizer::load(h.weights());
    FAIL() << "loaded without packages";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.code(), TTSErrorCode::engineUnavailable);
    EXPECT_EQ(e.description(), "Engine unavailable: Qwen3TTSDecoder.mlpackage not found. Download will be attempted from "
                               "HuggingFace at next engine load.");
  }
}

TEST(Qwen3TTSCodecPackages, EachPackageIsCompiledOnceBesideItAndTheCopyReusedAsItStands) {
  CodecHome h;
  const QString package = h.weights() + "/Qwen3TTSDecoder.mlpackage";
  const QString compiled = h.weights() + "/Qwen3TTSDecoder.mlmodelc";
  // Only the decoder is written, which shows a load succeeds without the encoder or speaker
  // encoder packages.
  test::writeTinyDecoderPackage(package);
  {
    test::LogCapture log;
    Tokenizer::load(h.weights());
    // Counts of exactly one show the compile ran once. The loading line names the package path,
    // not the compiled folder.
    EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] compiling Qwen3TTSDecoder.mlpackage (may take ~30s)…"), 1);
    EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] compiled and cached: Qwen3TTSDecoder.mlmodelc"), 1);
    EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] loading CoreML: " + package), 1);
    EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] loaded"), 1);
  }
  EXPECT_TRUE(QFileInfo(compiled + "/model.mil").isFile());
  // The two entries are the package and its compiled copy; a third would be a leftover from
  // compiling.
  EXPECT_EQ(QDir(h.weights()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2) << "no temporary folder left";

  // A newer package does not replace the compiled copy: it stays until deleted.
  QDir(package).removeRecursively();
  // The new package renames its output. If it were compiled and used, decode would fail with the
  // missing audio_values error seen in the output test. A 3-frame decode giving 3 × kFrame samples
  // shows the old compiled copy ran.
  test::writeTinyDecoderPackage(package, {.outputName = "renamed"});
  test::LogCapture log;
  auto codec = Tokenizer::load(h.weights());
  EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] cached compiled model: Qwen3TTSDecoder.mlmodelc"), 1);
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 Tokenizer] compiling"), 0);
  EXPECT_EQ(codec->decode(codesOf(3, [](int) { return 2; }, [](int) { return 0; })).samples.size(), size_t(3 * kFrame));

  EXPECT_EQ(Tokenizer::compiledModelPath(compiled), compiled) << "a compiled folder is taken as given";
}

TEST(Qwen3TTSCodecDecode, NothingToDecodeGivesNoSamplesAt24kHz) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  // Four shapes count as nothing to decode: no rows, 16 rows with no frames, and 15 or 17 rows of
  // 4 frames. Each gives empty samples rather than an error, still reports 24000 Hz, and does so
  // from both the full and the streaming decode.
  const Qwen3TTSCodes cases[] = {{}, Qwen3TTSCodes(16), Qwen3TTSCodes(15, std::vector<int32_t>(4, 1)),
                                 Qwen3TTSCodes(17, std::vector<int32_t>(4, 1))};
  for (const auto& codes : cases) {
    for (const Qwen3TTSAudio& audio : {codec->decode(codes), codec->decodeStreamingChunk(codes)}) {
      EXPECT_TRUE(audio.samples.empty());
      EXPECT_EQ(audio.sampleRate, 24000);
    }
  }
}

// code0 = frame + 1 and code1 = 0: every sample is its frame's number, overlaps included, so a
// window fed from the wrong frames shows at once.
TEST(Qwen3TTSCodecDecode, WindowsCoverTheirFramesAndEndAtTheLast) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  // The log lines pin the windowing. Windows of up to 500 frames start every 460 frames, and the
  // last one holds what remains; for example, 1000 frames give starts 0, 460 and 920 with 500, 500
  // and 80 valid frames. Up to 500 frames decode as a single one-shot window.
  const struct {
    int frames;
    std::vector<QString> lines;
  } cases[] = {
      {1, {"[TTS/Qwen3 decode] one-shot frames=1"}},
      {500, {"[TTS/Qwen3 decode] one-shot frames=500"}},
      {501, {"[TTS/Qwen3 decode] chunk start=0 valid=500 total=501", "[TTS/Qwen3 decode] chunk start=460 valid=41 total=501"}},
      {1000,
       {"[TTS/Qwen3 decode] chunk start=0 valid=500 total=1000", "[TTS/Qwen3 decode] chunk start=460 valid=500 total=1000",
        "[TTS/Qwen3 decode] chunk start=920 valid=80 total=1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    test::LogCapture log;
    const Qwen3TTSAudio audio = codec->decode(codesOf(c.frames, [](int f) { return f + 1; }, [](int) { return 0; }));
    ASSERT_EQ(audio.samples.size(), size_t(c.frames) * kFrame);
    EXPECT_EQ(audio.sampleRate, 24000);
    for (const QString& line : c.lines) EXPECT_EQ(log.count(line), 1) << line.toStdString();
    // Exactly the listed decode lines appear, so no extra window or retry was logged.
    EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 decode]"), int(c.lines.size()));
    int wrong = 0;
    for (size_t i = 0; i < audio.samples.size(); ++i)
      if (std::abs(audio.samples[i] - float(i / kFrame + 1)) > 1e-3f) ++wrong;
    EXPECT_EQ(wrong, 0);
  }
}

// code0 = 0 and code1 = 1: a window's sample is its index within the window times 1e-6, so
// each overlap sample shows both windows and the weight between them.
TEST(Qwen3TTSCodecDecode, EachLaterWindowFadesInLinearlyOverFortyFrames) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  // 1000 frames make three windows, starting at frames 0, 460 and 920, which gives two overlaps to
  // check.
  const int frames = 1000;
  const Qwen3TTSAudio audio = codec->decode(codesOf(frames, [](int) { return 0; }, [](int) { return 1; }));
  ASSERT_EQ(audio.samples.size(), size_t(frames) * kFrame);
  const int64_t C = Tokenizer::kCrossfadeSamples;
  // 40 frames of 1920 samples: the part of a 500-frame window that the next window, starting 460
  // frames later, also covers.
  ASSERT_EQ(C, 76800);
  const int64_t hop = int64_t(Tokenizer::kWindowHopFrames) * kFrame;
  auto window = [](int64_t i) { return test::tinyDecoderValue(0, 1, i); };
  for (int64_t start : {int64_t(0), hop, 2 * hop}) {
    SCOPED_TRACE(start / kFrame);
    // A window's own span runs one hop plus the overlap it shares with the next window. The last
    // window has no next, so its end is clipped to the audio's end at 1000 frames.
    const int64_t end = std::min<int64_t>(start + hop + (start == 2 * hop ? 0 : C), int64_t(frames) * kFrame);
    int wrong = 0;
    for (int64_t i = start; i < end; ++i) {
      const int64_t local = i - start;
      float expected = window(local);
      // In the first C samples of a later window, the output blends the earlier window, whose
      // index there is local + hop, with this one. For example, at local = 38400, w = 0.5, so the
      // sample is the mean of the earlier window's sample 921600 and this window's sample 38400.
      if (start > 0 && local < C) {
        const float w = float(local) / float(C);
        expected = (1.0f - w) * window(local + hop) + w * window(local);
      } else if (start + hop <= i) {
        continue;  // the next window's overlap, checked with that window
      }
      if (std::abs(audio.samples[size_t(i)] - expected) > 1e-6f) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
  // The overlap's first sample is the earlier window's alone, its last almost the later one's.
  EXPECT_FLOAT_EQ(audio.samples[size_t(hop)], window(hop));
  // At local C - 1 the weight is (C - 1)/C. With window values linear in their index, (1 -
  // w)·window(C - 1 + hop) + w·window(C - 1) reduces to window(C - 1) + window(hop)/C.
  EXPECT_NEAR(audio.samples[size_t(hop + C - 1)], window(C - 1) + window(hop) / float(C), 1e-6f);
}

TEST(Qwen3TTSCodecDecode, TheDecoderOutputMayBeLongerButNotShorter) {
  CodecHome h;
  test::writeTinyCodecPackages(h.weights());
  const auto codes500 = codesOf(500, [](int f) { return f; }, [](int) { return 0; });
  // 960000 is 500 frames of 1920 samples, what the decoder must return for these codes. Extra
  // samples are dropped, since the first case still yields 500 × kFrame. One sample short, or an
  // output under another name, fails.
  const struct {
    test::TinyDecoderOptions options;
    QString failure;
  } cases[] = {
      {{.outputSamples = 960000 + 5}, "(no error)"},
      {{.outputSamples = 960000 - 1}, "Invalid response: CoreML output size mismatch: expected 960000, got 959999"},
      {{.outputName = "waveform"}, "Invalid response: CoreML output missing audio_values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.toStdString());
    // A separate folder per case makes each load compile its own decoder instead of reusing
    // another case's compiled copy kept beside the package.
    QTemporaryDir dir;
    test::writeTinyDecoderPackage(dir.path() + "/Qwen3TTSDecoder.mlpackage", c.options);
    auto codec = Tokenizer::load(dir.path());
    EXPECT_EQ(failureOf([&] { EXPECT_EQ(codec->decode(codes500).samples.size(), size_t(500 * kFrame)); }), c.failure);
    // Both decode paths must raise the same text for each faulty decoder.
    EXPECT_EQ(failureOf([&] { codec->decodeStreamingChunk(codes500); }), c.failure);
  }
}

TEST(Qwen3TTSCodecStreaming, AChunkIsOneWindowAloneAndAtMost500Frames) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  // 25 frames decode as one window with no crossfade: each sample is the tiny decoder's value for
  // its frame's code0 (frame + 3), code1 1, and its index within the chunk.
  const Qwen3TTSAudio chunk = codec->decodeStreamingChunk(codesOf(25, [](int f) { return f + 3; }, [](int) { return 1; }));
  ASSERT_EQ(chunk.samples.size(), size_t(25 * kFrame));
  EXPECT_EQ(chunk.sampleRate, 24000);
  // The checks fall on the chunk's first sample, the last sample of frame 0, and a sample inside
  // frame 24, the last frame.
  for (int64_t i : {int64_t(0), int64_t(kFrame) - 1, int64_t(24 * kFrame) + 17})
    EXPECT_FLOAT_EQ(chunk.samples[size_t(i)], test::tinyDecoderValue(int32_t(i / kFrame) + 3, 1, i));
  // 500 frames, one full window, is the largest chunk accepted.
  EXPECT_EQ(codec->decodeStreamingChunk(codesOf(500, [](int) { return 1; }, [](int) { return 0; })).samples.size(),
            size_t(500 * kFrame));

  try {
    // One frame past a window is rejected as invalidResponse rather than split into windows as
    // decode would do.
    codec->decodeStreamingChunk(codesOf(501, [](int) { return 1; }, [](int) { return 0; }));
    FAIL() << "decoded 501 frames";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.code(), TTSErrorCode::invalidResponse);
    EXPECT_EQ(e.description(), "Invalid response: streaming chunk too large: 501 frames");
  }
}

// The full window's sample i of a shape-free decoder (TinyCodecPackages.h) given `codes`; the
// window's frames after them hold code 0.
double shapeFreeValue(test::TinyDecoderReach reach, const Qwen3TTSCodes& codes, int64_t i) {
  const int frames = int(codes[0].size());
  // s gives a row's code + 1 for real frames, 1.0 for the padding frames up to the window's end
  // (code 0 + 1), and 0 outside the window.
  auto s = [&](int row, int t) { return t < 0 || t >= Tokenizer::kWindowFrames ? 0.0 : t < frames ? codes[row][t] + 1.0 : 1.0; };
  const int t = int(i / kFrame);
  double m0 = s(0, t), m1 = s(1, t);
  // Each reach adds a different neighbour: half the previous frame's row-0 value, half the next
  // frame's, or the window mean of both rows. For example, with 7 frames and later reach, frame 6
  // (code0 1) gives m0 = 2 + 0.5·1.0 = 2.5, the 1.0 coming from padding frame 7.
  if (reach == test::TinyDecoderReach::earlierFrames) m0 += 0.5 * s(0, t - 1);
  if (reach == test::TinyDecoderReach::laterFrames) m0 += 0.5 * s(0, t + 1);
  if (reach == test::TinyDecoderReach::wholeWindow)
    for (int u = 0; u < Tokenizer::kWindowFrames; ++u) m0 += s(0, u) / 500, m1 += s(1, u) / 500;
  // Within a frame, row 1 sets a slope of 1e-6 per sample index, so a frame's first and last
  // samples differ.
  return m0 + m1 * double(i % kFrame) * 1e-6;
}

// Decodes of 7, 60, 25 (streamed), 1 and 500 frames, each checked against the full window's
// samples of `reach` (the tiny decoder's own values when none).
void expectFullWindowSamples(Tokenizer& codec, std::optional<test::TinyDecoderReach> reach) {
  // checks counts only mismatches, and only the first five are reported, so a broken decoder does
  // not flood the output.
  int checks = 0;
  for (int frames : {7, 60, 25, 1, 500}) {
    SCOPED_TRACE(frames);
    // code0 cycles 1, 2, 3 and code1 alternates 2, 1, so neighbouring frames differ and any reach
    // across frames changes the result.
    const Qwen3TTSCodes codes = codesOf(frames, [](int f) { return 1 + f % 3; }, [](int f) { return 2 - f % 2; });
    // The 25-frame case goes through the streaming path, so both paths are held to the full
    // window's output.
    const Qwen3TTSAudio audio = frames == 25 ? codec.decodeStreamingChunk(codes) : codec.decode(codes);
    ASSERT_EQ(audio.samples.size(), size_t(frames) * kFrame);
    for (int64_t i = 0; i < int64_t(audio.samples.size()); i += 997) {
      // Besides every 997th sample, the last sample of that sample's frame is checked, clipped to
      // the audio's end, so both ends of the per-frame slope are covered.
      for (int64_t at : {i, std::min<int64_t>(i / kFrame * kFrame + kFrame - 1, int64_t(audio.samples.size()) - 1)}) {
        const double want = reach ? shapeFreeValue(*reach, codes, at) : test::tinyDecoderValue(codes[0][at / kFrame], codes[1][at / kFrame], at);
        // The tolerance is relative 1e-4 with a 1e-5 floor.
        if (std::abs(audio.samples[size_t(at)] - want) > 1e-4 * std::abs(want) + 1e-5 && checks++ < 5)
          ADD_FAILURE() << "sample " << at << " is " << audio.samples[size_t(at)] << ", the full window gives " << want;
      }
    }
  }
}

// The weights folder with the tiny packages, the decoder replaced by a shape-free one of `reach`.
QString codecFolder(const CodecHome& h, std::optional<test::TinyDecoderReach> reach) {
  test::writeTinyCodecPackages(h.weights());
  const QString decoder = h.weights() + "/" + Qwen3TTSModelCache::kDecoderPackage;
  // Without a reach, the tiny decoder stays; with one, it is swapped for the shape-free decoder of
  // that reach.
  if (reach) {
    QDir(decoder).removeRecursively();
    test::writeShapeFreeDecoderPackage(decoder, *reach);
  }
  return h.weights();
}

// Shorter windows are taken only for a decoder whose frames ignore the frames after them, and
// every decode, checked or not, gives the full window's samples. A later load of the same
// decoder takes the kept verdict instead of checking again; a decoder that cannot run shorter
// keeps no verdict.
TEST(Qwen3TTSCodecWindows, WindowsFitTheFramesOnlyWhereLaterFramesChangeNothing) {
  using Reach = test::TinyDecoderReach;
  struct Case {
    const char* name;
    std::optional<Reach> reach;  // none: the tiny decoder, its constants sized by the window
    const char* verdict;
    const char* kept;  // what the next load finds, or null when it checks again
  };
  // Only the earlier-frames decoder agrees. Later frames, or the whole window, change the samples
  // of earlier frames, so shorter windows differ. The tiny decoder cannot run shorter and keeps no
  // verdict.
  const Case cases[] = {
      {"earlier frames", Reach::earlierFrames, "agrees with the full one", "found that windows fit the frames"},
      {"later frames", Reach::laterFrames, "differs from the full one", "found that full windows are needed"},
      {"the whole window", Reach::wholeWindow, "differs from the full one", "found that full windows are needed"},
      {"constants sized by the window", std::nullopt, "cannot run", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecHome h;
    const QString folder = codecFolder(h, c.reach);
    // Two loads in the same home: the first checks and may keep a verdict, and the second shows
    // whether that verdict is reused.
    for (int load = 0; load < 2; ++load) {
      SCOPED_TRACE(load == 0 ? "first load" : "second load");
      test::LogCapture log;
      auto codec = Tokenizer::load(folder);
      // Whatever the verdict, samples must equal the full window's, so a verdict can never change
      // the audio unnoticed.
      expectFullWindowSamples(*codec, c.reach);
      // Each load logs exactly one windows line, whether it checked or reused a verdict.
      EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 windows]"), 1);
      // A check is expected on the first load, and on every load when no verdict is kept.
      const bool checked = load == 0 || !c.kept;
      EXPECT_EQ(log.linesContaining(QString::fromLatin1(c.verdict)).size(), checked ? 1 : 0);
      if (!checked) EXPECT_EQ(log.linesContaining(QString::fromLatin1(c.kept)).size(), 1);
    }
  }
}

// A kept verdict that is empty, damaged, too large, from another check, or older than a file of
// the decoder it speaks for is no verdict: the next load checks again and keeps a new one.
TEST(Qwen3TTSCodecWindows, AKeptVerdictCountsOnlyForTheDecoderFilesItWasFoundWith) {
  // The verdict file lives inside the compiled decoder folder, whose name swaps .mlpackage for
  // .mlmodelc.
  const QString compiledName = QString::fromLatin1(Qwen3TTSModelCache::kDecoderPackage).replace(".mlpackage", ".mlmodelc");
  // The file is truncated so the new bytes replace it whole.
  const auto rewrite = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const QString& compiled, const QString& verdict)> spoil;
  };
  // Each case spoils one thing the kept verdict depends on, including a file added to the compiled
  // folder.
  const Case cases[] = {
      {"empty", [&](const QString&, const QString& verdict) { rewrite(verdict, ""); }},
      {"damaged", [&](const QString&, const QString& verdict) { rewrite(verdict, "{\"check\": 1, \"verdict\": \"agr"); }},
      {"too large", [&](const QString&, const QString& verdict) {
         // Appends 70 KiB of spaces, keeping the content but growing the file past what a kept
         // verdict may be.
         QFile file(verdict);
         ASSERT_TRUE(file.open(QIODevice::ReadOnly));
         rewrite(verdict, file.readAll() + QByteArray(70 * 1024, ' '));
       }},
      {"another check", [&](const QString&, const QString& verdict) {
         // The verdict records which check produced it; changing the number makes it another
         // check's verdict.
         QFile file(verdict);
         ASSERT_TRUE(file.open(QIODevice::ReadOnly));
         rewrite(verdict, file.readAll().replace("\"check\":1", "\"check\":7"));
       }},
      {"a decoder file changed", [&](const QString& compiled, const QString&) {
         // Moves model.mil's modification time an hour later, so it is newer than the verdict.
         QFile file(compiled + "/model.mil");
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         ASSERT_TRUE(file.setFileTime(QFileInfo(file).lastModified().addSecs(3600), QFileDevice::FileModificationTime));
       }},
      {"a file added to the decoder", [&](const QString& compiled, const QString&) { rewrite(compiled + "/extra.bin", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecHome h;
    // The earlier-frames decoder is used because it is the one case whose verdict is kept.
    const QString folder = codecFolder(h, test::TinyDecoderReach::earlierFrames);
    const QString compiled = folder + "/" + compiledName, verdict = compiled + "/" + Qwen3TTSWindowVerdicts::kFileName;
    const Qwen3TTSCodes codes = codesOf(7, [](int f) { return 1 + f % 3; }, [](int) { return 2; });
    // The first load and decode keep a verdict, and the assertion makes sure there is one to
    // spoil.
    Tokenizer::load(folder)->decode(codes);
    ASSERT_TRUE(QFileInfo(verdict).isFile());
    c.spoil(compiled, verdict);
    test::LogCapture log;
    // After spoiling, the check must run again and agree, and nothing may be logged about an
    // earlier check.
    Tokenizer::load(folder)->decode(codes);
    EXPECT_EQ(log.linesContaining(QStringLiteral("agrees with the full one")).size(), 1);
    EXPECT_EQ(log.linesContaining(QStringLiteral("an earlier check")).size(), 0);
    test::LogCapture again;
    Tokenizer::load(folder)->decode(codes);
    EXPECT_EQ(again.linesContaining(QStringLiteral("found that windows fit the frames")).size(), 1) << "a new verdict is kept";
  }
}

// Frame t's first sample is t: the tiny encoder's code [k][t] reads it back as t + 100 k.
TEST(Qwen3TTSCodecEncode, FramesAreTheFullEightiethsOfTheFirst14Seconds) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  // 1920 samples are one frame. 7 frames plus 1919 samples drop the partial frame. 345600 samples
  // (14.4 s) are 180 frames, the most encoded. 400000 samples are cut to those 345600, as the
  // log's first count shows.
  const struct {
    size_t samples;
    int frames;
  } cases[] = {{1920, 1}, {1920 * 7 + 1919, 7}, {345600, 180}, {400000, 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> samples(c.samples, 0.0f);
    // Only each frame's first sample is set, to its frame index, so a code read back as t + 100 k
    // shows that frame t went to column t.
    for (size_t t = 0; t * kFrame < c.samples; ++t) samples[t * kFrame] = float(t);
    test::LogCapture log;
    const Qwen3TTSCodes codes = codec->encode(samples, 24000);
    ASSERT_EQ(codes.size(), 16u);
    for (int k = 0; k < 16; ++k) {
      ASSERT_EQ(codes[k].size(), size_t(c.frames));
      for (int t = 0; t < c.frames; ++t) ASSERT_EQ(codes[k][t], t + 100 * k) << k << "," << t;
    }
    EXPECT_EQ(log.count(QStringLiteral("[TTS/Qwen3 encode] samples=%1 (src=%2/24000Hz) → frames=%3")
                            .arg(std::min<size_t>(c.samples, 345600))
                            .arg(c.samples)
                            .arg(c.frames)),
              1);
  }
}

TEST(Qwen3TTSCodecEncode, OtherRatesAreResampledFirst) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  test::LogCapture log;
  // 48000 samples at 48 kHz resample to about 24000; 24000 / 1920 = 12.5, and the half frame is
  // dropped.
  const Qwen3TTSCodes codes = codec->encode(std::vector<float>(48000, 0.25f), 48000);
  EXPECT_EQ(codes[0].size(), size_t(12));  // about 24000 samples: twelve full frames
  // Together, these three checks say exactly one encode line was logged, and its count starts with
  // 24: the resampled length, not the 48000 given.
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 encode] samples=24"), 1);
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 encode] samples=2"), 1);
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 encode] samples=") - log.countStartingWith("[TTS/Qwen3 encode] samples=2"), 0);
}

TEST(Qwen3TTSCodecEncode, ShortAudioAndBadEncoderOutputsFail) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  const QString shortText = "Invalid response: reference audio is shorter than 1 frame (1920 samples / 80ms)";
  // 1919 samples, one short of a frame, fail. So do rate 0, which resamples to nothing, and empty
  // audio, all with the same text.
  EXPECT_EQ(failureOf([&] { codec->encode(std::vector<float>(1919, 0.1f), 24000); }), shortText);
  EXPECT_EQ(failureOf([&] { codec->encode(std::vector<float>(48000, 0.1f), 0); }), shortText);
  EXPECT_EQ(failureOf([&] { codec->encode({}, 24000); }), shortText);

  // The encoder must return [1,16,180] even for 4000 samples (2 frames), so a wrong frame count or
  // another output name fails.
  const struct {
    test::TinyEncoderOptions options;
    QString failure;
  } cases[] = {
      {{.frames = 200}, "Invalid response: Encoder output shape mismatch: expected [1,16,180], got [1, 16, 200]"},
      {{.outputName = "codes"}, "Invalid response: Encoder CoreML output missing audio_codes"},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    // A decoder is written too, since a load needs one; the encoder under test replaces the
    // default tiny one.
    test::writeTinyDecoderPackage(dir.path() + "/Qwen3TTSDecoder.mlpackage");
    test::writeTinyEncoderPackage(dir.path() + "/Qwen3TTSEncoder.mlpackage", c.options);
    auto other = Tokenizer::load(dir.path());
    EXPECT_EQ(failureOf([&] { other->encode(std::vector<float>(4000, 0.0f), 24000); }), c.failure);
  }
}

TEST(Qwen3TTSCodecEncode, AMissingEncoderFailsAndIsLookedForAgainNextTime) {
  CodecHome h;
  test::writeTinyDecoderPackage(h.weights() + "/Qwen3TTSDecoder.mlpackage");
  auto codec = Tokenizer::load(h.weights());
  // The load succeeded with no encoder; the failure comes only when encode needs it.
  EXPECT_EQ(failureOf([&] { codec->encode(std::vector<float>(4000, 0.0f), 24000); }),
            "Engine unavailable: Qwen3TTSEncoder.mlpackage not found. Download will be attempted from HuggingFace at next "
            "engine load.");
  // The encoder now appears in root()/coreml, the last place searched, and the same tokenizer
  // finds it on the next call without reloading.
  test::writeTinyEncoderPackage(h.root() + "/coreml/Qwen3TTSEncoder.mlpackage");
  test::LogCapture log;
  // 4000 samples give 2 frames. With all-zero samples, the tiny encoder reads 0 + 100 · 15 = 1500
  // in row 15.
  EXPECT_EQ(codec->encode(std::vector<float>(4000, 0.0f), 24000)[15], std::vector<int32_t>({1500, 1500}));
  EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] loading Encoder CoreML: " + h.root() + "/coreml/Qwen3TTSEncoder.mlpackage"), 1);
  EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] Encoder loaded"), 1);
  codec->encode(std::vector<float>(4000, 0.0f), 24000);
  EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] Encoder loaded"), 1) << "loaded once, then kept";
}

TEST(Qwen3TTSResampling, OneConversionToTwentyFourKilohertz) {
  // Empty input, zero rate and negative rate each give an empty result rather than an error.
  EXPECT_TRUE(Tokenizer::resampleTo24kHz({}, 44100).empty());
  EXPECT_TRUE(Tokenizer::resampleTo24kHz(std::vector<float>(100, 1.0f), 0).empty());
  EXPECT_TRUE(Tokenizer::resampleTo24kHz(std::vector<float>(100, 1.0f), -8000).empty());

  // A 440 Hz tone keeps its pitch: count the rising zero crossings of one second.
  for (int rate : {44100, 16000, 48000}) {
    SCOPED_TRACE(rate);
    std::vector<float> tone(static_cast<size_t>(rate));
    for (int i = 0; i < rate; ++i) tone[size_t(i)] = 0.5f * float(std::sin(2 * M_PI * 440.0 * i / rate));
    const std::vector<float> out = Tokenizer::resampleTo24kHz(tone, rate);
    // One second of input becomes 24000 samples, within 2.
    EXPECT_NEAR(double(out.size()), 24000.0, 2.0);
    int crossings = 0;
    // Skipping 1200 samples (50 ms) at each end leaves 0.9 s, about 396 rising crossings of a 440
    // Hz tone, and keeps both ends out of the count and the peak.
    for (size_t i = 1200; i + 1200 < out.size(); ++i)
      if (out[i - 1] < 0 && out[i] >= 0) ++crossings;
    EXPECT_NEAR(crossings, 440 * 0.9, 2);  // the middle 0.9 s
    float peak = 0;
    for (size_t i = 1200; i + 1200 < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
    // The peak staying at 0.5 shows the amplitude is kept as well as the pitch.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
  }
}

TEST(Qwen3TTSSpeakerEmbedding, TheFirst1500MelFramesReachTheEncoderAndTheRestAreZero) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  Qwen3TTSSpeakerMelExtractor extractor;
  // In these cases there is one mel frame per 256 samples, rounded down: 24000 give 93, 480000
  // give 1875 (past the 1500 cap), and 256 give 1.
  const struct {
    size_t samples;
    int frames;
  } cases[] = {{24000, 93}, {480000, 1875}, {256, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> audio(c.samples);
    for (size_t i = 0; i < c.samples; ++i) audio[i] = 0.3f * float(std::sin(0.05 * double(i))) + 0.1f * float(std::sin(0.9 * double(i)));
    const std::vector<float> magnitudes = extractor.magnitudeSpectrogram(Qwen3TTSSpeakerMelExtractor::reflectPad(audio));
    // 513 magnitude bins per frame, stored frame after frame, like the 128 mel bands below.
    ASSERT_EQ(magnitudes.size(), size_t(c.frames) * 513);
    const std::vector<float> mel = extractor.logMelSpectrogram(magnitudes, c.frames);
    std::vector<double> total(128, 0.0), moment(128, 0.0);
    // For each of the 128 bands, the tiny speaker encoder's 256 outputs are the sum over the first
    // min(frames, 1500) frames and that sum weighted by frame index. Frames past 1500 add nothing,
    // which the 1875-frame case checks.
    for (int t = 0; t < std::min(c.frames, 1500); ++t)
      for (int m = 0; m < 128; ++m) {
        total[m] += mel[size_t(t) * 128 + m];
        moment[m] += double(t) * mel[size_t(t) * 128 + m];
      }
    test::LogCapture log;
    const std::vector<float> embedding = codec->speakerEmbedding(audio, 24000);
    ASSERT_EQ(embedding.size(), 256u);
    for (int m = 0; m < 128; ++m) {
      // The tolerance is relative 1e-3 with a floor of 1, since the weighted sums reach large
      // magnitudes.
      ASSERT_NEAR(embedding[m], total[m], 1e-3 * std::max(1.0, std::abs(total[m]))) << m;
      ASSERT_NEAR(embedding[128 + m], moment[m], 1e-3 * std::max(1.0, std::abs(moment[m]))) << m;
    }
    EXPECT_EQ(log.countStartingWith(QStringLiteral("[TTS/Qwen3 Speaker] mel extract: samples=%1, frames=%2 (cap=1500), elapsed=")
                                        .arg(c.samples)
                                        .arg(c.frames)),
              1);
    EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 Speaker] embedding extracted: dim=256, L2_norm="), 1);
  }
}

TEST(Qwen3TTSSpeakerEmbedding, FailuresNameTheirStep) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  // 255 samples yield no mel frame. Rate 0 and empty audio fail earlier, as empty audio.
  EXPECT_EQ(failureOf([&] { codec->speakerEmbedding(std::vector<float>(255, 0.1f), 24000); }),
            "Invalid response: mel extraction returned 0 frames");
  EXPECT_EQ(failureOf([&] { codec->speakerEmbedding(std::vector<float>(4000, 0.1f), 0); }),
            "Invalid response: empty audio for speaker embedding");
  EXPECT_EQ(failureOf([&] { codec->speakerEmbedding({}, 24000); }), "Invalid response: empty audio for speaker embedding");

  QTemporaryDir dir;
  test::writeTinyDecoderPackage(dir.path() + "/Qwen3TTSDecoder.mlpackage");
  test::writeTinySpeakerEncoderPackage(dir.path() + "/Qwen3TTSSpeakerEncoder.mlpackage", {.outputName = "embedding"});
  auto other = Tokenizer::load(dir.path());
  EXPECT_EQ(failureOf([&] { other->speakerEmbedding(std::vector<float>(4000, 0.1f), 24000); }),
            "Invalid response: Speaker encoder output missing speaker_embedding");
}

TEST(Qwen3TTSSpeakerEmbedding, ItsNormIsLoggedNeverApplied) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  test::LogCapture log;
  // Silence: every band is ln(1e-5), so the sums are known exactly.
  const std::vector<float> embedding = codec->speakerEmbedding(std::vector<float>(24000, 0.0f), 24000);
  // In silence, each band is ln(1e-5) ≈ -11.513, so embedding[0] = 93 · band ≈ -1070.7 and
  // embedding[128] = band · (0 + 1 + … + 92) = band · 4278 ≈ -49253.
  const double band = std::log(1e-5);
  EXPECT_NEAR(embedding[0], 93 * band, 1e-3);
  EXPECT_NEAR(embedding[128], band * 93 * 92 / 2, 0.5);
  double squares = 0;
  for (float v : embedding) squares += double(v) * v;
  // The logged norm, with four decimals, is that of the vector returned.
  EXPECT_EQ(log.countStartingWith(QStringLiteral("[TTS/Qwen3 Speaker] embedding extracted: dim=256, L2_norm=%1, infer=")
                                      .arg(std::sqrt(squares), 0, 'f', 4)),
            1);
  EXPECT_GT(std::sqrt(squares), 1.0) << "returned as the model made it, not normalised";
  EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] Speaker Encoder loaded"), 1);
}

// A seeded network of the ECAPA kind in the speaker package: the embedding of a recording
// (mel frames, then the network on our runtime) equals the independent float64 forward.
TEST(Qwen3TTSSpeakerEmbedding, AnEcapaNetworkMatchesTheIndependentForward) {
  CodecHome h;
  // The parameters come from the reference script with seed 5 and 64 dimensions; each named tensor
  // is read from its .npy file to build the speaker package.
  const QString params = h.home.root() + "/speaker-params";
  test::runReference("qwen3_tts_speaker_encoder.py", {"make", "--out", params, "--seed", "5", "--dim", "64"});
  test::writeTinyDecoderPackage(h.weights() + "/" + Qwen3TTSModelCache::kDecoderPackage);
  test::writeSpeakerEncoderPackage(
      h.weights() + "/" + Qwen3TTSModelCache::kSpeakerEncoderPackage,
      [&](const std::string& name) { return test::readNpy(params + "/" + QString::fromStdString(name) + ".npy").data; }, 64);
  auto codec = Tokenizer::load(h.weights());

  // Two tones, the higher one starting late, so that frames differ over time.
  std::vector<float> audio(30000);
  // 30000 samples (1.25 s): 220 Hz throughout, with 1330 Hz added after sample 9000 (0.375 s).
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = double(i) / 24000.0;
    audio[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) + (i > 9000 ? 0.05 * std::sin(2 * M_PI * 1330 * t) : 0.0));
  }
  const QString samples = h.home.root() + "/samples.npy", out = h.home.root() + "/embedding.npy";
  test::writeNpy(samples, audio, {int64_t(audio.size())});
  // The same samples go to the float64 reference forward, so both sides see identical input.
  test::runReference("qwen3_tts_speaker_encoder.py", {"forward", "--weights", params, "--samples", samples, "--out", out});
  const test::NpyArray reference = test::readNpy(out);
  const std::vector<float> embedding = codec->speakerEmbedding(audio, 24000);
  ASSERT_EQ(embedding.size(), 64u);
  EXPECT_LT(test::relativeError(embedding, reference.data), 1e-4);
}

// Two reference recordings encoded at once: the encoder is loaded once and both get codes.
TEST(Qwen3TTSCodecEncode, EncodesStartedTogetherShareOneEncoderLoad) {
  CodecHome h;
  auto codec = tinyCodec(h.weights());
  test::LogCapture log;
  // The vector is sized up front so each thread writes only its own element and nothing resizes
  // it.
  std::vector<Qwen3TTSCodes> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[size_t(i)] = codec->encode(std::vector<float>(size_t(kFrame) * (i + 1), 0.0f), 24000); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0][3].size(), 1u);
  EXPECT_EQ(results[1][3].size(), 2u);
  EXPECT_EQ(log.count("[TTS/Qwen3 Tokenizer] Encoder loaded"), 1);
}
