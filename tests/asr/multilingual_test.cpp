// The recognition self-test: the pass rules, sample generation through the cloud synthesis
// engine against a loopback service, and a run through the speech service with real WAV
// files and the real language recogniser.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <cmath>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "ScriptedSpeechEngine.h"
#include "TestSupport.h"
#include "asr/ASRBenchmarkService.h"
#include "diagnostics/ASRMultilingualTestService.h"
#include "foundation/KeychainService.h"
#include "foundation/async/Clock.h"
#include "tts/records/TTSRecords.h"
#include "tts/records/TTSWav.h"
#include "tts/GeminiTTSEngine.h"

using namespace parlwise;
using S = ScriptKind;

namespace {

// Builds rate*seconds samples of a 440 Hz sine at amplitude 8000, each copied as two bytes in host
// order. For example, 24000 Hz for 0.5 s gives 12000 samples, or 24000 bytes.
QByteArray sinePCM16(int rate, double seconds) {
  QByteArray pcm;
  for (int i = 0; i < int(rate * seconds); ++i) {
    const qint16 v = qint16(8000 * std::sin(2 * M_PI * 440 * i / rate));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  return pcm;
}

// Wraps raw PCM into a WAV container with makeWAVData; returns true only if the file opened and
// the write reported more than zero bytes.
bool writeWav(const QString& path, const QByteArray& pcm, int rate, int channels) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(makeWAVData(pcm, rate, channels)) > 0;
}

// Answers each language with its own reference sentence, as a perfect recogniser would.
class EchoingEngine : public test::ScriptedSpeechEngine {
 public:
  // Records how many samples each language arrived with, so tests can check resampling, then
  // answers with that language's reference sentence. English is the deliberate exception, so
  // exactly one present row fails.
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString language) override {
    sampleCounts[language] = samples.size();
    QString text;
    for (const TestLanguage& l : multilingualTestLanguages())
      if (l.code == language) text = l.sentence;
    if (language == "en") text = "12345 !!";  // digits and punctuation pass neither check
    co_return text;
  }
  // Keyed by language code; a later call for the same code overwrites the count.
  std::map<QString, size_t> sampleCounts;
};

}  // namespace

TEST(ASRTestRules, LanguageAndScriptMatching) {
  const struct {
    std::optional<QString> detected;
    QString expected;
    bool match;
  } languages[] = {{std::nullopt, "en", false}, {"en", "en", true},       {"zh", "zh-Hans", true},
                   {"zh-Hant", "zh-Hans", true}, {"id", "ms", false},     {"nb", "no", false}};
  // Suffixes on the same base language match (zh-Hant against zh-Hans), while close but distinct
  // codes such as id/ms and nb/no do not. No detection never matches.
  for (const auto& c : languages)
    EXPECT_EQ(languageCodesMatch(c.detected, c.expected), c.match) << c.detected.value_or("none").toStdString();
  const struct {
    QString text;
    QList<S> scripts;
    bool match;
  } scripts[] = {{"Selamat pagi", {S::latin}, true},         {"12345 !!", {S::latin}, false},
                 {"", {S::latin}, false},                    {QString::fromUtf8("会議"), {S::hiragana, S::han}, true},
                 {QString::fromUtf8("Привет"), {S::latin}, false}, {QString::fromUtf8("ㅎ한"), {S::hangul}, true}};
  // One listed script is enough (Han text checked against Hiragana and Han), while digits,
  // punctuation, empty text or another script do not match.
  for (const auto& c : scripts) EXPECT_EQ(scriptMatchesLanguage(c.text, c.scripts), c.match) << c.text.toStdString();
  // The counts in the status messages below, such as 2 + 44 and 3 + 43, add up to these 46
  // languages.
  EXPECT_EQ(multilingualTestLanguages().size(), 46);
  EXPECT_EQ(detectDominantLanguage(QString::fromUtf8("Also heute wollte ich kurz über das gestrige Meeting sprechen")),
            "de");
  // Empty text yields no detected language.
  EXPECT_FALSE(detectDominantLanguage(""));
}

