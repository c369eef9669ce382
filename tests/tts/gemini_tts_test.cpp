// The REST cloud engine: its wire rules as pure functions, then one-shot syntheses against a
// loopback HTTPS peer.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include "CloudPeer.h"
#include "foundation/Log.h"
#include "tts/GeminiTTSEngine.h"

using namespace parlwise;
using test::kTestKey;

// With no instruction, or a blank one, the text is returned exactly as given, spaces included. A
// real instruction is trimmed, and the transcript after it is not.
TEST(GeminiTTS, ComposesThePromptOnlyAroundAnInstruction) {
  EXPECT_EQ(GeminiTTSEngine::composePrompt(" text ", std::nullopt), " text ");
  EXPECT_EQ(GeminiTTSEngine::composePrompt("text", QString(" \n ")), "text");
  const QString wrapped = GeminiTTSEngine::composePrompt("text ", QString("  calm  "));
  EXPECT_TRUE(wrapped.startsWith("Generate text-to-speech audio from the transcript below.\n"));
  // The notes marker "### DIRECTOR'S NOTES\n" is 21 characters, so the instruction always begins
  // at character 160 of the prompt.
  EXPECT_EQ(wrapped.indexOf("### DIRECTOR'S NOTES\n") + 21, 160) << "the header is 160 characters";
  EXPECT_TRUE(wrapped.endsWith("### DIRECTOR'S NOTES\ncalm\n\n### TRANSCRIPT\ntext "));
}

// A rate parameter is found regardless of case, and surrounding whitespace, empty ";;" segments
// and a leading "+" are tolerated. A missing or empty value gives nullopt, as does a repeated rate
// parameter. A rate of 0 is passed through here, since range checks belong to checkedSampleRate.
TEST(GeminiTTS, ReadsSampleRatesAndRetryDelays) {
  const struct {
    QString mime;
    std::optional<int> rate;
  } rates[] = {{"audio/L16;rate=16000", 16000}, {"audio/L16; RATE=22050 ", 22050}, {"audio/L16", std::nullopt},
               {"audio/L16;rate=", std::nullopt}, {"audio/L16;rate=x;rate=8000", std::nullopt},
               {"audio/L16;;\trate=+8000", 8000}, {"audio/L16;rate=0", 0}};
  for (const auto& c : rates) EXPECT_EQ(GeminiTTSEngine::sampleRate(c.mime), c.rate) << c.mime.toStdString();
  const struct {
    QString text;
    std::optional<long long> seconds;
  } delays[] = {{"Please retry in 37.2s.", 38}, {"please retry in 5s", 5}, {"Please retry in 5 s", std::nullopt},
                {"quota", std::nullopt}, {"Please retry in 99999999999999999999999s", std::nullopt}};
  for (const auto& c : delays) EXPECT_EQ(GeminiTTSEngine::retryAfterSeconds(c.text), c.seconds) << c.text.toStdString();
}

TEST(GeminiTTS, AcceptsOnlyPlausibleServerSampleRates) {
  // A MIME type with no rate falls back to 24000 Hz.
  EXPECT_EQ(gemini::checkedSampleRate("audio/L16"), 24000);
  EXPECT_EQ(gemini::checkedSampleRate("audio/L16;rate=48000"), 48000);
  // Zero, negative and very large rates all fail with invalidResponse instead of reaching the WAV
  // writer.
  for (const char* mime : {"audio/L16;rate=0", "audio/L16;rate=-16000", "audio/L16;rate=2000000000"}) {
    try {
      gemini::checkedSampleRate(mime);
      ADD_FAILURE() << mime;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.code(), TTSError::Code::invalidResponse);
      EXPECT_TRUE(e.description().contains("unsupported sample rate")) << e.description().toStdString();
    }
  }
}

