// The read-aloud service over scripted engines and the real playback: routes, run identity,
// pace notes, streaming feed, errors, analytics, and the local engine with its download.
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScriptedTTSEngines.h"
#include "TestSupport.h"
#include "foundation/Log.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "tts/records/TextChunker.h"
#include "readaloud/service/TTSReadAloudService.h"

using namespace parlwise;
using Phase = TTSReadAloudService::Phase;
using Kind = TTSReadAloudService::EngineKind;

namespace {

// Builds an English request with an optional voice and the other two fields left empty.
TTSRequest request(const QString& text, std::optional<QString> voice = std::nullopt) {
  return TTSRequest{text, QStringLiteral("en"), std::move(voice), {}, {}};
}

// Twelve sentences of 42 or 43 characters, 506 in all (505 once the trailing space is trimmed),
// well above the 240 that still goes as a single request in RouteChoice.
QString longText() {
  QString text;
  for (int i = 0; i < 12; ++i) text += QStringLiteral("This sentence is number %1 of a long text. ").arg(i);
  return text;
}

// Pulls the route name out of the last debug report: the text after "- route: **" (11 characters)
// up to the next "**", so "- route: **live-api**" gives live-api; no report or no marker gives an
// empty string.
QString routeOf(const TTSReadAloudService& s) {
  const QString report = s.lastDebugReport().value_or(QString());
  const qsizetype at = report.indexOf(QStringLiteral("- route: **"));
  if (at < 0) return {};
  const qsizetype from = at + 11;
  return report.mid(from, report.indexOf(QStringLiteral("**"), from) - from);
}

// Shares one store, playback and scripted engine set with the service under test; the ManualClock
// makes elapsed times in the report exact, as the 0.250 s route time in the streaming test shows.
class ReadAloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the sound server of the rigs";
  }
  bool waitPhase(Phase phase) {
    return test::waitUntil([&] { return service.phase() == phase; }, std::chrono::seconds(30));
  }
  // Lets queued work run without waiting for anything in particular.
  static void settle() { test::waitUntil([] { return false; }, std::chrono::milliseconds(50)); }

  QTemporaryDir dir;
  UserDefaultsStore store{dir.filePath("defaults.json")};
  TTSPlayback playback{store};
  test::ScriptedTTSEngines scripted;
  ManualClock clock;
  TTSReadAloudService service{scripted.engines(), playback, store, clock};
};

}  // namespace

TEST_F(ReadAloud, ShortCloudTextTakesOneRequestAndPlaysTheFile) {
  // speak is given untrimmed text; the phase and the trimmed input are already set when it
  // returns, before any engine work.
  service.speak(request(QStringLiteral("  Hello there.\n")), Kind::cloud);
  EXPECT_EQ(service.phase(), Phase::synthesizing);
  EXPECT_EQ(service.lastInputText(), "Hello there.");
  // "Hello there." is 12 characters, the count the usage event also carries.
  EXPECT_EQ(service.lastInputCharCount(), 12);
  ASSERT_TRUE(waitPhase(Phase::ready));
  EXPECT_EQ(routeOf(service), "batch-single");
  ASSERT_EQ(scripted.calls.size(), 1u);
  EXPECT_EQ(scripted.calls[0].kind, "single");
  EXPECT_EQ(scripted.calls[0].model, "gemini-2.5-flash-preview-tts");
  EXPECT_EQ(scripted.calls[0].voice, "Kore");
  EXPECT_EQ(scripted.calls[0].request.text, "Hello there.");
  EXPECT_FALSE(service.lastWAVURL().isEmpty());
  EXPECT_NEAR(service.lastAudioDurationSeconds(), 0.3, 1e-6);
  EXPECT_EQ(playback.currentURL(), service.lastWAVURL());
  EXPECT_TRUE(service.lastDebugReport()->contains(QStringLiteral("### Route extras\n- chunks: 1\n")));
  ASSERT_EQ(scripted.events.size(), 1u);
  EXPECT_EQ(scripted.events[0].first, "tts_usage");
  const QVariantMap expected{{"trigger", "cloud_synthesis"}, {"char_count", 12}, {"voice_id", "Kore"},
                             {"video_export", false}};
  EXPECT_EQ(scripted.events[0].second, expected);
}

