// The still-image video exporter against real files: sine WAVs exported to MP4 and probed
// with libavformat, the picture's pixels, the caption rule and the ways an export fails.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ExportFixtures.h"
#include "TestSupport.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "readaloud/export/TTSVideoExporter.h"

namespace parlwise {
namespace {

using namespace TTSVideoExporter;

QStringList leftovers(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral("tts-still-*")}, QDir::Files | QDir::Hidden);
}

struct DurationCase {
  double wavSeconds;
  double videoSeconds;  // the picture lasts at least 1 s and as long as the speech
};

class VideoExportDurations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(VideoExportDurations, OneH264PictureStreamAndOneAudioStreamOfTheRightLengths) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), GetParam().wavSeconds);
  const QString mp4 = dir.filePath("out.mp4");
  ASSERT_TRUE(test::writeFile(mp4, "an earlier file that the export replaces"));

  test::await(exportVideo({QStringLiteral("Hello from the export test"), wav, mp4}));

  const test::ProbedFile file = test::probe(mp4);
  ASSERT_TRUE(file.opened);
  ASSERT_EQ(file.streams.size(), 2u);
  ASSERT_EQ(file.count(AVMEDIA_TYPE_VIDEO), 1);
  ASSERT_EQ(file.count(AVMEDIA_TYPE_AUDIO), 1);
  const auto* video = file.first(AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->width, 1920);
  EXPECT_EQ(video->height, 1080);
  EXPECT_NEAR(video->seconds, GetParam().videoSeconds, 1.0 / 30 + 1e-6);
  const auto* audio = file.first(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(audio->sampleRate, 24000);
  EXPECT_NEAR(audio->seconds, GetParam().wavSeconds, 0.05);  // AAC frames are 43 ms at 24 kHz
  EXPECT_NEAR(file.seconds, GetParam().videoSeconds, 0.05);
  EXPECT_TRUE(leftovers(dir.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Speech, VideoExportDurations,
                         ::testing::Values(DurationCase{0.5, 1.0}, DurationCase{3.0, 3.0}));

TEST(VideoExport, EmptyTextStillGivesAVideo) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.3);
  const QString mp4 = dir.filePath("blank.mp4");
  test::await(exportVideo({QStringLiteral("  \n "), wav, mp4}));
  EXPECT_EQ(test::probe(mp4).count(AVMEDIA_TYPE_VIDEO), 1);
}

TEST(VideoExport, AudioDurationOfTheWAV) {
  QTemporaryDir dir;
  EXPECT_NEAR(audioDuration(test::writeSineWAV(dir.filePath("a.wav"), 1.25)), 1.25, 1e-3);
  EXPECT_THROW(audioDuration(dir.filePath("missing.wav")), TTSMediaFileError);
}

// Each failure ends the export with its error, leaves no temporary file and keeps an earlier
// file at the destination as it was.
TEST(VideoExport, FailuresEndTheExportAndKeepTheEarlierFile) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 0.5);
  const QString picture = dir.filePath("picture.png");
  ASSERT_TRUE(renderThumbnail(QStringLiteral("x")).save(picture));
  const QString notAFolder = dir.filePath("plain-file");
  ASSERT_TRUE(test::writeFile(notAFolder));
  const QString mp4 = dir.filePath("earlier.mp4");
  ASSERT_TRUE(test::writeFile(mp4, "earlier"));

  struct Case {
    const char* name;
    QString wav;
    QString output;
    QString expectedStart;
  };
  const std::vector<Case> cases = {
      {"no audio track", picture, mp4, QStringLiteral("Audio track missing in source WAV")},
      {"missing WAV", dir.filePath("none.wav"), mp4, QStringLiteral("The file “none.wav” couldn't be opened")},
      {"unwritable destination", wav, notAFolder + "/out.mp4", QStringLiteral("Composition failed: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString description;
    try {
      test::await(exportVideo({QStringLiteral("text"), c.wav, c.output}));
    } catch (const TTSVideoExportError& e) {
      description = e.description();
    } catch (const TTSMediaFileError& e) {
      description = e.description();
    }
    EXPECT_TRUE(description.startsWith(c.expectedStart)) << description.toStdString();
    QFile earlier(mp4);
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("earlier"));
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
  }
}