// The snake_case part is the one expected to be taken. Every earlier part must therefore be passed
// over: a text part, a part whose data is not base64, one with a line break inside, one whose
// length is not a multiple of four, and one with no MIME type. The last part is never reached.
TEST(GeminiTTS, TakesTheFirstStrictlyDecodableAudioPart) {
  const auto parse = [](const char* json) {
    return GeminiTTSEngine::extractAudioPart(QJsonDocument::fromJson(json).object());
  };
  const GeminiAudioPart part = parse(R"({"candidates":[{"content":{"parts":[{"text":"hi"},
      {"inlineData":{"mimeType":"audio/L16","data":"not base64!"}},
      {"inlineData":{"mimeType":"audio/L16","data":"AAEC\nAAEC"}},
      {"inlineData":{"mimeType":"audio/L16","data":"AAE"}},
      {"inlineData":{"data":"AAEC"}},
      {"inline_data":{"mime_type":"audio/L16;rate=24000","data":"AAEC"}},
      {"inlineData":{"mimeType":"audio/L16","data":"AAAA"}}]}}]})");
  EXPECT_EQ(part.pcm, QByteArray::fromHex("000102"));
  EXPECT_EQ(part.mimeType, "audio/L16;rate=24000");
  EXPECT_EQ(part.finishReason, std::nullopt);
  // A candidates value that is not a non-empty array gives "No candidates". A missing content
  // object, or parts that are not an array, give "No content/parts". A string finishReason is
  // added to the message, while a non-string one such as 7 is left out.
  const struct {
    const char* json;
    const char* error;
  } failures[] = {
      {R"({"candidates":[]})", "No candidates"},
      {R"({"candidates":{}})", "No candidates"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", "No content/parts"},
      {R"({"candidates":[{"content":{"parts":{}}}]})", "No content/parts"},
      {R"({"candidates":[{"finishReason":"SAFETY","content":{"parts":[]}}]})", "No audio part (finishReason=SAFETY)"},
      {R"({"candidates":[{"finishReason":7,"content":{"parts":[{"text":"x"}]}}]})", "No inlineData audio part"},
  };
  for (const auto& c : failures) {
    try {
      parse(c.json);
      ADD_FAILURE() << c.json;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.code(), TTSError::Code::invalidResponse);
      EXPECT_EQ(e.description(), QString("Invalid response: ") + c.error);
    }
  }
}

TEST(GeminiTTS, RemovesTheKeyFromTexts) {
  // Every occurrence is replaced, and so is the percent-encoded form, where "/" appears as %2F and
  // "+" as %2B.
  EXPECT_EQ(gemini::withoutKey("bad key " + kTestKey + " and " + kTestKey, kTestKey), "bad key <redacted> and <redacted>");
  EXPECT_EQ(gemini::withoutKey("key=a%2Fb%2B0123456789", "a/b+0123456789"), "key=<redacted>");
  EXPECT_EQ(gemini::withoutKey("a b c", " "), "a b c") << "a blank key is no secret to cut out";
}

namespace {

// answer binds one fixed response to a model's generateContent path. run waits until the task is
// done, so the returned outcome is always complete.
class OneShot : public test::RestPeerTest {
 protected:
  void answer(const QString& model, test::HttpResponse response) {
    server->route("POST", ("/v1beta/models/" + model + ":generateContent").toUtf8(), std::move(response));
  }
  test::SynthesisRun run(const GeminiTTSEngine& engine, TTSRequest request, CancellationToken cancel = {}) {
    test::SynthesisRun outcome;
    auto recording = test::record(engine.synthesize(std::move(request), cancel), outcome);
    EXPECT_TRUE(test::waitUntil([&] { return outcome.done; }));
    return outcome;
  }
};

// "Grüße" is 5 characters but 7 UTF-8 bytes, because ü and ß each take two. The metrics below
// check both counts.
TTSRequest hello() {
  TTSRequest r;
  r.text = QString::fromUtf8("Grüße");
  r.language = "de";
  return r;
}

}  // namespace