TEST_F(ReadAloud, BlankTextLeavesEverythingAsItWas) {
  // The local run and stop leave last-run values to compare against; the blank request that
  // follows must change none of them.
  service.speak(request(QStringLiteral("Kept."), QStringLiteral("Puck")), Kind::local);
  service.stop();
  service.speak(request(QStringLiteral(" \n\t ")), Kind::cloud);
  EXPECT_EQ(service.phase(), Phase::idle);
  EXPECT_EQ(service.lastInputText(), "Kept.");
  EXPECT_EQ(service.lastVoice(), QStringLiteral("Puck"));
  EXPECT_EQ(service.lastEngineKind(), Kind::local);
  EXPECT_EQ(service.lastInputCharCount(), 5);
  // The wait lets any queued work run before checking that no engine call was made.
  settle();
  EXPECT_TRUE(scripted.calls.empty());
}

TEST_F(ReadAloud, RouteChoice) {
  struct Case {
    bool highQuality;
    bool live;
    QString text;
    const char* route;
    const char* call;
  };
  // High quality wins even over the live setting; live takes a short text; otherwise length
  // decides, 240 characters going as one request and 241 being split and streamed, with 160 and
  // 240 in the call label matching the target and maximum chunk sizes the streaming report shows.
  const std::vector<Case> cases{
      {true, true, longText(), "high-quality", "single"},
      {false, true, QStringLiteral("Short."), "live-api", "live"},
      {false, false, longText(), "batch-parallel-streaming", "streaming 3/160/240"},
      {false, false, QString(240, u'a'), "batch-single", "single"},
      {false, false, QString(241, u'a'), "batch-parallel-streaming", "streaming 3/160/240"},
  };
  for (const Case& c : cases) {
    // Both settings are set in every case because the store keeps them from the case before.
    store.set("ttsTabHighQualityMode", c.highQuality);
    store.set("ttsTabUseLiveAPI", c.live);
    scripted.calls.clear();
    service.speak(request(c.text, QStringLiteral("Puck")), Kind::cloud);
    // The route check keeps an older report from passing the wait before this run's report
    // replaces it.
    ASSERT_TRUE(test::waitUntil([&] { return service.phase() == Phase::ready && routeOf(service) == c.route &&
                                             !scripted.calls.empty(); },
                                std::chrono::seconds(30)))
        << c.route;
    EXPECT_EQ(scripted.calls[0].kind, c.call) << c.route;
    EXPECT_EQ(scripted.calls[0].voice, "Puck");
    service.stop();
  }
}

TEST_F(ReadAloud, PaceNotesFollowThePlaybackRate) {
  const QString slight = QStringLiteral(
      "Director's notes: Read the transcript slightly briskly while keeping pronunciation clear. Do not skip, "
      "summarize, or add words.");
  const QString brisk = QStringLiteral(
      "Director's notes: Read the transcript briskly while keeping pronunciation clear. Do not skip, summarize, or add "
      "words.");
  const QString fast = QStringLiteral(
      "Director's notes: Read the transcript at a fast but still clear pace. Do not skip, summarize, or add words.");
  // 1.0 and 1.24 get no note, 1.25 the slight one, 1.5 the brisk one, and 1.75 and 2.0 the fast
  // one.
  const std::vector<std::pair<float, std::optional<QString>>> cases{
      {1.0f, std::nullopt}, {1.24f, std::nullopt}, {1.25f, slight}, {1.5f, brisk}, {1.75f, fast}, {2.0f, fast}};
  for (const auto& [rate, note] : cases) {
    EXPECT_EQ(TTSReadAloudService::pacedRequest(request(QStringLiteral("t")), rate).extraInstruction, note) << rate;
  }
  TTSRequest blank = request(QStringLiteral("t"));
  // An instruction of only whitespace counts as none, so the note replaces it rather than being
  // joined to it.
  blank.extraInstruction = QStringLiteral("  \n");
  EXPECT_EQ(TTSReadAloudService::pacedRequest(blank, 2.0f).extraInstruction, fast);
  TTSRequest own = request(QStringLiteral("t"));
  own.extraInstruction = QStringLiteral("Whisper.");
  // A real instruction is kept, with the note after a newline.
  EXPECT_EQ(TTSReadAloudService::pacedRequest(own, 1.5f).extraInstruction, QStringLiteral("Whisper.\n") + brisk);

  // The cloud request carries the note; the live route never does.
  playback.setRate(1.5f);
  service.speak(request(QStringLiteral("Quick.")), Kind::cloud);
  ASSERT_TRUE(waitPhase(Phase::ready));
  EXPECT_EQ(scripted.calls.back().request.extraInstruction, brisk);
  store.set("ttsTabUseLiveAPI", true);
  service.speak(request(QStringLiteral("Quick.")), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return routeOf(service) == "live-api"; }));
  // An empty optional: the live request got no instruction even at rate 1.5.
  EXPECT_FALSE(scripted.calls.back().request.extraInstruction);
}