// A destination folder that fills up while the MP4 is written: the writer's failure ends the
// export at once instead of leaving it waiting.
TEST(VideoExport, AWriterThatFailsMidwayEndsTheExport) {
  test::SmallTmpfs volume(64 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 3.0);
  const QString mp4 = volume.path() + "/clip.mp4";
  ASSERT_TRUE(test::writeFile(mp4, "earlier"));
  try {
    test::await(exportVideo({QStringLiteral("A picture too large for the volume"), wav, mp4}));
    FAIL() << "the export reported success on a full volume";
  } catch (const TTSVideoExportError& e) {
    EXPECT_TRUE(e.code() == TTSVideoExportErrorCode::exportFailed ||
                e.code() == TTSVideoExportErrorCode::compositionFailed)
        << e.description().toStdString();
  }
  QFile earlier(mp4);
  ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
  EXPECT_EQ(earlier.readAll(), QByteArray("earlier"));
  EXPECT_TRUE(leftovers(volume.path()).isEmpty());
}

TEST(VideoExport, GivesUpAtTheDeadlineInsteadOfWaitingOnTheWriter) {
  QTemporaryDir dir;
  const QString wav = test::writeSineWAV(dir.filePath("speech.wav"), 2.0);
  const QString mp4 = dir.filePath("late.mp4");
  ManualClock clock;
  Options options;
  options.clock = &clock;
  options.timeout = std::chrono::seconds(30);

  auto exporting = exportVideo({QStringLiteral("text"), wav, mp4}, options);
  clock.advance(std::chrono::seconds(30));
  try {
    test::await(std::move(exporting));
    FAIL() << "the export ended normally after its deadline";
  } catch (const TTSVideoExportError& e) {
    EXPECT_EQ(e.code(), TTSVideoExportErrorCode::exportFailed);
    EXPECT_EQ(e.description(), QStringLiteral("Export failed: the export took longer than 30 s"));
  }
  EXPECT_FALSE(QFile::exists(mp4));
  EXPECT_TRUE(leftovers(dir.path()).isEmpty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(VideoExportCaption, KeepsAHundredFortyGraphemesThenAnEllipsis) {
  const QString accented = QStringLiteral("e\u0301");   // two code points, one grapheme
  const QString flag = QStringLiteral("\U0001F1EF\U0001F1F5");  // four UTF-16 units, one grapheme
  struct Case {
    QString text;
    QString caption;
  };
  const std::vector<Case> cases = {
      {QString(140, QChar('a')), QString(140, QChar('a'))},
      {QString(141, QChar('a')), QString(140, QChar('a')) + QChar(0x2026)},
      {"  \n" + QString(140, QChar('b')) + "\n  ", QString(140, QChar('b'))},
      {accented.repeated(140), accented.repeated(140)},
      {accented.repeated(141), accented.repeated(140) + QChar(0x2026)},
      {flag.repeated(141), flag.repeated(140) + QChar(0x2026)},
      {QStringLiteral("日本語").repeated(47), QStringLiteral("日本語").repeated(46) + QStringLiteral("日本") + QChar(0x2026)},
      {QStringLiteral(" \t\n"), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(caption(c.text), c.caption) << c.text.toStdString();
}

// Expected colours of the picture computed apart from the drawing code: the gradient runs from
// the lower-right corner (first colour) to the upper-left (last), the circles sit where the
// picture's bottom-left origin puts them.
struct Rgb {
  double r, g, b;
};
Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb gradientAt(double x, double yDown) {
  const Rgb stops[3] = {{0.12, 0.10, 0.28}, {0.28, 0.16, 0.48}, {0.55, 0.20, 0.55}};
  const double yUp = 1080 - yDown;
  // Projection onto the 135° direction, 0 at the lower-right corner, 1 at the upper-left.
  const double t = ((1920 - x) + yUp) / (1920.0 + 1080.0);
  return t < 0.5 ? mix(stops[0], stops[1], t / 0.5) : mix(stops[1], stops[2], (t - 0.5) / 0.5);
}
Rgb over(Rgb below, Rgb colour, double alpha) { return mix(below, colour, alpha); }

void expectPixel(const QImage& image, int x, int yDown, Rgb expected, const char* where) {
  const QColor actual = image.pixelColor(x, yDown);
  SCOPED_TRACE(where);
  EXPECT_NEAR(actual.redF(), expected.r, 0.015);
  EXPECT_NEAR(actual.greenF(), expected.g, 0.015);
  EXPECT_NEAR(actual.blueF(), expected.b, 0.015);
}

int brightPixels(const QImage& image, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) count += qGray(image.pixel(x, y)) > 200;
  return count;
}

TEST(VideoExportThumbnail, GradientCirclesIconNameAndCaptionWhereThePictureSaysTheyAre) {
  const QImage image = renderThumbnail(QStringLiteral("The quick brown fox"));
  image.save(test::artifactPath(QStringLiteral("readaloud/thumbnail.png")));
  ASSERT_EQ(image.size(), QSize(1920, 1080));
  // Plain gradient: the upper-right and lower-left corners, touched by neither circle.
  expectPixel(image, 1915, 4, gradientAt(1915, 4), "upper right");
  expectPixel(image, 4, 1075, gradientAt(4, 1075), "lower left");
  expectPixel(image, 960, 20, gradientAt(960, 20), "top middle");
  // The blue circle's centre is (200, 1080) in the picture, the top edge here; the pink one's (1670, 150).
  expectPixel(image, 200, 40, over(gradientAt(200, 40), {0.40, 0.55, 1.00}, 0.18), "blue circle");
  expectPixel(image, 1670, 930, over(gradientAt(1670, 930), {1.00, 0.35, 0.75}, 0.22), "pink circle");
  // The icon fills x 120…240 of the band 80…200 from the top; the white name starts at x 268.
  const QImage icon = QImage(QString::fromLatin1(kIconResource));
  ASSERT_FALSE(icon.isNull()) << "the test links the application's icon resource";
  EXPECT_NE(image.pixelColor(180, 140), QColor::fromRgbF(gradientAt(180, 140).r, gradientAt(180, 140).g,
                                                         gradientAt(180, 140).b));
  EXPECT_GT(brightPixels(image, QRect(268, 80, 400, 120)), 500);
  EXPECT_EQ(brightPixels(image, QRect(0, 0, 260, 1080).adjusted(0, 220, 0, 0)), 0);
  // The caption starts at the top of its box (300 from the top) and stays inside it.
  EXPECT_GT(brightPixels(image, QRect(160, 300, 1600, 80)), 300);
  EXPECT_EQ(brightPixels(image, QRect(0, 781, 1920, 299)), 0);
}

TEST(VideoExportThumbnail, BlankTextLeavesTheCaptionBoxEmptyAndJapaneseIsDrawn) {
  const QRect box(160, 300, 1600, 460);
  EXPECT_EQ(brightPixels(renderThumbnail(QStringLiteral(" \n ")), box), 0);
  EXPECT_GT(brightPixels(renderThumbnail(QStringLiteral("こんにちは、世界。読み上げのテストです。")), box), 1000);
  // A full-length caption wraps onto several lines and still ends inside the box.
  const QImage full = renderThumbnail(QStringLiteral("読み上げ").repeated(40));
  full.save(test::artifactPath(QStringLiteral("readaloud/thumbnail-japanese-full.png")));
  EXPECT_GT(brightPixels(full, QRect(160, 460, 1600, 80)), 300);
  EXPECT_EQ(brightPixels(full, QRect(0, 761, 1920, 319)), 0);
}

}  // namespace
}  // namespace parlwise
