// The live cloud engine: its message rules as pure functions, then whole syntheses against a
// loopback WSS peer; deadlines run on a manual clock.
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>

#include "CloudPeer.h"
#include "LoopbackWebSocketServer.h"
#include "tts/GeminiTTSEngine.h"
#include "tts/GeminiTTSLiveEngine.h"

using namespace parlwise;
using test::kTestKey;

namespace {

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// turnComplete is added only when given, so a test can send a non-Boolean value such as the string
// "true".
QString serverContent(const QJsonArray& parts, std::optional<QJsonValue> turnComplete = std::nullopt) {
  QJsonObject content{{"modelTurn", QJsonObject{{"parts", parts}}}};
  if (turnComplete) content["turnComplete"] = *turnComplete;
  return compact({{"serverContent", content}});
}

// A message that ends the turn without carrying audio.
const QString kTurnComplete = compact({{"serverContent", QJsonObject{{"turnComplete", true}}}});

// What the callbacks saw, in order.
struct Heard {
  // Each callback appends here, so the test can check the order of rate reports and chunks.
  QStringList events;
  QByteArray pcm;
  GeminiTTSLiveEngine::SampleRateHandler rate() {
    return [this](int r) { events << QString("rate %1").arg(r); };
  }
  GeminiTTSLiveEngine::AudioChunkHandler chunk() {
    return [this](const QByteArray& bytes) {
      events << QString("chunk %1").arg(bytes.size());
      // Concatenates every chunk handed over, in arrival order.
      pcm += bytes;
    };
  }
};

}  // namespace

// Names containing "3.1" or "3-1" get thinkingLevel "minimal"; any other model gets thinkingBudget
// 0.
TEST(GeminiLive, ThinksMinimallyOnlyOnThreePointOneModels) {
  const struct {
    QString model;
    QJsonObject config;
  } cases[] = {{"gemini-3.1-flash-live-preview", {{"thinkingLevel", "minimal"}}},
               {"gemini-3-1-live", {{"thinkingLevel", "minimal"}}},
               {"gemini-2.5-flash-live", {{"thinkingBudget", 0}}}};
  for (const auto& c : cases) EXPECT_EQ(GeminiTTSLiveEngine::thinkingConfig(c.model), c.config) << c.model.toStdString();
}

// The instruction and ": " go in front of the text. An empty or absent instruction gives the bare
// text, and a space-only one is kept as it is.
TEST(GeminiLive, PutsTheInstructionBeforeTheTextUntrimmed) {
  EXPECT_EQ(GeminiTTSLiveEngine::turnText("Hello", QString("Speak slowly")), "Speak slowly: Hello");
  EXPECT_EQ(GeminiTTSLiveEngine::turnText("Hello", QString("")), "Hello");
  EXPECT_EQ(GeminiTTSLiveEngine::turnText("Hello", std::nullopt), "Hello");
  EXPECT_EQ(GeminiTTSLiveEngine::turnText("Hello", QString(" ")), " : Hello");
}

TEST(GeminiLive, SystemInstructionIsTheFixedBilingualText) {
  const QString& text = GeminiTTSLiveEngine::systemInstruction();
  // 631 counts UTF-8 bytes, where each Japanese character takes several bytes, not QString
  // characters.
  EXPECT_EQ(text.toUtf8().size(), 631);
  EXPECT_TRUE(text.startsWith("You are a text-to-speech engine. "));
  EXPECT_TRUE(text.contains("Just speak it as-is.\n\n" + QString::fromUtf8("あなたは音声読み上げエンジンです。")));
  EXPECT_TRUE(text.endsWith(QString::fromUtf8("ただテキストをそのまま発声してください。")));
}