TEST_F(ReadAloud, LivePrebufferAndItsReport) {
  // Each case gives rate, expected prebuffer seconds, those seconds as printed with two decimals,
  // and whether the rate is flagged as above real-time delivery, which holds for every rate above
  // 1.0 here.
  const std::vector<std::tuple<float, double, const char*, const char*>> cases{
      {1.0f, 0.35, "0.35", "false"}, {1.01f, 0.8, "0.80", "true"}, {1.25f, 0.8, "0.80", "true"},
      {1.5f, 1.5, "1.50", "true"},   {2.0f, 2.5, "2.50", "true"}};
  store.set("ttsTabUseLiveAPI", true);
  int reports = 0;
  // Every case ends on the same live-api route, so the wait counts report changes instead of
  // matching the route name.
  QObject::connect(&service, &TTSReadAloudService::lastDebugReportChanged, [&] { ++reports; });
  for (const auto& [rate, seconds, text, exceeds] : cases) {
    EXPECT_DOUBLE_EQ(TTSReadAloudService::livePrebufferSeconds(rate), seconds);
    playback.setRate(rate);
    const int before = reports;
    service.speak(request(QStringLiteral("Live text.")), Kind::cloud);
    ASSERT_TRUE(test::waitUntil([&] { return reports > before; })) << rate;
    EXPECT_TRUE(service.lastDebugReport()->contains(QStringLiteral("- prebufferSec: %1\n").arg(text))) << rate;
    const QString report = *service.lastDebugReport();
    EXPECT_TRUE(report.contains(QStringLiteral("- playbackRateExceedsRealtimeDelivery: %1\n").arg(exceeds)));
    EXPECT_TRUE(report.contains(QStringLiteral("- chunks: 3\n")));
    // Three live chunks of 9600 bytes, 28800 bytes in total.
    EXPECT_TRUE(report.contains(QStringLiteral("- totalChunkBytes: %1\n").arg(3 * 9600)));
    // The prebuffer reaches playback as samples at 24000 per second, for example 0.8 s giving
    // 19200.
    EXPECT_EQ(playback.streamingPrebufferSamples(), static_cast<long long>(seconds * 24000)) << rate;
    service.stop();
  }
}

TEST_F(ReadAloud, StreamingStartsPlaybackAtTheFirstAudio) {
  test::Gate gate;
  // The gate holds the cloud engine after its first chunk, letting the test look at the run part
  // way.
  scripted.cloudGate = &gate;
  scripted.announceSampleRateTwice = true;
  service.speak(request(longText()), Kind::cloud);
  // The first chunk has arrived; the engine is held before the next.
  ASSERT_TRUE(test::waitUntil([&] { return gate.hasWaiters(); }));
  EXPECT_EQ(service.phase(), Phase::ready);
  EXPECT_TRUE(playback.isStreamActive());
  EXPECT_EQ(playback.streamingBufferedSamples(), 4800);  // the second announcement did not restart it
  // The streaming file route starts playing at once, with no prebuffer, unlike the live route.
  EXPECT_EQ(playback.streamingPrebufferSamples(), 0);
  // First audio came before this advance, so the report shows it at 0.000 s while the whole route
  // takes 0.250 s.
  clock.advanceSeconds(0.25);
  gate.open();
  ASSERT_TRUE(test::waitUntil([&] { return routeOf(service) == "batch-parallel-streaming"; }));
  // Three chunks of 4800 samples each once the engine has returned.
  EXPECT_EQ(playback.streamingBufferedSamples(), 3 * 4800);
  const QString report = *service.lastDebugReport();
  // The expected chunk count comes from the chunker itself with the same 160 and 240 sizes, so the
  // test follows any change there.
  const auto chunks = chunkTextForSynthesis(longText(), 160, 240).size();
  EXPECT_TRUE(report.contains(QStringLiteral("### Route extras\n- chunks: %1\n- firstAudioElapsedSec: 0.000\n"
                                             "- maxChunkSize: 240\n- targetChunkSize: 160\n")
                                  .arg(chunks)))
      << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("- routeElapsed: 0.250s\n")));
  // The streamed file is not played again; the stream ends once played.
  EXPECT_TRUE(playback.currentURL().isEmpty());
  EXPECT_TRUE(test::waitUntil([&] { return playback.state() == TTSPlayback::State::idle; }));
  EXPECT_EQ(service.phase(), Phase::ready);
}