TEST_F(OneShot, SendsTheKeyInAHeaderAndWritesTheAudioUnchanged) {
  // 1600 samples at 16000 Hz is 0.1 s of audio. The first sample is -800, which becomes -800/32768
  // as a float.
  const QByteArray pcm = test::rampPCM(1600, -800);
  const QByteArray answerBody = test::audioAnswer(pcm, "audio/L16;codec=pcm;rate=16000");
  answer(GeminiTTSEngine::kDefaultModel, test::HttpResponse::json(answerBody));
  TTSRequest request = hello();
  request.extraInstruction = " warmly ";
  // Reference audio is supplied but ignored, so the metrics show no voice cloning and no reference
  // seconds.
  request.referenceAudio = TTSRequest::ReferenceAudio{{0.f, 0.f}, 16000, "ignored"};
  const test::SynthesisRun outcome = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), request);
  ASSERT_TRUE(outcome.result) << (outcome.error ? outcome.error->description().toStdString() : "");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.1-flash-tts-preview:generateContent");
  EXPECT_TRUE(requests[0].query.isEmpty()) << "the key never travels in the address";
  EXPECT_EQ(requests[0].header("x-goog-api-key"), kTestKey.toUtf8());
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
  EXPECT_EQ(body["contents"].toArray().size(), 1);
  // The instruction " warmly " reaches the prompt trimmed to "warmly".
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"].toString(), GeminiTTSEngine::composePrompt(request.text, QString("warmly")));
  EXPECT_EQ(body["generationConfig"]["responseModalities"].toArray(), QJsonArray{"AUDIO"});
  EXPECT_EQ(body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"].toString(), "Kore");

  const TTSResult& result = *outcome.result;
  EXPECT_EQ(result.sampleRate, 16000);
  ASSERT_EQ(result.samples.size(), 1600u);
  EXPECT_FLOAT_EQ(result.samples.front(), -800.f / 32768);
  EXPECT_TRUE(QFileInfo(result.wavURL).fileName().startsWith("tts-gemini-"));
  const QByteArray wav = test::fileBytes(result.wavURL);
  EXPECT_EQ(wav, makeWAVData(pcm, 16000, 1));

  const TTSMetrics& m = result.metrics;
  EXPECT_EQ(m.engineID, "gemini-3.1-flash-tts");
  EXPECT_EQ(m.engineLabel, "Gemini Flash TTS");
  EXPECT_EQ(m.backend, "Cloud API");
  EXPECT_EQ(m.modelDescriptor, "model=gemini-3.1-flash-tts-preview, voice=Kore, mime=audio/L16;codec=pcm;rate=16000");
  EXPECT_EQ(m.inputCharCount, 5);
  EXPECT_EQ(m.inputByteCount, 7);
  EXPECT_EQ(m.language, "de");
  EXPECT_FALSE(m.voiceCloningMode);
  EXPECT_FALSE(m.referenceAudioSeconds);
  EXPECT_EQ(m.networkSeconds, 0.0);
  EXPECT_FALSE(m.rtfx) << "no measurable network time on a clock that stands still";
  EXPECT_DOUBLE_EQ(m.audioDurationSeconds, 0.1);
  EXPECT_EQ(m.sampleCount, 1600);
  EXPECT_EQ(m.outputByteCount, wav.size());
  EXPECT_EQ(m.notes, (std::map<QString, QString>{{"http.statusCode", "200"},
                                                 {"finishReason", "STOP"},
                                                 {"mimeType", "audio/L16;codec=pcm;rate=16000"},
                                                 {"responseBytes", QString::number(answerBody.size())}}));
  EXPECT_EQ(log.count("[TTS/Gemini] POST model=gemini-3.1-flash-tts-preview voice=Kore chars=5"), 1);
  EXPECT_EQ(log.count("[TTS/Gemini] " + m.oneLineSummary()), 1);
  expectKeyNowhere(outcome);
}