TEST(GeminiLive, HandsOverEveryDecodablePieceAtOneRate) {
  GeminiTTSLiveEngine::StreamParseState state;
  Heard heard;
  const auto handle = [&](const QString& text) {
    // One state is carried across every call, with a default time point standing in for the
    // present.
    GeminiTTSLiveEngine::handleServerMessage(text, state, Clock::TimePoint{}, heard.rate(), heard.chunk());
  };
  const QByteArray a = test::rampPCM(4), b = test::rampPCM(6);
  // Three parts: valid base64 without a mime type, an undecodable "!!!!", and a snake_case
  // inline_data with rate 24000. Expected: one rate report, then chunks of 4 × 2 = 8 and 6 × 2 =
  // 12 bytes.
  handle(serverContent({QJsonObject{{"inlineData", QJsonObject{{"data", QString::fromLatin1(a.toBase64())}}}},
                        QJsonObject{{"inlineData", QJsonObject{{"data", "!!!!"}}}},
                        QJsonObject{{"inline_data", QJsonObject{{"mime_type", "audio/pcm;rate=24000"},
                                                                {"data", QString::fromLatin1(b.toBase64())}}}}},
                       QJsonValue("true")));
  EXPECT_EQ(heard.events, QStringList({"rate 24000", "chunk 8", "chunk 12"}));
  EXPECT_EQ(state.receivedChunks, 2) << "the undecodable piece is not counted";
  EXPECT_EQ(state.pcmBuffer, a + b);
  EXPECT_FALSE(state.turnComplete) << "only the Boolean true ends the turn";
  EXPECT_EQ(state.detectedMime, "audio/pcm;rate=24000");
  // A non-object "error" is ignored here, and the Boolean turnComplete still ends the turn.
  handle(compact({{"serverContent", QJsonObject{{"turnComplete", true}}}, {"error", "not an object"}}));
  EXPECT_TRUE(state.turnComplete);

  // A later piece at another rate would mislabel the file written at the end.
  try {
    // 16000 Hz after 24000 Hz must throw, and the rejected piece leaves receivedChunks at 2.
    handle(serverContent({test::inlineAudio(a, "audio/pcm;rate=16000")}));
    ADD_FAILURE() << "a second rate is accepted";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.description(), "Invalid response: sample rate changed from 24000 Hz to 16000 Hz within one synthesis");
  }
  EXPECT_EQ(state.receivedChunks, 2);

  GeminiTTSLiveEngine::StreamParseState fresh;
  Heard silent;
  try {
    // A fresh state, so a rate of 0 is rejected before any callback fires.
    GeminiTTSLiveEngine::handleServerMessage(serverContent({test::inlineAudio(a, "audio/pcm;rate=0")}), fresh,
                                             Clock::TimePoint{}, silent.rate(), silent.chunk());
    ADD_FAILURE() << "a rate of 0 is accepted";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.description(), "Invalid response: unsupported sample rate 0 Hz");
  }
  EXPECT_TRUE(silent.events.isEmpty());
}

TEST(GeminiLive, ReadsServerErrorsIntoTypedFailures) {
  const QByteArray audio = test::rampPCM(2);
  const struct {
    QString message;
    TTSError::Code code;
    QString description;
    std::optional<long long> retry;
  } cases[] = {
      {compact({{"error", QJsonObject{{"code", 429}, {"status", "X"}, {"message", "Please retry in 7.5s"}}}}),
       TTSError::Code::rateLimited, TTSError::rateLimited(8, std::nullopt).description(), 8},
      {compact({{"error", QJsonObject{{"code", 1}, {"status", "RESOURCE_EXHAUSTED"}}}}), TTSError::Code::rateLimited,
       TTSError::rateLimited(std::nullopt, std::nullopt).description(), std::nullopt},
      {compact({{"error", QJsonObject{{"code", 500}}}}), TTSError::Code::invalidResponse,
       "Invalid response: server error: unknown", std::nullopt},
      {compact({{"error", QJsonObject{{"message", "API key " + kTestKey + " is not valid"}}}}),
       TTSError::Code::invalidResponse, "Invalid response: server error: API key <redacted> is not valid", std::nullopt},
      {compact({{"error", QJsonObject{{"message", "busy"}}},
                {"serverContent", QJsonObject{{"modelTurn", QJsonObject{{"parts", QJsonArray{test::inlineAudio(audio, "audio/pcm")}}}}}}}),
       TTSError::Code::invalidResponse, "Invalid response: server error: busy", std::nullopt},
  };
  for (const auto& c : cases) {
    GeminiTTSLiveEngine::StreamParseState state;
    Heard heard;
    try {
      GeminiTTSLiveEngine::handleServerMessage(c.message, state, Clock::TimePoint{}, heard.rate(), heard.chunk(),
                                               kTestKey);
      ADD_FAILURE() << c.message.toStdString();
    } catch (const TTSError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.description(), c.description);
      EXPECT_EQ(e.retryAfterSeconds(), c.retry);
    }
    EXPECT_TRUE(heard.events.isEmpty()) << "no audio of an error message is handed over";
  }
  GeminiTTSLiveEngine::StreamParseState state;
  Heard heard;
  // Text that is not JSON throws.
  EXPECT_THROW(GeminiTTSLiveEngine::handleServerMessage("not json", state, Clock::TimePoint{}, heard.rate(), heard.chunk()),
               TTSError);
}