TEST_F(ReadAloud, StopBetweenFirstAudioAndReturnQueuesNoMore) {
  test::Gate gate;
  scripted.cloudGate = &gate;
  service.speak(request(longText()), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return gate.hasWaiters(); }));
  // Stop lands while the engine is held after its first chunk; playback is idle at once, and what
  // arrives once the gate opens adds nothing: no stream, no usage event and no file.
  service.stop();
  EXPECT_EQ(playback.state(), TTSPlayback::State::idle);
  gate.open();
  settle();
  EXPECT_FALSE(playback.isStreamActive());
  EXPECT_EQ(service.phase(), Phase::idle);
  EXPECT_TRUE(scripted.events.empty());
  EXPECT_TRUE(service.lastWAVURL().isEmpty());
}

TEST_F(ReadAloud, StaleStreamingRunDoesNotStopTheNewRun) {
  test::Gate gate;
  scripted.cloudGate = &gate;
  service.speak(request(longText()), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return gate.hasWaiters(); }));
  // The next run streams all its chunks and is still playing them when the old engine returns.
  scripted.cloudGate = nullptr;
  scripted.streamChunks = 30;
  service.speak(request(longText() + longText()), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return playback.streamingBufferedSamples() == 30 * 4800; }));
  // The old run's return must not end or replace the newer stream.
  gate.open();
  settle();
  EXPECT_TRUE(playback.isStreamActive());
  EXPECT_EQ(playback.state(), TTSPlayback::State::playing);
  EXPECT_EQ(service.phase(), Phase::ready);
}

TEST_F(ReadAloud, ReplacedRunsLateResultIsIgnored) {
  test::Gate gate;
  scripted.cloudGate = &gate;
  service.speak(request(QStringLiteral("First.")), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return gate.hasWaiters(); }));
  scripted.cloudGate = nullptr;
  service.speak(request(QStringLiteral("Second.")), Kind::cloud);
  ASSERT_TRUE(waitPhase(Phase::ready));
  const QString second = service.lastWAVURL();
  // The capture starts after the second run is ready, so the one cancellation line it counts is
  // from the first run's late result.
  test::LogCapture log;
  gate.open();
  settle();
  EXPECT_EQ(service.lastWAVURL(), second);
  // Only the second run's usage event exists.
  EXPECT_EQ(scripted.events.size(), 1u);
  EXPECT_EQ(log.count(QStringLiteral("[TTS/ReadAloudService] cancelled after synthesis")), 1);
}

TEST_F(ReadAloud, StopDuringSynthesisIsNoFailure) {
  test::Gate gate;
  scripted.cloudGate = &gate;
  // The held call will fail, but a stop before it returns leaves the run idle, not failed, and
  // sends no event.
  scripted.cloudError = TTSError::missingAPIKey();
  service.speak(request(QStringLiteral("Text.")), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return gate.hasWaiters(); }));
  service.stop();
  gate.open();
  settle();
  EXPECT_EQ(service.phase(), Phase::idle);
  EXPECT_TRUE(scripted.events.empty());
  EXPECT_TRUE(service.lastWAVURL().isEmpty());
}