// The model is resolved as the constructor override first, then the stored setting. The voice is
// resolved as the request's own voice first, then the constructor override, then the setting.
TEST_F(OneShot, ResolvesModelAndVoiceInTheirOrder) {
  for (const char* model : {"override-model", "setting-model"})
    answer(model, test::HttpResponse::json(test::audioAnswer(test::rampPCM(2))));
  UserDefaultsStore::shared().set("geminiTTSModel", "setting-model");
  UserDefaultsStore::shared().set("geminiTTSVoice", "SettingVoice");
  TTSRequest withVoice = hello();
  withVoice.voice = "RequestVoice";
  const struct {
    std::optional<QString> modelOverride, voiceOverride;
    TTSRequest request;
    QByteArray path;
    QString voice;
  } cases[] = {
      {"override-model", "OverrideVoice", withVoice, "/v1beta/models/override-model:generateContent", "RequestVoice"},
      {std::nullopt, "OverrideVoice", hello(), "/v1beta/models/setting-model:generateContent", "OverrideVoice"},
      {std::nullopt, std::nullopt, hello(), "/v1beta/models/setting-model:generateContent", "SettingVoice"},
  };
  for (const auto& c : cases) {
    // Requests are cleared on each pass so that requests()[0] is always this case's request.
    server->clearRequests();
    const test::SynthesisRun outcome = run(GeminiTTSEngine(c.modelOverride, c.voiceOverride, clock), c.request);
    ASSERT_TRUE(outcome.result) << c.path.toStdString();
    ASSERT_EQ(server->requests().size(), 1);
    EXPECT_EQ(server->requests()[0].path, c.path);
    const QJsonObject body = QJsonDocument::fromJson(server->requests()[0].body).object();
    EXPECT_EQ(body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"].toString(), c.voice);
  }
}

TEST_F(OneShot, FailsWithTheTypedErrorOfEachAnswer) {
  // 800 characters, of which the error description keeps only the first 500. The log line keeps
  // the whole body.
  const QString longBody = QString(300, 'a') + QString(500, 'b');
  const struct {
    test::HttpResponse response;
    TTSError::Code code;
    QString description;
    std::optional<long long> retry;
  } cases[] = {
      {test::HttpResponse::withBody(429, "Quota exceeded. Please retry in 37.2s.", "text/plain"), TTSError::Code::rateLimited,
       TTSError::rateLimited(38, GeminiTTSEngine::kDefaultModel).description(), 38},
      {test::HttpResponse::withBody(429, "Quota exceeded.", "text/plain"), TTSError::Code::rateLimited,
       TTSError::rateLimited(std::nullopt, GeminiTTSEngine::kDefaultModel).description(), std::nullopt},
      {test::HttpResponse::withBody(503, longBody.toUtf8(), "text/plain"), TTSError::Code::invalidResponse,
       "Invalid response: HTTP 503: " + longBody.left(500), std::nullopt},
      {test::HttpResponse::withBody(500, QByteArray("\xff\xfe\x00", 3)), TTSError::Code::invalidResponse,
       "Invalid response: HTTP 500: <binary>", std::nullopt},
      {test::HttpResponse::json("[1,2]"), TTSError::Code::invalidResponse, "Invalid response: Non-JSON response", std::nullopt},
      {test::HttpResponse::json(test::audioAnswer(test::rampPCM(4), "audio/L16;rate=0")), TTSError::Code::invalidResponse,
       "Invalid response: unsupported sample rate 0 Hz", std::nullopt},
      {test::HttpResponse::json(R"({"candidates":[]})"), TTSError::Code::invalidResponse,
       "Invalid response: No candidates", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case routes its response to the default model path before its run.
    answer(GeminiTTSEngine::kDefaultModel, c.response);
    const test::SynthesisRun outcome = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
    ASSERT_TRUE(outcome.error) << c.description.toStdString();
    EXPECT_EQ(outcome.error->code(), c.code);
    EXPECT_EQ(outcome.error->description(), c.description);
    EXPECT_EQ(outcome.error->retryAfterSeconds(), c.retry);
  }
  EXPECT_EQ(log.count("[TTS/Gemini] HTTP 503: " + longBody), 1) << "the log carries the whole body";
  EXPECT_EQ(log.count("[TTS/Gemini] HTTP 500: <binary>"), 1);
  // None of the failed cases may leave a WAV file behind.
  EXPECT_TRUE(test::ttsOutputFiles("gemini").isEmpty()) << "no file for a failed synthesis";

  // A 200 status with an HTML body still fails with invalidResponse, raised by the JSON parse
  // step.
  answer(GeminiTTSEngine::kDefaultModel, test::HttpResponse::withBody(200, "<html>busy</html>", "text/html"));
  const test::SynthesisRun html = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
  ASSERT_TRUE(html.error);
  EXPECT_EQ(html.error->code(), TTSError::Code::invalidResponse) << "the JSON parser's complaint";
}

TEST_F(OneShot, NeverShowsTheKeyInErrorsOrLogLines) {
  answer(GeminiTTSEngine::kDefaultModel,
         test::HttpResponse::withBody(400, ("API key not valid: " + kTestKey + ". Please pass a valid API key.").toUtf8(),
                                      "text/plain"));
  test::SynthesisRun outcome = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
  ASSERT_TRUE(outcome.error);
  // The key inside the server's message is replaced by <redacted> in both the error and the log
  // line.
  EXPECT_EQ(outcome.error->description(), "Invalid response: HTTP 400: API key not valid: <redacted>. Please pass a valid API key.");
  EXPECT_EQ(log.countStartingWith("[TTS/Gemini] HTTP 400: API key not valid: <redacted>"), 1);
  expectKeyNowhere(outcome);

  // A peer whose certificate the client does not trust: the transport's own error, still
  // without the key.
  QDir().mkpath(home.root() + "/other");
  // This peer's certificate comes from a second self-signed authority that the client has not been
  // told to trust, so the TLS handshake fails and the run ends with networkError.
  const auto otherTls = test::makeSelfSignedTls(home.root() + "/other");
  ASSERT_TRUE(otherTls);
  test::LoopbackHttpServer stranger(otherTls->server);
  pointServiceAt(stranger.port());
  outcome = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), TTSError::Code::networkError);
  expectKeyNowhere(outcome);
}