TEST(ASRTestSamples, ConvertsOtherRatesAndChannelsTo16kMono) {
  test::TemporaryHome home;
  const QString stereo = home.root() + "/stereo.wav";
  QByteArray interleaved;
  const QByteArray mono = sinePCM16(24000, 0.5);
  // Each 2-byte sample is written twice, left and right, making a stereo file of the same tone.
  for (int i = 0; i < mono.size(); i += 2) interleaved.append(mono.mid(i, 2)).append(mono.mid(i, 2));
  ASSERT_TRUE(writeWav(stereo, interleaved, 24000, 2));
  const std::vector<float> samples = loadSamples(stereo);
  // 0.5 s at 24 kHz is 12000 frames; converted to 16 kHz mono that is 8000 samples, with 64
  // samples of slack.
  EXPECT_NEAR(double(samples.size()), 8000.0, 64.0);
  const QString empty = home.root() + "/empty.wav";
  // A WAV without PCM still writes, because the header alone is more than zero bytes.
  ASSERT_TRUE(writeWav(empty, {}, 16000, 1));
  try {
    loadSamples(empty);
    FAIL() << "an empty file has no samples";
  } catch (const ASRMultilingualTestError& e) {
    EXPECT_EQ(e.description(), "Audio read failed: empty buffer");
  }
  // A missing file raises the same error type.
  EXPECT_THROW(loadSamples(home.root() + "/missing.wav"), ASRMultilingualTestError);
}

// Routes the synthesis endpoint to the loopback server, which answers each request with the 0.25 s
// tone as base64 inline audio. The whole fixture is skipped where the rigs' keyring is
// unavailable, because the API key is stored there.
struct Generation : ::testing::Test {
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the session keyring of the rigs";
    // The engine's endpoint is redirected through an environment variable, which TearDown removes
    // together with the stored key.
    qputenv("PARLWISE_GEMINI_ENDPOINT", server.baseUrl().toUtf8());
    // The handler reads the fixture's pcm member each time a request arrives.
    server.route("POST", "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent", [this](const test::HttpRequest&) {
      const QJsonObject part{{"inlineData", QJsonObject{{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                        {"data", QString::fromLatin1(pcm.toBase64())}}}};
      const QJsonObject body{
          {"candidates", QJsonArray{QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{part}}}}}}}};
      return test::HttpResponse::json(QJsonDocument(body).toJson());
    });
  }
  void TearDown() override {
    KeychainService::shared().deleteItem(GeminiTTSEngine::kAPIKeyAccount);
    qunsetenv("PARLWISE_GEMINI_ENDPOINT");
  }
  // Runs generation, turning the clock a second at a time while it waits.
  void generate(ASRMultilingualTestService& service, bool overwrite, CancellationToken cancel = {}) {
    // run captures done and service by reference, and waitUntil keeps this frame alive until done
    // is set.
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
      auto generating = service.generateSamples(overwrite, cancel);
      co_await std::move(generating);
      done = true;
    };
    auto task = run();
    // Waits on the generation itself, not on a number of loop turns, which a loaded machine can use up.
    const bool finished = test::waitUntil([&] {
      // While the service reports a wait, each poll turns the manual clock one second, so pauses
      // end without real time passing. Polls that see a message starting with "Waiting 1s" are
      // counted, and the tests expect one count per pause between requests.
      if (service.statusMessage().startsWith("Waiting")) {
        waits += service.statusMessage().startsWith("Waiting 1s") ? 1 : 0;
        clock.advance(std::chrono::seconds(1));
      }
      return done;
    });
    ASSERT_TRUE(finished);
  }

  test::TemporaryHome home;
  test::LoopbackHttpServer server;
  // Handed to the service, so its pauses advance only when generate() turns this clock.
  ManualClock clock;
  // 0.25 s at 24 kHz is 6000 frames of tone, served as synthesis output and also written as the
  // pre-existing samples.
  QByteArray pcm = sinePCM16(24000, 0.25);
  int waits = 0;
};