// A stop ends the engine's work, not only the run's interest in its result: every route
// hands the run's cancellation to its engine.
TEST_F(ReadAloud, StopCancelsTheRunningEngine) {
  // The local engine is loaded once for the local case; the same gate is handed to the cloud calls
  // and to the local engine so whichever route runs stops at it.
  test::await(service.prepareLocalEngine(Qwen3TTSModelSize::large));
  struct Case {
    const char* route;
    QString text;
    Kind kind;
    bool live;
  };
  const std::vector<Case> cases{{"batch-single", QStringLiteral("Text."), Kind::cloud, false},
                                {"batch-parallel-streaming", longText(), Kind::cloud, false},
                                {"live-api", QStringLiteral("Text."), Kind::cloud, true},
                                {"local-qwen3-full-quality", QStringLiteral("Text."), Kind::local, false}};
  for (const Case& c : cases) {
    store.set("ttsTabUseLiveAPI", c.live);
    test::Gate gate;
    scripted.cloudGate = &gate;
    scripted.localEngines.at(0)->synthesisGate = &gate;
    service.speak(request(c.text), c.kind);
    ASSERT_TRUE(test::waitUntil([&] { return gate.hasWaiters(); })) << c.route;
    // The token is read from the engine's side: the last cloud call's token, or the local engine's
    // last cancel token.
    const CancellationToken engineCancel =
        c.kind == Kind::local ? scripted.localEngines[0]->cancels.back() : scripted.calls.back().cancel;
    EXPECT_FALSE(engineCancel.isCancelled()) << c.route;
    service.stop();
    // Checked right after stop, before the gate opens, so cancellation reaches the engine while it
    // is still working.
    EXPECT_TRUE(engineCancel.isCancelled()) << c.route;
    gate.open();
    settle();
    EXPECT_EQ(service.phase(), Phase::idle) << c.route;
  }
  EXPECT_TRUE(scripted.events.empty());
}

TEST_F(ReadAloud, EngineErrorsAndStreamFailuresAreFailedStates) {
  scripted.cloudError = TTSError::missingAPIKey();
  service.speak(request(QStringLiteral("Text.")), Kind::cloud);
  // The service shows the error's own description and leaves playback idle.
  ASSERT_TRUE(waitPhase(Phase::failed));
  EXPECT_EQ(service.failureMessage(), TTSError::missingAPIKey().description());
  EXPECT_EQ(playback.state(), TTSPlayback::State::idle);

  // The live route logs its failure under its own category first.
  {
    test::LogCapture log;
    // The live setting stays on until it is turned off below.
    store.set("ttsTabUseLiveAPI", true);
    service.speak(request(QStringLiteral("Text.")), Kind::cloud);
    ASSERT_TRUE(test::waitUntil([&] { return log.countStartingWith("[TTS/GeminiLive] streaming failed: ") == 1; }));
    ASSERT_TRUE(waitPhase(Phase::failed));
  }

  // A stream that cannot start fails the run; the engine's late result is reported and ignored.
  store.set("ttsTabUseLiveAPI", false);
  scripted.cloudError.reset();
  // A sample rate of 0 keeps the stream from starting; the engine still returns, and the route
  // report is written with no first audio and no usage event.
  scripted.streamSampleRate = 0;
  service.speak(request(longText()), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return routeOf(service) == "batch-parallel-streaming"; }));
  EXPECT_EQ(service.state(), TTSReadAloudService::State::failed("Failed to start streaming playback."));
  EXPECT_TRUE(service.lastDebugReport()->contains(QStringLiteral("- firstAudioElapsedSec: n/a\n")));
  EXPECT_TRUE(scripted.events.empty());
}

TEST_F(ReadAloud, LiveChunkLogEveryFiftieth) {
  // Debug logging is on for the run and switched back off once its route is reported.
  log::setDebugLoggingEnabled(true);
  store.set("ttsTabUseLiveAPI", true);
  scripted.streamChunks = 120;
  test::LogCapture log;
  service.speak(request(QStringLiteral("Live.")), Kind::cloud);
  ASSERT_TRUE(test::waitUntil([&] { return routeOf(service) == "live-api"; }));
  log::setDebugLoggingEnabled(false);
  // Of 120 chunks only numbers 1, 51 and 101 are logged, each with its running total, for example
  // chunk 51 at 51 × 9600 = 489600 bytes.
  EXPECT_EQ(log.countStartingWith(QStringLiteral("[TTS/ReadAloudService] live chunk #")), 3);
  for (int n : {1, 51, 101}) {
    EXPECT_EQ(log.count(QStringLiteral("[TTS/ReadAloudService] live chunk #%1 bytes=9600 totalBytes=%2")
                            .arg(n)
                            .arg(n * 9600)),
              1)
        << n;
  }
}

