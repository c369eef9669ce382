// Audio files of several rates and containers decoded to 16 kHz mono: a tone keeps its pitch
// and level, the length is the file's own, long files stop at the limit, and a file that is
// no audio fails with its own text.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4AudioFile.h"

namespace parlwise::gemma4 {
namespace {

// Correlation with a 440 Hz sine at 16 kHz over the middle of the clip: about 0.5 × amplitude.
double toneLevel(const std::vector<float>& s, double hz) {
  double re = 0, im = 0;
  const size_t begin = s.size() / 4, end = s.size() * 3 / 4;
  for (size_t i = begin; i < end; ++i) {
    re += s[i] * std::cos(2 * M_PI * hz * double(i) / 16000);
    im += s[i] * std::sin(2 * M_PI * hz * double(i) / 16000);
  }
  return 2 * std::hypot(re, im) / double(end - begin);
}

TEST(Gemma4AudioFile, DecodesEveryContainerTo16kHzMono) {
  QTemporaryDir dir;
  struct Case {
    const char* file;
    QString program;
    QStringList args;
  };
  const QString wav = dir.filePath("src.wav");
  // 3.5 s of a 440 Hz tone at half scale, 44.1 kHz stereo.
  ASSERT_EQ(test::runCommand("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "3.5", "sine", "440", "vol", "0.5"}), 0);
  const std::vector<Case> cases = {
      {"src.wav", {}, {}},
      {"mono16k.wav", "sox", {wav, "-r", "16000", "-c", "1", dir.filePath("mono16k.wav")}},
      {"tone.flac", "sox", {wav, "-r", "22050", dir.filePath("tone.flac")}},
      {"tone.mp3", "ffmpeg", {"-loglevel", "error", "-i", wav, "-ar", "48000", dir.filePath("tone.mp3")}},
      {"tone.m4a", "ffmpeg", {"-loglevel", "error", "-i", wav, "-ar", "32000", "-c:a", "aac", dir.filePath("tone.m4a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.program.isEmpty()) ASSERT_EQ(test::runCommand(c.program, c.args), 0);
    const Gemma4AudioClip clip = decodeAudioFile(dir.filePath(c.file));
    EXPECT_NEAR(clip.duration, 3.5, 0.06);
    EXPECT_NEAR(double(clip.samples.size()), 56000, 1200);
    EXPECT_NEAR(toneLevel(clip.samples, 440), 0.5, 0.05) << "one channel at the original level";
    EXPECT_LT(toneLevel(clip.samples, 880), 0.02);
  }
  const Gemma4AudioClip exact = decodeAudioFile(dir.filePath("mono16k.wav"));
  EXPECT_EQ(exact.samples.size(), 56000u);
}

TEST(Gemma4AudioFile, StopsAtTheLimitButReportsTheWholeLength) {
  QTemporaryDir dir;
  const QString minute = dir.filePath("minute.wav");
  ASSERT_EQ(test::runCommand("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", minute, "synth", "60", "sine", "300"}), 0);
  const Gemma4AudioClip clip = decodeAudioFile(minute);
  EXPECT_EQ(clip.samples.size(), size_t(kGemma4AudioDecodeSeconds * 16000));
  EXPECT_NEAR(clip.duration, 60.0, 1e-3);
}

TEST(Gemma4AudioFile, ATextFileNamedWavFails) {
  QTemporaryDir dir;
  const QString fake = dir.filePath("notes.wav");
  ASSERT_TRUE(test::writeFile(fake, "this is not audio at all, only words\n"));
  try {
    decodeAudioFile(fake);
    ADD_FAILURE() << "decoded";
  } catch (const Gemma4AudioFileError& e) {
    EXPECT_TRUE(e.description().startsWith("Gemma4AudioFile: ")) << e.description().toStdString();
    EXPECT_TRUE(e.description().contains("notes.wav")) << e.description().toStdString();
  }
  EXPECT_THROW(decodeAudioFile(dir.filePath("absent.wav")), Gemma4AudioFileError);
}

}  // namespace
}  // namespace parlwise::gemma4