TEST_F(Generation, MakesOnlyTheMissingSamplesWithAPauseBetweenRequests) {
  ASRMultilingualTestService service(ASRMultilingualTestService::cloudSynthesizer(), clock);
  // With no key saved, generation ends before any request and leaves the service idle.
  generate(service, false);
  EXPECT_EQ(service.statusMessage(),
            "TTS preparation failed: API key is not set. Please enter your Gemini API key in the Read Aloud settings.");
  EXPECT_EQ(server.requests().size(), 0);
  EXPECT_EQ(service.phase(), ASRMultilingualTestService::Phase::idle);

  KeychainService::shared().save("test key", GeminiTTSEngine::kAPIKeyAccount);
  // All samples but de and ja exist, so exactly those two are requested.
  for (const TestLanguage& l : multilingualTestLanguages())
    if (l.code != "de" && l.code != "ja") ASSERT_TRUE(writeWav(ASRMultilingualTestService::samplePath(l.code), pcm, 24000, 1));
  generate(service, false);
  EXPECT_EQ(service.statusMessage(), "Generated: 2, Skipped (existing): 44, Failed: 0");
  EXPECT_EQ(service.existingSampleCount(), 46);
  EXPECT_EQ(waits, 1) << "one pause, before the second request only";
  ASSERT_EQ(server.requests().size(), 2);
  const test::HttpRequest first = server.requests().front();
  // The key travels in a header, never in the query string.
  EXPECT_EQ(first.header("x-goog-api-key"), "test key");
  EXPECT_TRUE(first.query.isEmpty());
  const QJsonObject body = QJsonDocument::fromJson(first.body).object();
  // The first request carries the German reference sentence.
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"].toString(),
            QString::fromUtf8("Also heute wollte ich kurz über das gestrige Meeting sprechen"));
  EXPECT_EQ(body["generationConfig"]["responseModalities"][0].toString(), "AUDIO");
  EXPECT_EQ(body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"].toString(),
            "Kore");
  // The stored 6000 frames at 24 kHz read back as 4000 samples at 16 kHz.
  EXPECT_EQ(loadSamples(ASRMultilingualTestService::samplePath("de")).size(), 4000u);

  // Everything present: nothing is requested.
  server.clearRequests();
  generate(service, false);
  EXPECT_EQ(service.statusMessage(), "Generated: 0, Skipped (existing): 46, Failed: 0");
  EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(Generation, ReportsFailuresAndStopsWhenCancelled) {
  KeychainService::shared().save("k", GeminiTTSEngine::kAPIKeyAccount);
  // Every synthesis request is answered 429 with a retry hint in the text.
  server.route("POST", "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent",
               test::HttpResponse::withBody(429, "Quota. Please retry in 37.2s", "text/plain"));
  for (const TestLanguage& l : multilingualTestLanguages())
    if (l.code != "ar" && l.code != "bg" && l.code != "bn")
      ASSERT_TRUE(writeWav(ASRMultilingualTestService::samplePath(l.code), pcm, 24000, 1));
  ASRMultilingualTestService service(ASRMultilingualTestService::cloudSynthesizer(), clock);
  generate(service, false);
  // Three missing languages give three failures, and the two counted pauses are one before each
  // request after the first.
  EXPECT_EQ(service.statusMessage(), "Generated: 0, Skipped (existing): 43, Failed: 3");
  EXPECT_EQ(waits, 2);

  // With the token cancelled before the call and overwrite on, no request is sent and the progress
  // total stays zero.
  CancellationToken cancel;
  cancel.cancel();
  server.clearRequests();
  generate(service, true, cancel);
  EXPECT_EQ(server.requests().size(), 0) << "stopped before the first request";
  EXPECT_EQ(service.phase(), ASRMultilingualTestService::Phase::idle);
  EXPECT_EQ(service.progressTotal(), 0);
}