TEST_F(ReadAloud, LocalRunNeedsALoadedEngine) {
  test::LogCapture log;
  // With no local engine the run fails with the not-loaded message and logs once.
  service.speak(request(QStringLiteral("Local text.")), Kind::local);
  ASSERT_TRUE(waitPhase(Phase::failed));
  EXPECT_EQ(service.failureMessage(), "Local TTS model is not loaded. Please load the model first.");
  EXPECT_EQ(log.count(QStringLiteral("[TTS/ReadAloudService] local engine not ready")), 1);

  // An engine that exists but is still loading fails the same way and starts no load.
  test::Gate gate;
  scripted.prepareGate = &gate;
  // The prepare is held by the gate, so the engine exists but is still loading when speak is
  // called.
  auto prepare = service.prepareLocalEngine(Qwen3TTSModelSize::small);
  EXPECT_EQ(service.localEngineLoadState().kind, Qwen3TTSEngine::LoadState::Kind::loading);
  service.speak(request(QStringLiteral("Local text.")), Kind::local);
  ASSERT_TRUE(waitPhase(Phase::failed));
  // Speak failed without adding a prepare call on the loading engine.
  EXPECT_EQ(scripted.localEngines.at(0)->prepareCalls, 1);
  // A second prepare while the first still loads asks the same engine again.
  auto second = service.prepareLocalEngine(Qwen3TTSModelSize::small);
  EXPECT_EQ(scripted.localEngines.size(), 1u);
  EXPECT_EQ(scripted.localEngines[0]->prepareCalls, 2);
  gate.open();
  // Both prepares finish once the gate opens, leaving the one engine ready.
  test::await(std::move(prepare));
  test::await(std::move(second));
  EXPECT_EQ(service.localEngineLoadState().kind, Qwen3TTSEngine::LoadState::Kind::ready);
}

TEST_F(ReadAloud, LocalRunSynthesizesWithTheLoadedEngine) {
  test::await(service.prepareLocalEngine(Qwen3TTSModelSize::large));
  EXPECT_EQ(service.localEngineLoadState().kind, Qwen3TTSEngine::LoadState::Kind::ready);
  test::LogCapture log;
  service.speak(request(QStringLiteral("Read me.")), Kind::local);
  ASSERT_TRUE(waitPhase(Phase::ready));
  EXPECT_EQ(routeOf(service), "local-qwen3-full-quality");
  EXPECT_TRUE(service.lastDebugReport()->contains(QStringLiteral(
      "- progressivePlayed: false\n- qualityMode: full-token-generation-then-single-decode\n")));
  // "Read me." is 8 characters; with no voice in the request the log says default.
  EXPECT_EQ(log.count(QStringLiteral("[TTS/ReadAloudService] route=local-qwen3-full-quality chars=8 voice=default")), 1);
  EXPECT_EQ(scripted.localEngines[0]->requests.at(0).text, "Read me.");
  EXPECT_EQ(playback.currentURL(), service.lastWAVURL());
  // Setting the stored voice changes the voice_id of the next run's usage event; with nothing
  // stored the first run reports the service's default.
  store.set("geminiTTSVoice", "Charon");
  service.speak(request(QStringLiteral("Again.")), Kind::local);
  ASSERT_TRUE(test::waitUntil([&] { return scripted.events.size() == 2; }));
  EXPECT_EQ(scripted.events[0].second.value("voice_id"), "Kore");
  EXPECT_EQ(scripted.events[0].second.value("trigger"), "local_synthesis");
  EXPECT_EQ(scripted.events[1].second.value("voice_id"), "Charon");
}