namespace {

class Live : public test::CloudPeerTest {
 protected:
  void SetUp() override {
    test::CloudPeerTest::SetUp();
    if (IsSkipped()) return;
    peer = std::make_unique<test::LoopbackWebSocketServer>(tls->server);
    pointServiceAt(peer->port());
    // Routes each client message by its top-level key, "setup" or "clientContent".
    peer->onMessage = [this](test::WebSocketPeer& p, const QString& message) {
      const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
      if (object.contains("setup") && onSetup) onSetup(p);
      if (object.contains("clientContent") && onTurn) onTurn(p);
    };
    // The acknowledgement comes as a binary frame, which counts like a text frame.
    onSetup = [](test::WebSocketPeer& p) { p.sendBinary(R"({"setupComplete":{}})"); };
  }
  void start(TTSRequest request, CancellationToken cancel = {}) {
    // The synthesis task goes into record, and the optional keeps the recording task alive in the
    // fixture.
    auto synthesizing = engine.synthesize(std::move(request), heard.rate(), heard.chunk(), cancel);
    recording.emplace(test::record(std::move(synthesizing), outcome));
  }
  static TTSRequest hello() {
    TTSRequest r;
    r.text = "Hello";
    r.language = "ja";
    return r;
  }
  bool finished() { return test::waitUntil([&] { return outcome.done; }); }
  // Waits until the first connection has delivered at least n client messages.
  bool peerReceived(int n) {
    return test::waitUntil([&] { return !peer->peers().empty() && peer->peers().front()->received.size() >= n; });
  }
  // The client ended the connection with a normal closure.
  void expectClosedNormally() {
    ASSERT_EQ(peer->peers().size(), 1u);
    const test::WebSocketPeer& p = *peer->peers().front();
    ASSERT_TRUE(test::waitUntil([&] { return p.disconnected; }));
    // 1000 is the WebSocket normal-closure code.
    EXPECT_EQ(p.clientCloseCode, 1000);
  }

  std::unique_ptr<test::LoopbackWebSocketServer> peer;
  std::function<void(test::WebSocketPeer&)> onSetup, onTurn;
  // With no model or voice given, settings and defaults decide, and deadlines run on the fixture's
  // manual clock.
  GeminiTTSLiveEngine engine{std::nullopt, std::nullopt, clock};
  Heard heard;
  test::SynthesisRun outcome;
  std::optional<QCoro::Task<>> recording;
};

}  // namespace

