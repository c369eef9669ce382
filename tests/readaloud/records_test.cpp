// The synthesis records: engine identifiers, the metrics' summary, report and coding, the
// error texts, and the WAV files every engine writes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/AtomicFile.h"
#include "tts/records/TTSRecords.h"
#include "tts/records/TTSWav.h"

using namespace parlwise;

namespace {

// Builds metrics for a 12-character request that yields 48000 samples at 24000 Hz, which is 2 s of
// audio. It then sets the timestamp and timings so the summary and report text come out exactly.
TTSMetrics filledMetrics() {
  TTSRequest request{QStringLiteral("hello world!"), QStringLiteral("en"), {}, {}, {}};
  TTSMetrics m = TTSMetrics::make(TTSEngineID::gemini, QStringLiteral("model=x"), request, 24000, 48000, 0.5);
  m.timestamp = QDateTime(QDate(2026, 3, 1), QTime(9, 15, 30), Qt::UTC);
  m.inferenceSeconds = 0.5;
  m.postProcessingSeconds = 0.01;
  m.totalSeconds = 0.84;
  m.networkSeconds = 0.45;
  m.outputByteCount = 96044;
  return m;
}

// Reads the little-endian 16-bit sample at index, past the 44-byte header. For example, index 2
// reads bytes 48 and 49.
qint16 sampleAt(const QByteArray& wav, int index) { return qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * index); }

}  // namespace

TEST(TTSEngineIDs, RawValuesRoundTripAndModelNamesAreNoIdentifier) {
  // Every engine identifier must survive a round trip through its raw string.
  for (TTSEngineID id : tts_engine_id::allCases()) EXPECT_EQ(tts_engine_id::fromRawValue(tts_engine_id::rawValue(id)), id);
  EXPECT_EQ(tts_engine_id::rawValue(TTSEngineID::qwen3), "qwen3-tts-native");
  EXPECT_EQ(tts_engine_id::backend(TTSEngineID::qwen3), QString::fromUtf8("MLX (自前実装)"));
  // A model name is not an engine identifier, so it maps to no engine.
  EXPECT_FALSE(tts_engine_id::fromRawValue(QStringLiteral("gemini-3.1-flash-tts-preview")));
}

TEST(TTSMetricsRecord, MakeCountsGraphemesBytesAndRatios) {
  // Three characters of three UTF-8 bytes each give 3 characters and 9 bytes. The 12000-sample
  // reference at 24000 Hz lasts 0.5 s, and its presence turns on voice cloning mode.
  TTSRequest japanese{QString::fromUtf8("こんに"), QStringLiteral("ja"), {}, TTSRequest::ReferenceAudio{std::vector<float>(12000), 24000, {}}, {}};
  const TTSMetrics m = TTSMetrics::make(TTSEngineID::qwen3, {}, japanese, 24000, 24000, 2.0);
  EXPECT_EQ(m.inputCharCount, 3);
  EXPECT_EQ(m.inputByteCount, 9);
  EXPECT_TRUE(m.voiceCloningMode);
  EXPECT_DOUBLE_EQ(*m.referenceAudioSeconds, 0.5);
  // 24000 samples at 24000 Hz is 1 s of audio against an elapsed 2.0 s passed to make. That gives
  // an RTFx of 0.5 and 2000 ms / 3 per input character.
  EXPECT_DOUBLE_EQ(*m.rtfx, 0.5);
  EXPECT_DOUBLE_EQ(*m.msPerInputChar, 2000.0 / 3);

  // With no text and no samples, all three ratios are absent. The summary shows RTFx as n/a, while
  // the report leaves out those rows entirely.
  const TTSMetrics empty = TTSMetrics::make(TTSEngineID::gemini, {}, TTSRequest{}, 24000, 0, 0.0);
  EXPECT_FALSE(empty.msPerInputChar);
  EXPECT_FALSE(empty.audioSecondsPerChar);
  EXPECT_FALSE(empty.rtfx);
  EXPECT_TRUE(empty.oneLineSummary().contains(QStringLiteral("RTFx=n/a")));
  EXPECT_FALSE(empty.markdownReport().contains(QStringLiteral("RTFx")));
  EXPECT_FALSE(empty.markdownReport().contains(QStringLiteral("/ char")));
}