TEST_F(ReadAloud, LocalEngineLifecycle) {
  // Unloading with no engine does nothing and keeps the load state idle.
  test::await(service.unloadLocalEngine());  // no engine: nothing but idle
  EXPECT_EQ(service.localEngine(), nullptr);
  EXPECT_EQ(service.localEngineLoadState(), Qwen3TTSEngine::LoadState::idle());

  test::await(service.prepareLocalEngine(Qwen3TTSModelSize::small));
  test::LogCapture log;
  // A second prepare for the loaded size only logs; the engine's prepare is not called again.
  test::await(service.prepareLocalEngine(Qwen3TTSModelSize::small));
  EXPECT_EQ(log.count(QStringLiteral("[TTS/ReadAloudService] localEngine already ready for small")), 1);
  EXPECT_EQ(scripted.localEngines[0]->prepareCalls, 1);

  // Kept to check its unload count after the switch.
  test::ScriptedLocalEngine* small = scripted.localEngines[0];
  // A prepare for another size unloads the old engine and makes a new one, which becomes the
  // service's engine.
  test::await(service.prepareLocalEngine(Qwen3TTSModelSize::large));
  EXPECT_EQ(small->unloadCalls, 1);
  ASSERT_EQ(scripted.localEngines.size(), 2u);
  EXPECT_EQ(service.localEngine(), scripted.localEngines[1]);
  EXPECT_EQ(service.localEngine()->modelSize(), Qwen3TTSModelSize::large);
  EXPECT_EQ(service.localEngineLoadState().kind, Qwen3TTSEngine::LoadState::Kind::ready);

  test::await(service.unloadLocalEngine());
  EXPECT_EQ(service.localEngine(), nullptr);
  EXPECT_EQ(service.localEngineLoadState(), Qwen3TTSEngine::LoadState::idle());

  // A failed prepare is thrown to the caller; the engine stays and shows the failure.
  scripted.failPrepare = true;
  EXPECT_THROW(test::await(service.prepareLocalEngine(Qwen3TTSModelSize::small)), TTSError);
  ASSERT_NE(service.localEngine(), nullptr);
  EXPECT_EQ(service.localEngineLoadState().kind, Qwen3TTSEngine::LoadState::Kind::failed);
  EXPECT_EQ(service.localEngineLoadState().message, "weights missing");
}

// Both folders already hold a checkpoint stub and weights, so the download fetches nothing, yet
// the task ends at 1.0 and the cache revision goes from 0 to 1.
TEST_F(ReadAloud, DownloadOfCompleteFoldersOnlyRaisesTheRevision) {
  const QString model = scripted.repoFolder("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice");
  const QString codec = scripted.repoFolder("Qwen/Qwen3-TTS-Tokenizer-12Hz");
  ASSERT_TRUE(test::writeCheckpointStub(model));
  ASSERT_TRUE(test::writeSafetensorsStub(codec + "/model.safetensors"));
  service.downloadLocalModel(Qwen3TTSModelSize::small);
  ModelDownloadTask* task = service.localModelDownloadTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->modelID(), "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice");
  // The task reports downloading right after the call, before its work has run.
  EXPECT_TRUE(task->isDownloading());
  ASSERT_TRUE(test::waitUntil([&] { return !task->isDownloading(); }));
  EXPECT_EQ(task->progress(), 1.0);
  EXPECT_EQ(service.localModelCacheRevision(), 1);
  EXPECT_TRUE(scripted.downloads.empty());
}

TEST_F(ReadAloud, DownloadProgressSpansBothRepositories) {
  test::Gate modelGate, codecGate;
  // Each repository download waits on its own gate, in order: model first, then codec.
  scripted.downloadGates = {&modelGate, &codecGate};
  scripted.progressReports = {0.5};
  service.downloadLocalModel(Qwen3TTSModelSize::large);
  ModelDownloadTask* task = service.localModelDownloadTask();
  ASSERT_TRUE(test::waitUntil([&] { return modelGate.hasWaiters(); }));
  // With the model download at a reported 0.5, the task shows 0.4 overall and the scripted speed
  // of 1000.
  EXPECT_DOUBLE_EQ(task->progress(), 0.4);
  EXPECT_DOUBLE_EQ(task->downloadSpeed(), 1000.0);
  // A second request while the first runs keeps the same task and starts nothing.
  service.downloadLocalModel(Qwen3TTSModelSize::small);  // one download at a time
  EXPECT_EQ(service.localModelDownloadTask(), task);
  scripted.progressReports = {0.5, 7.0};
  modelGate.open();
  ASSERT_TRUE(test::waitUntil([&] { return codecGate.hasWaiters(); }));
  // The model part has finished and the codec download now waits at its gate.
  EXPECT_DOUBLE_EQ(task->progress(), 1.0);  // a report above 1 is capped
  scripted.progressReports = {0.5};
  codecGate.open();
  ASSERT_TRUE(test::waitUntil([&] { return !task->isDownloading(); }));
  ASSERT_EQ(scripted.downloads.size(), 2u);
  EXPECT_EQ(scripted.downloads[0].repoID, "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice");
  // The model repository is fetched with this file list into its own repository folder; the codec
  // repository takes a shorter list.
  EXPECT_EQ(scripted.downloads[0].patterns,
            QStringList({"config.json", "*.safetensors", "model.safetensors.index.json", "tokenizer_config.json",
                         "tokenizer.json", "vocab.json", "merges.txt", "added_tokens.json", "special_tokens_map.json",
                         "generation_config.json"}));
  EXPECT_EQ(scripted.downloads[0].destination, scripted.repoFolder("Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"));
  EXPECT_EQ(scripted.downloads[1].repoID, "Qwen/Qwen3-TTS-Tokenizer-12Hz");
  EXPECT_EQ(scripted.downloads[1].patterns, QStringList({"config.json", "*.safetensors", "*.json"}));
  EXPECT_EQ(task->progress(), 1.0);
  // After success the speed goes back to 0, the revision rises once and no error is set.
  EXPECT_EQ(task->downloadSpeed(), 0.0);
  EXPECT_EQ(service.localModelCacheRevision(), 1);
  EXPECT_FALSE(task->error());
}