TEST_F(Live, StreamsThePiecesAndWritesTheWholeTurn) {
  // a is 240 samples (480 bytes) and b is 480 samples (960 bytes), 720 samples in all.
  const QByteArray a = test::rampPCM(240, -5), b = test::rampPCM(480, 300);
  onTurn = [&](test::WebSocketPeer& p) {
    p.sendText(serverContent({test::inlineAudio(a, "audio/pcm;rate=24000"),
                              QJsonObject{{"inline_data", QJsonObject{{"mime_type", "audio/pcm;rate=24000"},
                                                                      {"data", QString::fromLatin1(b.toBase64())}}}}}));
    // A usage message and an empty frame come between the audio and turnComplete, and must not end
    // or break the turn.
    p.sendText(R"({"usageMetadata":{"totalTokenCount":3}})");
    p.sendText("");
    p.sendText(kTurnComplete);
  };
  TTSRequest request = hello();
  request.extraInstruction = "Speak slowly";
  start(request);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.result) << (outcome.error ? outcome.error->description().toStdString() : outcome.otherError.toStdString());

  const test::WebSocketPeer& p = *peer->peers().front();
  EXPECT_EQ(p.path, GeminiTTSLiveEngine::kPath);
  EXPECT_TRUE(p.query.isEmpty()) << "the key never travels in the address";
  EXPECT_EQ(p.headers.value("x-goog-api-key"), kTestKey.toUtf8());
  // Exactly two client messages: setup and one turn.
  ASSERT_EQ(p.received.size(), 2);
  const QJsonObject setup = QJsonDocument::fromJson(p.received[0].toUtf8()).object()["setup"].toObject();
  EXPECT_EQ(setup["model"].toString(), "models/gemini-3.1-flash-live-preview");
  const QJsonObject generation = setup["generationConfig"].toObject();
  EXPECT_EQ(generation["responseModalities"].toArray(), QJsonArray{"AUDIO"});
  EXPECT_EQ(generation["maxOutputTokens"].toInt(), 8192);
  // Kore is the voice when no setting names one.
  EXPECT_EQ(generation["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"].toString(), "Kore");
  EXPECT_EQ(generation["thinkingConfig"].toObject(), (QJsonObject{{"thinkingLevel", "minimal"}}));
  EXPECT_EQ(setup["systemInstruction"]["parts"][0]["text"].toString().toUtf8().size(), 631);
  const QJsonObject turn = QJsonDocument::fromJson(p.received[1].toUtf8()).object()["clientContent"].toObject();
  EXPECT_EQ(turn["turns"][0]["role"].toString(), "user");
  EXPECT_EQ(turn["turns"][0]["parts"][0]["text"].toString(), "Speak slowly: Hello");
  EXPECT_EQ(turn["turnComplete"], QJsonValue(true));

  // One rate report, then one chunk per audio part in the order they arrived.
  EXPECT_EQ(heard.events, QStringList({"rate 24000", "chunk 480", "chunk 960"}));
  const TTSResult& result = *outcome.result;
  EXPECT_EQ(result.sampleRate, 24000);
  EXPECT_EQ(result.samples.size(), 720u);
  EXPECT_TRUE(QFileInfo(result.wavURL).fileName().startsWith("tts-geminiLiveStream-"));
  // The WAV file holds a then b at 24000 Hz, mono.
  EXPECT_EQ(test::fileBytes(result.wavURL), makeWAVData(a + b, 24000, 1));
  const TTSMetrics& m = result.metrics;
  EXPECT_EQ(m.engineID, "gemini-3.1-flash-tts-live");
  EXPECT_EQ(m.engineLabel, "Gemini Flash TTS (Live API)");
  EXPECT_EQ(m.modelDescriptor, "model=gemini-3.1-flash-live-preview, voice=Kore, mime=audio/pcm;rate=24000");
  EXPECT_EQ(m.language, "ja");
  // The manual clock never moves, so every timing note reads 0.000 and no real-time factor is
  // given.
  EXPECT_FALSE(m.rtfx) << "no inference time on a clock that stands still";
  // 44 header bytes plus 720 × 2 = 1440 data bytes.
  EXPECT_EQ(m.outputByteCount, 44 + 1440);
  EXPECT_EQ(m.notes, (std::map<QString, QString>{{"setupCompleteSec", "0.000"},
                                                 {"chunks", "2"},
                                                 {"mimeType", "audio/pcm;rate=24000"},
                                                 {"streaming", "true"},
                                                 {"firstAudioSec", "0.000"}}));
  // chars=5 counts "Hello" alone, without the instruction.
  EXPECT_EQ(log.count("[TTS/GeminiLive] connecting (streaming) model=gemini-3.1-flash-live-preview voice=Kore chars=5"), 1);
  EXPECT_EQ(log.count("[TTS/GeminiLive] " + m.oneLineSummary()), 1);
  expectClosedNormally();
  expectKeyNowhere(outcome);
}