TEST(TTSMetricsRecord, SummaryAndReportReadAsWritten) {
  TTSMetrics m = filledMetrics();
  // The notes are given as b then a, but the report lists them sorted by key.
  m.notes = {{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("1")}};
  // out=2.00s is 48000 / 24000. RTFx=4.00x is that 2 s divided by the 0.5 passed to make, not by
  // the total of 0.84.
  EXPECT_EQ(m.oneLineSummary(), QString::fromUtf8("Gemini Flash TTS · in=12 chars · out=2.00s · infer=0.50s · "
                                                  "total=0.84s · RTFx=4.00x · 24000Hz/1ch"));
  // In the report, timings have three decimals. ms / input char is 500 / 12 = 41.67 and audio s /
  // char is 2 / 12 = 0.167.
  EXPECT_EQ(m.markdownReport(), QString::fromUtf8("### Gemini Flash TTS [Cloud API]\n"
                                                  "- timestamp: 2026-03-01T09:15:30Z\n"
                                                  "- model: model=x\n"
                                                  "- language: en\n"
                                                  "- voice cloning: false\n"
                                                  "\n"
                                                  "| metric | value |\n"
                                                  "|---|---|\n"
                                                  "| input chars | 12 |\n"
                                                  "| input bytes (UTF-8) | 12 |\n"
                                                  "| network | 0.450s |\n"
                                                  "| inference | 0.500s |\n"
                                                  "| post-processing | 0.010s |\n"
                                                  "| **total (end-to-end)** | **0.840s** |\n"
                                                  "| audio duration | 2.000s |\n"
                                                  "| sample rate | 24000 Hz |\n"
                                                  "| channels | 1 |\n"
                                                  "| sample count | 48000 |\n"
                                                  "| output bytes | 96044 |\n"
                                                  "| **RTFx** | **4.00x** |\n"
                                                  "| ms / input char | 41.67 |\n"
                                                  "| audio s / char | 0.167 |\n"
                                                  "\n"
                                                  "**notes:**\n"
                                                  "- a: 1\n"
                                                  "- b: 2"));
  // An error message switches the summary to its short failure form and adds an ERROR row to the
  // report.
  m.errorMessage = QStringLiteral("Model is not loaded.");
  EXPECT_EQ(m.oneLineSummary(), QString::fromUtf8("[FAIL] Gemini Flash TTS · 12chars · 0.84s · Model is not loaded."));
  EXPECT_TRUE(m.markdownReport().contains(QStringLiteral("| **ERROR** | Model is not loaded. |")));
}

TEST(TTSMetricsRecord, CodingKeepsEveryFieldAndRequiresTheNotes) {
  TTSMetrics m = filledMetrics();
  m.notes[QStringLiteral("status")] = QStringLiteral("200");
  // Encoding then decoding must reproduce identical JSON, and an optional field that was never
  // set, such as model load time, stays absent.
  const std::optional<TTSMetrics> back = TTSMetrics::fromJson(m.toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), m.toJson());
  EXPECT_FALSE(back->modelLoadSeconds);
  EXPECT_EQ(m.toJson().keys().size(), 22);  // three optional fields absent

  // The notes are required, so decoding fails without them. Dropping the network time and the
  // three ratios still decodes and leaves those fields absent.
  QJsonObject withoutNotes = m.toJson();
  withoutNotes.remove(QStringLiteral("notes"));
  EXPECT_FALSE(TTSMetrics::fromJson(withoutNotes));
  QJsonObject withoutOptionals = m.toJson();
  for (const char* key : {"networkSeconds", "rtfx", "msPerInputChar", "audioSecondsPerChar"}) withoutOptionals.remove(QLatin1String(key));
  const std::optional<TTSMetrics> sparse = TTSMetrics::fromJson(withoutOptionals);
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->rtfx);
}

