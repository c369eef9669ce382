// The text chunker's cuts and the read-aloud debug report's lines.
#include <gtest/gtest.h>

#include "tts/records/TextChunker.h"
#include "readaloud/service/ReadAloudDebugReport.h"

using namespace parlwise;

namespace {

// One row of the chunker table: text cut with the target and max lengths into the expected pieces,
// in order; an empty list means no pieces at all.
struct ChunkCase {
  const char* name;
  QString text;
  int target;
  int max;
  QStringList expected;
};

// Concatenates unit `times` times, so repeated(ja, 3) is three characters; zero gives an empty
// string.
QString repeated(const QString& unit, int times) {
  QString s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

}  // namespace

TEST(TextChunker, CutsAsTheTableSays) {
  const QString ja = QString::fromUtf8("あ");
  const QString jaStop = QString::fromUtf8("。");
  const QString jaComma = QString::fromUtf8("、");
  // Traces: "abcdefghijk" with max 10 cuts hard after ten letters. "Hi. Go now." cuts after "Hi.",
  // and the space opens the next piece. In "Hello world. Bye." with target 5 and max 8, the
  // sentence end lies past 8, so the cut is hard at 8; the next end, "rld.", is 4 long, under the
  // target, so it does not cut either. 159 Japanese characters and a stop reach the target of 160
  // exactly.
  const std::vector<ChunkCase> cases{
      {"empty", QString(), 3, 10, {}},
      {"blank", QStringLiteral(" \n \t "), 3, 10, {}},
      {"trimmed, at most max", QStringLiteral("  Hello.  "), 3, 10, {QStringLiteral("Hello.")}},
      {"exactly max", QStringLiteral("abcdefghij"), 3, 10, {QStringLiteral("abcdefghij")}},
      {"one over max: hard cut", QStringLiteral("abcdefghijk"), 3, 10,
       {QStringLiteral("abcdefghij"), QStringLiteral("k")}},
      {"sentence ends", QStringLiteral("Hi. Go now."), 3, 10, {QStringLiteral("Hi."), QStringLiteral(" Go now.")}},
      {"clause then hard", QStringLiteral("ab, cdefghij"), 5, 8,
       {QStringLiteral("ab,"), QStringLiteral(" cdefghi"), QStringLiteral("j")}},
      {"short sentence does not cut", QStringLiteral("Hello world. Bye."), 5, 8,
       {QStringLiteral("Hello wo"), QStringLiteral("rld. Bye"), QStringLiteral(".")}},
      {"line feed ends a sentence", QStringLiteral("abc\ndefg"), 3, 5, {QStringLiteral("abc\n"), QStringLiteral("defg")}},
      // CR LF is one character that is no delimiter.
      {"CR LF is no sentence end", QStringLiteral("abc\r\ndefg"), 3, 5,
       {QStringLiteral("abc\r\nd"), QStringLiteral("efg")}},
      // A letter with a combining mark is one character: lengths count it once.
      {"combining marks count once", QStringLiteral("e\u0301e\u0301e\u0301. x"), 3, 4,
       {QStringLiteral("e\u0301e\u0301e\u0301."), QStringLiteral(" x")}},
      {"japanese sentence after target", repeated(ja, 159) + jaStop + repeated(ja, 100), 160, 240,
       {repeated(ja, 159) + jaStop, repeated(ja, 100)}},
      {"japanese clause at max", repeated(ja, 100) + jaComma + repeated(ja, 200), 160, 240,
       {repeated(ja, 100) + jaComma, repeated(ja, 200)}},
  };
  for (const ChunkCase& c : cases) {
    const QStringList pieces = chunkTextForSynthesis(c.text, c.target, c.max);
    // Printing the pieces joined by "|" shows where the cuts fell.
    EXPECT_EQ(pieces, c.expected) << c.name << ": " << pieces.join(QStringLiteral("|")).toStdString();
    // Whenever pieces exist, together they give back the trimmed input, so chunking drops only
    // outer whitespace. The empty and blank rows expect nothing and skip this check.
    if (!c.expected.isEmpty()) EXPECT_EQ(pieces.join(QString()), c.text.trimmed()) << c.name;
  }
}

TEST(TextChunker, NoPieceIsLongerThanTheMaximumAndAllJoinBack) {
  QString text;
  // Forty sentences with a comma and a semicolon each, 1910 characters in all, so sentence and
  // clause cuts both occur many times.
  for (int i = 0; i < 40; ++i) text += QStringLiteral("Sentence number %1 goes on, and on; then stops. ").arg(i);
  const QStringList pieces = chunkTextForSynthesis(text, 160, 240);
  ASSERT_GT(pieces.size(), 1);
  // QString::size counts UTF-16 units; the text is ASCII, so units equal characters here.
  for (const QString& p : pieces) EXPECT_LE(p.size(), 240);
  EXPECT_EQ(pieces.join(QString()), text.trimmed());
}

namespace {

// The fixed timestamp makes markdownReport's text the same on every run, which the golden
// comparison needs.
TTSMetrics sampleMetrics() {
  TTSRequest request{QStringLiteral("hello"), QStringLiteral("en"), {}, {}, {}};
  TTSMetrics m = TTSMetrics::make(TTSEngineID::gemini, QStringLiteral("model=x"), request, 24000, 24000, 0.5);
  m.timestamp = QDateTime(QDate(2026, 12, 14), QTime(12, 35, 0), Qt::UTC);
  return m;
}

}  // namespace

TEST(ReadAloudDebugReport, BatchSingleWithDefaultSettingsIsTheGoldenText) {
  const TTSMetrics metrics = sampleMetrics();
  // std::map keeps its keys sorted, and the report lists extras in that order.
  const std::map<QString, QString> extras{{"chunks", "1"}};
  ReadAloudSettings settings;
  settings.batchModel = QStringLiteral("gemini-2.5-flash-preview-tts");
  settings.liveModel = QStringLiteral("gemini-3.1-flash-live-preview");
  settings.voice = QStringLiteral("Kore");
  settings.voiceGender = QStringLiteral("female");
  // 1.23456 s of route time prints as "1.235s", the 700 ms of the generation time are dropped
  // rather than rounded, and a rate of 1.0f prints as "1.0x".
  const QString report = makeReadAloudDebugReport({metrics, QStringLiteral("batch-single"), extras, 1.23456,
                                                   QDateTime(QDate(2026, 12, 14), QTime(12, 35, 50, 700), Qt::UTC),
                                                   settings, 1.0f});
  // The settings lines come first, then the route extras and a blank line, with the metrics' own
  // markdown appended unchanged. The two false flags come from default ReadAloudSettings.
  const QString expected = QStringLiteral(
                               "## TTS Debug Report\n"
                               "- generatedAt: 2026-12-14T12:35:50Z\n"
                               "- route: **batch-single**\n"
                               "- routeElapsed: 1.235s\n"
                               "- highQualityMode: false\n"
                               "- useLiveAPI: false\n"
                               "- batchModel: gemini-2.5-flash-preview-tts\n"
                               "- liveModel: gemini-3.1-flash-live-preview\n"
                               "- voice: Kore (gender=female)\n"
                               "- playbackRate: 1.0x\n"
                               "\n"
                               "### Route extras\n"
                               "- chunks: 1\n"
                               "\n") +
                           metrics.markdownReport();
  EXPECT_EQ(report, expected);
}

TEST(ReadAloudDebugReport, ExtrasAreSortedByKeyAndRatesAreShortest) {
  const TTSMetrics metrics = sampleMetrics();
  // Given out of order: sorting puts chunks first and, since "l" precedes "r", playbackRate...
  // before prebufferSec.
  const std::map<QString, QString> live{{"totalChunkBytes", "9600"},
                                        {"prebufferSec", "0.35"},
                                        {"chunks", "3"},
                                        {"playbackRateExceedsRealtimeDelivery", "false"},
                                        {"firstAudioElapsedSec", "0.120"}};
  ReadAloudSettings settings;
  // The elapsed time and generation time are not checked here, only the extras and the rate.
  const QString report = makeReadAloudDebugReport(
      {metrics, QStringLiteral("live-api"), live, 0, QDateTime::currentDateTimeUtc(), settings, 1.25f});
  EXPECT_TRUE(report.contains(QStringLiteral("### Route extras\n- chunks: 3\n- firstAudioElapsedSec: 0.120\n"
                                             "- playbackRateExceedsRealtimeDelivery: false\n- prebufferSec: 0.35\n"
                                             "- totalChunkBytes: 9600\n\n")))
      << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("- playbackRate: 1.25x\n")));
  // Nothing is appended after the metrics part, so the report ends without a newline.
  EXPECT_FALSE(report.endsWith(u'\n'));

  // At least one decimal is kept, as in 1.0 and 2.0, otherwise the fewest digits that read back as
  // the same float, so 1.1f prints as "1.1".
  const std::vector<std::pair<float, const char*>> rates{{1.0f, "1.0"}, {1.25f, "1.25"}, {1.1f, "1.1"},
                                                         {0.5f, "0.5"}, {2.0f, "2.0"},   {0.75f, "0.75"}};
  for (const auto& [rate, text] : rates) EXPECT_EQ(shortestFloatText(rate), QString::fromLatin1(text)) << text;
}