TEST_F(Live, ResolvesModelAndVoiceInTheirOrder) {
  UserDefaultsStore::shared().set("geminiLiveTTSModel", "setting-live");
  UserDefaultsStore::shared().set("geminiTTSVoice", "SettingVoice");
  // Closing right after setup ends the run early, since only the setup message is checked.
  onSetup = [](test::WebSocketPeer& p) { p.close(1000); };
  start(hello());
  ASSERT_TRUE(finished());
  const QJsonObject setup = QJsonDocument::fromJson(peer->peers().front()->received[0].toUtf8()).object()["setup"].toObject();
  EXPECT_EQ(setup["model"].toString(), "models/setting-live");
  // "setting-live" is not a 3.1 model, so it gets thinkingBudget 0.
  EXPECT_EQ(setup["generationConfig"]["thinkingConfig"].toObject(), (QJsonObject{{"thinkingBudget", 0}}));
  EXPECT_EQ(setup["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"].toString(),
            "SettingVoice");
}

TEST_F(Live, ASetupThatNeverCompletesTimesOutAfterTenSeconds) {
  onSetup = nullptr;
  start(hello());
  // Waits for the setup to arrive before moving the clock.
  ASSERT_TRUE(peerReceived(1));
  // 9.9 s is still inside the deadline, and the next 0.1 s reaches exactly 10 s.
  clock.advanceSeconds(9.9);
  EXPECT_FALSE(outcome.done);
  clock.advanceSeconds(0.1);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->description(), "Invalid response: setupComplete timed out after 10.0s");
  // No turn is sent without an acknowledged setup.
  EXPECT_EQ(peer->peers().front()->received.size(), 1) << "no turn without an acknowledged setup";
  expectClosedNormally();
}

TEST_F(Live, ATurnThatNeverCompletesTimesOutAfterSixtySeconds) {
  // Audio arrives, but turnComplete never does.
  onTurn = [](test::WebSocketPeer& p) { p.sendText(serverContent({test::inlineAudio(test::rampPCM(4), "audio/pcm")})); };
  start(hello());
  // Two events (rate and chunk) prove the audio was handled before the clock moves.
  ASSERT_TRUE(test::waitUntil([&] { return heard.events.size() == 2; }));
  clock.advanceSeconds(59.5);
  EXPECT_FALSE(outcome.done);
  clock.advanceSeconds(0.5);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->description(), "Invalid response: receive timed out after 60.0s");
  expectClosedNormally();
}