TEST(TTSErrors, DescriptionsReadAsTheUserSeesThem) {
  struct Case {
    TTSError error;
    const char* text;
  };
  // Each description is the text the user sees. rateLimited names the model and the wait in
  // seconds when given, and otherwise falls back to a general request to wait.
  const Case cases[] = {
      {TTSError::invalidResponse(QStringLiteral("No candidates")), "Invalid response: No candidates"},
      {TTSError::networkError(QStringLiteral("Connection refused")), "Network error: Connection refused"},
      {TTSError::engineUnavailable(QStringLiteral("no model")), "Engine unavailable: no model"},
      {TTSError::synthesisFailed(QStringLiteral("x")), "Synthesis failed: x"},
      {TTSError::fileIO(QStringLiteral("disk full")), "File I/O error: disk full"},
      {TTSError::modelNotLoaded(), "Model is not loaded."},
      {TTSError::emptyAudio(), "Synthesizer returned empty audio."},
      {TTSError::rateLimited(std::nullopt, std::nullopt),
       "Gemini API quota exceeded. Please wait a moment and try again, or switch to a different model / disable High quality mode."},
      {TTSError::rateLimited(7, QStringLiteral("gemini-2.5-flash-preview-tts")),
       "Gemini API quota exceeded (gemini-2.5-flash-preview-tts). Please wait about 7 seconds and try again, or switch "
       "to a different model / disable High quality mode."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.description(), QString::fromUtf8(c.text));
}

TEST(TTSWavFiles, FloatSamplesAreClampedAndScaledAsymmetrically) {
  test::TemporaryHome home;
  const QString path = QDir(home.root()).filePath(QStringLiteral("out.wav"));
  // Seven samples at two bytes each make 14 data bytes after the 44-byte header, and the returned
  // size counts both.
  EXPECT_EQ(writeWAV({1.0f, -1.0f, 0.5f, -0.5f, 2.0f, NAN, -3.0f}, 24000, path), 44 + 14);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray wav = file.readAll();
  // Positive values scale by 32767 and negative ones by 32768, so 0.5 gives 16383 and -0.5 gives
  // -16384. Values past ±1 are clamped, and NaN is written as 32767.
  const qint16 expected[] = {32767, -32768, 16383, -16384, 32767, 32767, -32768};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sampleAt(wav, i), expected[i]) << i;
  // The RIFF size at offset 4 is 36 plus the data size, and the data size at offset 40 is 14.
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), 36u + 14u);
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), 14u);
}

TEST(TTSWavFiles, HeaderOfAnEmptyFileAndItsLimits) {
  // An empty single-channel file at 24000 Hz is just the 44-byte header.
  const QByteArray wav = makeWAVData({}, 24000, 1);
  ASSERT_EQ(wav.size(), 44);
  EXPECT_EQ(wav.left(4), "RIFF");
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), 36u);
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 24), 24000u);
  // The byte rate is 24000 × 1 channel × 2 bytes = 48000, and the block align at offset 32 is 2.
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 28), 48000u);
  EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 32), 2u);
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), 0u);
  // A zero sample rate throws, and so do 70000 channels, which is more than a 16-bit field holds.
  EXPECT_THROW(makeWAVData({}, 0, 1), std::invalid_argument);
  EXPECT_THROW(makeWAVData({}, 24000, 70000), std::invalid_argument);
}

TEST(TTSWavFiles, PCM16BytesBecomeFloats) {
  // Bytes 00 80 form -32768, which divided by 32768 is -1.0. The odd trailing byte is dropped.
  EXPECT_EQ(floatSamplesFromPCM16(QByteArray("\x00\x80\x01", 3)), std::vector<float>{-1.0f});
  // Bytes FF 7F form 32767, giving 32767 / 32768, just under 1.
  EXPECT_EQ(floatSamplesFromPCM16(QByteArray("\xff\x7f", 2)), std::vector<float>{32767.0f / 32768.0f});
  // A single byte makes no whole sample, so the result is empty.
  EXPECT_TRUE(floatSamplesFromPCM16(QByteArray("\x01", 1)).empty());
}

TEST(TTSWavFiles, OutputFilesGoToTheTTSCacheFolderAndFailedWritesThrow) {
  // Output paths go to a TTS folder under the temporary cache home, which gets created. Names
  // start with tts- and the engine name and end in .wav. Writing into a folder that does not exist
  // throws FileWriteError.
  test::TemporaryHome home;
  const QString path = makeTTSOutputURL(QStringLiteral("qwen3-tts"));
  const QFileInfo info(path);
  EXPECT_EQ(info.absolutePath(), QDir(home.cacheHome()).filePath(QStringLiteral("TTS")));
  EXPECT_TRUE(QFileInfo(info.absolutePath()).isDir());
  EXPECT_TRUE(info.fileName().startsWith(QStringLiteral("tts-qwen3-tts-")));
  EXPECT_TRUE(info.fileName().endsWith(QStringLiteral(".wav")));
  EXPECT_THROW(writeWAV({0.1f}, 24000, QDir(home.root()).filePath(QStringLiteral("missing/dir/x.wav"))), FileWriteError);
}