TEST_F(ReadAloud, DownloadFailureOfTheCodecRepositoryIsWrapped) {
  // Only the codec repository fails, after the model repository has finished.
  scripted.failRepo = QStringLiteral("Qwen/Qwen3-TTS-Tokenizer-12Hz");
  scripted.progressReports = {0.5};
  test::LogCapture log;
  service.downloadLocalModel(Qwen3TTSModelSize::baseLarge);
  ModelDownloadTask* task = service.localModelDownloadTask();
  ASSERT_TRUE(test::waitUntil([&] { return !task->isDownloading(); }));
  // The error names the failed repository after the common prefix; progress stays where the model
  // part left it, at least 0.8, and the cache revision does not rise.
  EXPECT_EQ(task->error(), QStringLiteral("Failed to download: Qwen/Qwen3-TTS-Tokenizer-12Hz: connection reset"));
  EXPECT_GE(task->progress(), 0.8);
  EXPECT_EQ(service.localModelCacheRevision(), 0);
  EXPECT_EQ(log.countStartingWith(QStringLiteral("[TTS/ReadAloudService] local model download failed: Failed to download")),
            1);
}

TEST_F(ReadAloud, CancelledDownloadEndsWithoutAMessage) {
  test::Gate modelGate;
  scripted.downloadGates = {&modelGate};
  service.downloadLocalModel(Qwen3TTSModelSize::voiceDesignLarge);
  ModelDownloadTask* task = service.localModelDownloadTask();
  ASSERT_TRUE(test::waitUntil([&] { return modelGate.hasWaiters(); }));
  // Cancel while the model download is held; once the gate opens the task stops with no error, the
  // codec repository is never fetched and the revision stays 0.
  task->cancel();
  modelGate.open();
  settle();
  EXPECT_FALSE(task->isDownloading());
  EXPECT_FALSE(task->error());
  EXPECT_EQ(scripted.downloads.size(), 1u);
  EXPECT_EQ(service.localModelCacheRevision(), 0);
}

// A run that finishes while a dictation records must not play into the microphone; the
// file stays for a later play, and streamed speech does not start either.
TEST_F(ReadAloud, NothingStartsPlayingWhileTheHoldIsOn) {
  bool recording = true;
  // The hold reads recording by reference, so flipping it later changes what the service sees with
  // no new setter call.
  service.setPlaybackHold([&] { return recording; });
  service.speak(request(QStringLiteral("Hello there.")), Kind::cloud);
  // The file run still completes and keeps its file; only playback is held back.
  ASSERT_TRUE(waitPhase(Phase::ready));
  EXPECT_FALSE(service.lastWAVURL().isEmpty());
  settle();
  EXPECT_TRUE(playback.currentURL().isEmpty());
  EXPECT_EQ(playback.state(), TTSPlayback::State::idle);

  service.speak(request(longText()), Kind::cloud);
  // The streaming run ends idle rather than ready while the hold is on, with no stream opened.
  ASSERT_TRUE(waitPhase(Phase::idle));
  settle();
  EXPECT_FALSE(playback.isStreamActive());
  EXPECT_EQ(playback.state(), TTSPlayback::State::idle);

  // Once the hold is off, a new run plays its file as usual.
  recording = false;
  service.speak(request(QStringLiteral("Hello there.")), Kind::cloud);
  ASSERT_TRUE(waitPhase(Phase::ready));
  EXPECT_EQ(playback.currentURL(), service.lastWAVURL());
}