TEST_F(Live, EndsWithTheTypedErrorOfEachWayTheServerStops) {
  const struct {
    std::function<void(test::WebSocketPeer&)> setup, turn;
    TTSError::Code code;
    QString description;
  } cases[] = {
      {[](test::WebSocketPeer& p) { p.sendText(R"({"error":{"message":"model not found"}})"); }, nullptr,
       TTSError::Code::invalidResponse, "Invalid response: setup error: model not found"},
      {nullptr,
       [](test::WebSocketPeer& p) {
         p.sendText(serverContent({test::inlineAudio(test::rampPCM(4), "audio/pcm")}));
         // A server-side close with code 1011 and a reason becomes a network error naming both.
         p.close(1011, "overloaded");
       },
       TTSError::Code::networkError, "Network error: The server closed the connection (code 1011: overloaded)"},
      {nullptr, [](test::WebSocketPeer& p) { p.sendText(serverContent({test::inlineAudio(test::rampPCM(4), "audio/pcm;rate=0")}, true)); },
       TTSError::Code::invalidResponse, "Invalid response: unsupported sample rate 0 Hz"},
      {nullptr, [](test::WebSocketPeer& p) { p.sendText(kTurnComplete); }, TTSError::Code::emptyAudio,
       "Synthesizer returned empty audio."},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so each case's connection is the first entry of peers().
    peer = std::make_unique<test::LoopbackWebSocketServer>(tls->server);
    pointServiceAt(peer->port());
    peer->onMessage = [&c](test::WebSocketPeer& p, const QString& message) {
      if (message.contains("\"setup\"")) {
        if (c.setup) c.setup(p); else p.sendText(R"({"setupComplete":{}})");
      }
      if (message.contains("\"clientContent\"") && c.turn) c.turn(p);
    };
    // Clears the previous outcome; start() replaces the recording task.
    outcome = {};
    start(hello());
    ASSERT_TRUE(finished()) << c.description.toStdString();
    ASSERT_TRUE(outcome.error) << c.description.toStdString();
    EXPECT_EQ(outcome.error->code(), c.code);
    EXPECT_EQ(outcome.error->description(), c.description);
    // The server closed the connection in the network-error case, so the client's close code is
    // not checked there.
    if (c.code != TTSError::Code::networkError) expectClosedNormally();
  }
  // No failing case leaves a WAV file behind.
  EXPECT_TRUE(test::ttsOutputFiles("geminiLiveStream").isEmpty());
}

TEST_F(Live, NeedsAKeyBeforeOpeningASocket) {
  // With the key gone, synthesis must fail before connecting.
  KeychainService::shared().deleteItem(gemini::kAPIKeyAccount);
  start(hello());
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), TTSError::Code::missingAPIKey);
  EXPECT_TRUE(peer->peers().empty());
}

TEST_F(Live, CancellingWhileWaitingClosesTheSocket) {
  CancellationToken cancel;
  start(hello(), cancel);
  // Waits until setup and turn have both arrived, so the engine is waiting for audio when
  // cancelled.
  ASSERT_TRUE(peerReceived(2));
  cancel.cancel();
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), TTSError::Code::networkError);
  EXPECT_TRUE(heard.events.isEmpty());
  expectClosedNormally();
}

TEST_F(Live, KeepsTheKeyOutOfServerErrorTexts) {
  onSetup = [](test::WebSocketPeer& p) {
    // The setup error text carries the key, which must come back redacted.
    p.sendText(compact({{"error", QJsonObject{{"message", "API key not valid: " + kTestKey}}}}));
  };
  start(hello());
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->description(), "Invalid response: setup error: API key not valid: <redacted>");
  expectKeyNowhere(outcome);
}

TEST_F(Live, APeerThatCannotBeReachedOrTrustedIsANetworkError) {
  QDir().mkpath(home.root() + "/other");
  // A second certificate that the client does not trust.
  const auto otherTls = test::makeSelfSignedTls(home.root() + "/other");
  ASSERT_TRUE(otherTls);
  test::LoopbackWebSocketServer stranger(otherTls->server);
  quint16 closedPort = 0;
  {
    // The probe stops listening when this block ends, leaving a port that refuses connections.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    closedPort = probe.serverPort();
  }
  // An untrusted certificate and a refused connection must both be network errors.
  for (const quint16 port : {stranger.port(), closedPort}) {
    pointServiceAt(port);
    outcome = {};
    start(hello());
    ASSERT_TRUE(finished());
    ASSERT_TRUE(outcome.error) << port;
    EXPECT_EQ(outcome.error->code(), TTSError::Code::networkError) << outcome.error->description().toStdString();
    expectKeyNowhere(outcome);
  }
  // The untrusted server never records a WebSocket peer.
  EXPECT_TRUE(stranger.peers().empty());
}