TEST(ASRTestRun, TranscribesEverySampleThroughTheActiveEngine) {
  test::TemporaryHome home;
  auto engine = std::make_shared<EchoingEngine>();
  // The service holds the engine but none is active, so the first run only sets a message and
  // produces no rows.
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{{ASREngine::qwen, engine}}};
  ASRMultilingualTestService service;
  test::await(service.runTests(asr));
  EXPECT_EQ(service.statusMessage(), "No ASR engine loaded. Load a model first.");
  EXPECT_TRUE(service.results().isEmpty());

  const QByteArray pcm = sinePCM16(24000, 0.5);
  // Every sample but sw is written, so sw's row reports a missing WAV; 44 of 46 pass because sw
  // and en fail.
  for (const TestLanguage& l : multilingualTestLanguages())
    if (l.code != "sw") ASSERT_TRUE(writeWav(ASRMultilingualTestService::samplePath(l.code), pcm, 24000, 1));
  asr.setActiveEngine(ASREngine::qwen);
  test::await(service.runTests(asr));
  ASSERT_EQ(service.results().size(), 46);
  EXPECT_EQ(service.statusMessage(), "Passed: 44 / 46");
  for (const auto& row : service.results()) {
    if (row.langCode == "sw") {
      EXPECT_EQ(row.error, "WAV not generated");
      EXPECT_FALSE(row.wavExists);
    } else if (row.langCode == "en") {
      EXPECT_FALSE(row.languageMatch || row.scriptMatch);
    } else {
      EXPECT_TRUE(row.scriptMatch) << row.langCode.toStdString();
    }
    if (row.langCode == "de") {
      EXPECT_EQ(row.detectedLang, "de");
      EXPECT_TRUE(row.languageMatch);
      EXPECT_EQ(row.langName, "German");
    }
  }
  // The 0.5 s tone at 24 kHz (12000 frames) reaches the engine as about 8000 samples.
  EXPECT_NEAR(double(engine->sampleCounts["de"]), 8000.0, 64.0) << "converted to 16 kHz";
  EXPECT_EQ(service.phase(), ASRMultilingualTestService::Phase::idle);
}