TEST_F(OneShot, FollowsNoRedirectToAnotherHost) {
  QDir().mkpath(home.root() + "/other");
  const auto otherTls = test::makeSelfSignedTls(home.root() + "/other");
  ASSERT_TRUE(otherTls);
  test::LoopbackHttpServer elsewhere(otherTls->server);
  // The client trusts both peers, so a TLS failure cannot be what stops the redirect; the test
  // expects no request to reach the second host at all.
  QSslConfiguration trustingBoth = tls->client;
  trustingBoth.setCaCertificates(tls->client.caCertificates() + otherTls->client.caCertificates());
  QSslConfiguration::setDefaultConfiguration(trustingBoth);
  elsewhere.route("POST", "/take", test::HttpResponse::json(test::audioAnswer(test::rampPCM(2))));
  answer(GeminiTTSEngine::kDefaultModel,
         test::HttpResponse::redirect(elsewhere.url("/take").toString().toUtf8(), 307));
  const test::SynthesisRun outcome = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(elsewhere.requests().size(), 0) << "the key went to another host";
}

TEST_F(OneShot, NeedsAKeyBeforeAnyRequest) {
  // A stored empty key and a deleted key both end in missingAPIKey without sending anything.
  KeychainService::shared().save("", gemini::kAPIKeyAccount);
  const test::SynthesisRun empty = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
  KeychainService::shared().deleteItem(gemini::kAPIKeyAccount);
  const test::SynthesisRun missing = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), hello());
  for (const auto* outcome : {&empty, &missing}) {
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), TTSError::Code::missingAPIKey);
  }
  EXPECT_EQ(server->requests().size(), 0);
}

TEST_F(OneShot, TakesAnEmptyPayloadAsSilence) {
  // The answer carries no audio bytes and the request has no text. The result is a header-only
  // 44-byte WAV of zero duration, and the per-character ratios are left unset.
  answer(GeminiTTSEngine::kDefaultModel, test::HttpResponse::json(test::audioAnswer({})));
  TTSRequest empty;
  const test::SynthesisRun outcome = run(GeminiTTSEngine(std::nullopt, std::nullopt, clock), empty);
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.result->samples.empty());
  EXPECT_EQ(outcome.result->metrics.audioDurationSeconds, 0);
  EXPECT_EQ(test::fileBytes(outcome.result->wavURL).size(), 44);
  EXPECT_FALSE(outcome.result->metrics.msPerInputChar);
  EXPECT_FALSE(outcome.result->metrics.audioSecondsPerChar);
}

TEST_F(OneShot, CancellingAbortsTheExchangeAsANetworkError) {
  test::HttpResponse held = test::HttpResponse::json(test::audioAnswer(test::rampPCM(8)));
  // "never" is not released by this test, so the exchange stays open until cancel or timeout.
  held.heldUntil = "never";
  answer(GeminiTTSEngine::kDefaultModel, held);
  CancellationToken cancel;
  test::SynthesisRun outcome;
  const GeminiTTSEngine engine(std::nullopt, std::nullopt, clock);
  auto recording = test::record(engine.synthesize(hello(), cancel), outcome);
  ASSERT_TRUE(test::waitUntil([&] { return server->requests().size() == 1; }));
  // Cancelling only after the request has reached the server makes this an abort of a live
  // exchange, which surfaces as networkError.
  cancel.cancel();
  ASSERT_TRUE(test::waitUntil([&] { return outcome.done; }));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), TTSError::Code::networkError);
}

TEST_F(OneShot, GivesUpAfterFiveMinutesOnTheClock) {
  test::HttpResponse held = test::HttpResponse::json(test::audioAnswer(test::rampPCM(8)));
  held.heldUntil = "never";
  answer(GeminiTTSEngine::kDefaultModel, held);
  test::SynthesisRun outcome;
  const GeminiTTSEngine engine(std::nullopt, std::nullopt, clock);
  auto recording = test::record(engine.synthesize(hello()), outcome);
  ASSERT_TRUE(test::waitUntil([&] { return server->requests().size() == 1; }));
  // At 299 seconds the run must still be waiting. The 300th second trips the five-minute timeout.
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(outcome.done);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return outcome.done; }));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->description(), "Network error: The request timed out.");
}