namespace {

// What the cloud voice would send: espeak-ng speaking the request's sentence in its language,
// as 16-bit mono PCM at 24 kHz.
QByteArray spokenPCM24k(const QString& text, const QString& code, const QString& folder) {
  // Has espeak-ng speak the text in the given language, then sox converts it to headerless signed
  // 16-bit mono at 24 kHz; if either tool fails, an empty array is returned.
  const QString wav = folder + "/" + code + ".espeak.wav";
  const QString raw = folder + "/" + code + ".raw";
  if (test::runCommand("espeak-ng", {"-v", code, "-w", wav, text}) != 0) return {};
  if (test::runCommand("sox", {wav, "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw}) != 0)
    return {};
  QFile file(raw);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Samples made by the cloud voice (espeak-ng behind a loopback server) at 24 kHz are stored,
// read back at 16 kHz and recognised; the language recogniser then judges the transcripts.
TEST_F(Generation, SpokenSamplesFromTheCloudVoiceAreResampledAndRecognised) {
  KeychainService::shared().save("k", GeminiTTSEngine::kAPIKeyAccount);
  // Raw byte count sent per language, filled in by the handler for the size checks after the run.
  std::map<QString, qsizetype> sentBytes;
  server.route("POST", "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent", [&](const test::HttpRequest& r) {
    const QString text = QJsonDocument::fromJson(r.body).object()["contents"][0]["parts"][0]["text"].toString();
    QString code;
    // Finds the language whose reference sentence equals the request text; the code stays empty if
    // none matches.
    for (const TestLanguage& l : multilingualTestLanguages())
      if (l.sentence == text) code = l.code;
    const QByteArray spoken = spokenPCM24k(text, code, home.root());
    sentBytes[code] = spoken.size();
    const QJsonObject part{{"inlineData", QJsonObject{{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                      {"data", QString::fromLatin1(spoken.toBase64())}}}};
    return test::HttpResponse::json(QJsonDocument(QJsonObject{
        {"candidates", QJsonArray{QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{part}}}}}}}}).toJson());
  });
  // Only these three are synthesised; every other language gets a pre-written tone file.
  const QStringList spokenCodes{"de", "ru", "el"};
  for (const TestLanguage& l : multilingualTestLanguages())
    if (!spokenCodes.contains(l.code)) ASSERT_TRUE(writeWav(ASRMultilingualTestService::samplePath(l.code), pcm, 24000, 1));
  ASRMultilingualTestService service(ASRMultilingualTestService::cloudSynthesizer(), clock);
  generate(service, false);
  ASSERT_EQ(service.statusMessage(), "Generated: 3, Skipped (existing): 43, Failed: 0");

  auto engine = std::make_shared<EchoingEngine>();
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{{ASREngine::qwen, engine}}};
  asr.setActiveEngine(ASREngine::qwen);
  test::await(service.runTests(asr));
  for (const QString& code : spokenCodes) {
    // 24000 bytes is 12000 frames, half a second at 24 kHz.
    ASSERT_GT(sentBytes[code], 24000) << "at least half a second of speech for " << code.toStdString();
    // Bytes over two gives frames, scaled by 16000/24000. For example, 48000 bytes is 24000
    // frames, which gives 16000 expected samples.
    const double expected16k = double(sentBytes[code] / 2) * 16000.0 / 24000.0;
    EXPECT_NEAR(double(engine->sampleCounts[code]), expected16k, 64.0) << code.toStdString();
    const auto row = std::find_if(service.results().begin(), service.results().end(),
                                  [&](const auto& r) { return r.langCode == code; });
    // EchoingEngine answers with the reference sentence, so the language recogniser should name
    // the same code.
    EXPECT_EQ(row->detectedLang, code);
    EXPECT_TRUE(row->languageMatch && row->scriptMatch) << code.toStdString();
  }
}

// "Clear ASR Results" while a transcription is awaited: the run goes on without writing into
// the emptied list.
TEST(ASRTestRun, ClearingDuringARunLeavesTheEmptiedListAlone) {
  test::TemporaryHome home;
  auto engine = std::make_shared<test::ScriptedSpeechEngine>();
  // While holding is set, the scripted engine keeps its pending transcription from completing
  // until it is cleared below.
  engine->holding = true;
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{{ASREngine::qwen, engine}}};
  asr.setActiveEngine(ASREngine::qwen);
  const QByteArray pcm = sinePCM16(16000, 0.2);
  for (const TestLanguage& l : multilingualTestLanguages())
    ASSERT_TRUE(writeWav(ASRMultilingualTestService::samplePath(l.code), pcm, 16000, 1));
  ASRMultilingualTestService service;
  auto running = service.runTests(asr);
  // Waits until the first transcription is in flight; by then the results list already holds a row
  // per language.
  ASSERT_TRUE(test::waitUntil([&] { return engine->calls == 1; }));
  ASSERT_EQ(service.results().size(), 46);
  // The list is emptied while the engine is held; releasing the engine then lets the remaining 45
  // calls run.
  service.setResults({});
  engine->holding = false;
  test::await(std::move(running));
  EXPECT_EQ(engine->calls, 46) << "every language still transcribed";
  EXPECT_TRUE(service.results().isEmpty());
  // The final tally counts the emptied list, 0 of 0, not the 46 transcriptions that ran.
  EXPECT_EQ(service.statusMessage(), "Passed: 0 / 0");
  EXPECT_EQ(service.phase(), ASRMultilingualTestService::Phase::idle);
}
