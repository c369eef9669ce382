// The parallel chunked form of the REST engine against a loopback HTTPS peer whose answers
// the test releases one by one, so arrival orders are the test's choice, not the machine's.
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <map>

#include "CloudPeer.h"
#include "foundation/Log.h"
#include "tts/GeminiTTSEngine.h"

using namespace parlwise;

namespace {

const QByteArray kPath = "/v1beta/models/gemini-3.1-flash-tts-preview:generateContent";

// Chunks at "|", as the read-aloud side's chunker would cut sentences.
QStringList barChunks(const QString& text, int, int) {
  // Both size arguments are ignored. Each piece is trimmed and blank pieces are dropped, so " | \n
  // " yields no chunks at all, which AnEmptyTextSendsNothing relies on.
  QStringList chunks;
  for (const QString& piece : text.split('|'))
    if (!piece.trimmed().isEmpty()) chunks << piece.trimmed();
  return chunks;
}

// Reads contents[0].parts[0].text of the posted JSON. A body that is not such an object gives an
// empty string, which matches no entry in answers and so draws a 404.
QString promptOf(const test::HttpRequest& request) {
  return QJsonDocument::fromJson(request.body).object()["contents"][0]["parts"][0]["text"].toString();
}

class Streaming : public test::RestPeerTest {
 protected:
  void SetUp() override {
    test::RestPeerTest::SetUp();
    if (IsSkipped()) return;
    // Answers are looked up by the full composed prompt. A chunk sent without the fixture's
    // instruction, or with an altered transcript, therefore misses and gets 404 "no such chunk"
    // rather than audio.
    server->route("POST", kPath, [this](const test::HttpRequest& r) {
      const auto it = answers.find(promptOf(r));
      return it == answers.end() ? test::HttpResponse::withBody(404, "no such chunk") : it->second;
    });
    // Debug logging is switched on so the per-chunk "arrived" lines that tests wait on get
    // written. TearDown switches it off again before the base class tears down.
    log::setDebugLoggingEnabled(true);
  }
  void TearDown() override {
    log::setDebugLoggingEnabled(false);
    test::RestPeerTest::TearDown();
  }
  // Chunk `text` answers with `pcm`, held until release(text) when `held`.
  void answer(const QString& text, const QByteArray& pcm, bool held = true, const QString& mime = "audio/L16;rate=24000") {
    test::HttpResponse response = test::HttpResponse::json(test::audioAnswer(pcm, mime));
    // The hold is keyed by the chunk's plain text, not its prompt, so server->release("two") frees
    // the answer for "two" whatever instruction wraps it.
    if (held) response.heldUntil = text.toUtf8();
    // The key is composed with the fixture's current extraInstruction, so that field must be set
    // before answer or fail is called, or the stored key will not match what the engine sends.
    answers[GeminiTTSEngine::composePrompt(text, extraInstruction)] = response;
  }
  void fail(const QString& text, test::HttpResponse response, bool held = false) {
    if (held) response.heldUntil = text.toUtf8();
    answers[GeminiTTSEngine::composePrompt(text, extraInstruction)] = response;
  }
  // The run uses language "en" and the fixture's instruction. Chunk sizes are 160 target and 240
  // maximum, and both reappear in the result's metrics notes.
  void start(const QString& text, int parallelism) {
    TTSRequest request;
    request.text = text;
    request.language = "en";
    request.extraInstruction = extraInstruction;
    // The rate callback logs "rate N" and the chunk callback logs "chunk i" and appends the PCM.
    // Comparing events and handed therefore shows both the order and the bytes the engine hands
    // over.
    auto streaming = engine.synthesizeStreaming(
        request, parallelism, 160, 240, [this](int rate) { events << QString("rate %1").arg(rate); },
        [this](int index, const QByteArray& pcm) {
          events << QString("chunk %1").arg(index);
          handed += pcm;
        },
        barChunks);
    // The task is kept in the fixture so it stays alive while the test releases answers. record
    // fills outcome when the task ends.
    recording.emplace(test::record(std::move(streaming), outcome));
  }
  bool finished() { return test::waitUntil([&] { return outcome.done; }); }
  // Also gives up when the run has ended, and says why.
  bool requestsReach(int n) {
    // The wait also stops when the run ends early. The count is then checked a second time, so a
    // run that ended with fewer than n requests returns false and reports its error instead of
    // passing.
    const bool reached = test::waitUntil([&] { return server->requestCount(kPath) >= n || outcome.done; }) &&
                         server->requestCount(kPath) >= n;
    if (!reached && outcome.error) ADD_FAILURE() << outcome.error->description().toStdString();
    return reached;
  }
  QStringList requestedChunks() {
    QStringList prompts;
    for (const auto& r : server->requests()) prompts << promptOf(r);
    return prompts;
  }

  // The server thread reads this map during a run, so every entry has to be in place before
  // start() is called.
  std::map<QString, test::HttpResponse> answers;  // by prompt; read by the server's thread during a run
  std::optional<QString> extraInstruction;
  GeminiTTSEngine engine{std::nullopt, std::nullopt, clock};
  QStringList events;
  QByteArray handed;
  test::SynthesisRun outcome;
  std::optional<QCoro::Task<>> recording;
};

}  // namespace

TEST_F(Streaming, HandsChunksOverInTextOrderWhateverOrderTheyArrive) {
  extraInstruction = "calm";
  // The three chunks are 240, 480 and 120 samples. Chunk 2's 120 samples are the 240 bytes that
  // the "arrived" log line below reports.
  const QByteArray pcm[] = {test::rampPCM(240, 0), test::rampPCM(480, 1000), test::rampPCM(120, 2000)};
  const QString texts[] = {"zero", "one", "two"};
  // All three answers are held by default, so no chunk can arrive until the test releases it.
  for (int i = 0; i < 3; ++i) answer(texts[i], pcm[i]);
  start("zero | one | two", 3);
  ASSERT_TRUE(requestsReach(3));
  for (const QString& text : texts)
    EXPECT_TRUE(requestedChunks().contains(GeminiTTSEngine::composePrompt(text, QString("calm"))))
        << "the notes go with every chunk";

  // The last chunk is released first. It arrives and is logged, but it cannot be handed over while
  // chunks 0 and 1 are still missing.
  server->release("two");
  ASSERT_TRUE(test::waitUntil([&] { return log.countStartingWith("[TTS/Gemini stream] chunk #2 arrived bytes=240 sr=24000") == 1; }));
  EXPECT_TRUE(events.isEmpty()) << "chunk 2 waits for the chunks before it";
  server->release("zero");
  // Releasing "zero" hands over the rate and chunk 0 only. Chunk 2 stays queued because chunk 1
  // has not arrived.
  ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, QStringList({"rate 24000", "chunk 0"}));
  server->release("one");
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.result) << (outcome.error ? outcome.error->description().toStdString() : "");
  EXPECT_EQ(events, QStringList({"rate 24000", "chunk 0", "chunk 1", "chunk 2"}));

  const QByteArray joined = pcm[0] + pcm[1] + pcm[2];
  EXPECT_EQ(handed, joined);
  const TTSResult& result = *outcome.result;
  EXPECT_TRUE(QFileInfo(result.wavURL).fileName().startsWith("tts-gemini-stream-"));
  EXPECT_EQ(test::fileBytes(result.wavURL), makeWAVData(joined, 24000, 1));
  // 240 + 480 + 120 = 840 samples in one mono stream.
  EXPECT_EQ(result.samples.size(), 840u);
  const TTSMetrics& m = result.metrics;
  EXPECT_EQ(m.modelDescriptor, "model=gemini-3.1-flash-tts-preview, voice=Kore, chunks=3, parallel=3");
  EXPECT_EQ(m.engineID, "gemini-3.1-flash-tts");
  EXPECT_EQ(m.sampleCount, 840);
  // The WAV file is a 44-byte header followed by the joined PCM.
  EXPECT_EQ(m.outputByteCount, 44 + joined.size());
  EXPECT_EQ(m.notes, (std::map<QString, QString>{{"chunks", "3"},
                                                 {"parallelism", "3"},
                                                 {"targetChunkSize", "160"},
                                                 {"maxChunkSize", "240"},
                                                 {"firstChunkSec", "0.000"},
                                                 {"streaming", "true"}}));
  // chars=16 counts the whole input "zero | one | two", separators included, not the 11 characters
  // of the chunk texts.
  EXPECT_EQ(log.count("[TTS/Gemini] streaming 3 chunks parallel=3 chars=16 model=gemini-3.1-flash-tts-preview voice=Kore"), 1);
  EXPECT_EQ(log.count("[TTS/Gemini stream] " + m.oneLineSummary()), 1);
  expectKeyNowhere(outcome);
}

TEST_F(Streaming, StartsANewRequestOnlyWhenOneHasFinished) {
  const QString texts[] = {"a", "b", "c", "d"};
  for (const QString& text : texts) answer(text, test::rampPCM(10));
  start("a|b|c|d", 2);
  // With parallelism 2, only two of the four chunks are sent at first.
  ASSERT_TRUE(requestsReach(2));
  EXPECT_EQ(server->requestCount(kPath), 2);
  // "b" finishes before "a", and that frees a slot at once, so "c" is sent. Nothing is handed
  // over, because chunk 0 has not arrived.
  server->release("b");
  ASSERT_TRUE(requestsReach(3));
  EXPECT_EQ(requestedChunks().last(), "c");
  EXPECT_TRUE(events.isEmpty());
  server->release("a");
  ASSERT_TRUE(requestsReach(4));
  EXPECT_EQ(requestedChunks().last(), "d");
  server->release("c");
  server->release("d");
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(events, QStringList({"rate 24000", "chunk 0", "chunk 1", "chunk 2", "chunk 3"}));
  EXPECT_EQ(outcome.result->metrics.notes.at("parallelism"), "2");
}

TEST_F(Streaming, AFailureMidRunEndsItWithThatErrorAndNoFile) {
  // "a", "b" and "c" answer with held audio. "d" fails with a held 500, so the test chooses when
  // the failure lands.
  for (const QString& text : {"a", "b", "c"}) answer(text, test::rampPCM(10));
  fail("d", test::HttpResponse::withBody(500, "backend exploded", "text/plain"), true);
  start("a|b|c|d", 3);
  for (const char* text : {"a", "b", "c"}) server->release(text);
  // Four events are the rate line plus chunks 0 to 2. These stay handed over even though the run
  // later fails.
  ASSERT_TRUE(test::waitUntil([&] { return events.size() == 4; }));
  ASSERT_TRUE(requestsReach(4));
  server->release("d");
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->description(), "Invalid response: HTTP 500: backend exploded");
  EXPECT_EQ(events, QStringList({"rate 24000", "chunk 0", "chunk 1", "chunk 2"}));
  EXPECT_TRUE(test::ttsOutputFiles("gemini-stream").isEmpty());
  // Unlike the one-shot path, a failing chunk request writes no "[TTS/Gemini] HTTP" line; only the
  // run's error carries the status.
  EXPECT_EQ(log.countStartingWith("[TTS/Gemini] HTTP"), 0) << "chunk requests log nothing";
}

TEST_F(Streaming, ARateLimitedChunkCancelsTheRequestsStillInFlight) {
  // "a" fails with a held 429 whose body gives a 7-second retry. "b" and "c" are also held, so
  // both are still open when "a" fails.
  fail("a", test::HttpResponse::withBody(429, "Please retry in 7s", "text/plain"), true);
  answer("b", test::rampPCM(10));
  answer("c", test::rampPCM(10));
  start("a|b|c", 3);
  ASSERT_TRUE(requestsReach(3));
  server->release("a");
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), TTSError::Code::rateLimited);
  EXPECT_EQ(outcome.error->retryAfterSeconds(), 7);
  EXPECT_EQ(outcome.error->description(), TTSError::rateLimited(7, GeminiTTSEngine::kDefaultModel).description());
  // Those two held exchanges are expected to be aborted, which the server counts as two abandoned
  // responses.
  EXPECT_TRUE(test::waitUntil([&] { return server->abortedResponses() == 2; })) << "the held requests were abandoned";
  EXPECT_TRUE(events.isEmpty());
}

TEST_F(Streaming, ChunksAtDifferentRatesFailTheRun) {
  // Both answers are released at once, one at 24000 Hz and one at 16000 Hz. The second rate cannot
  // join the first, so the run fails with no file.
  answer("a", test::rampPCM(10), false, "audio/L16;rate=24000");
  answer("b", test::rampPCM(10), false, "audio/L16;rate=16000");
  start("a|b", 2);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), TTSError::Code::invalidResponse);
  EXPECT_TRUE(outcome.error->description().contains("sample rate changed")) << outcome.error->description().toStdString();
  EXPECT_TRUE(test::ttsOutputFiles("gemini-stream").isEmpty());
}

TEST_F(Streaming, AnEmptyTextSendsNothing) {
  start(" | \n ", 3);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.error);
  // The text splits into no chunks, so the run fails before any request is made.
  EXPECT_EQ(outcome.error->description(), "Invalid response: empty text after chunking");
  EXPECT_EQ(server->requests().size(), 0);
}

TEST_F(Streaming, OneChunkGoesThroughTheOneShotRequest) {
  const QByteArray pcm = test::rampPCM(50, 7);
  // A single chunk takes the one-shot path, which sends the request's text untrimmed and with no
  // instruction. The route is therefore keyed by the raw " solo ".
  answers[" solo "] = test::HttpResponse::json(test::audioAnswer(pcm, "audio/L16;rate=16000"));
  start(" solo ", 3);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(requestedChunks(), QStringList({" solo "})) << "the request's text, untrimmed";
  EXPECT_EQ(events, QStringList({"rate 16000", "chunk 0"}));
  EXPECT_EQ(handed, pcm);
  EXPECT_TRUE(QFileInfo(outcome.result->wavURL).fileName().startsWith("tts-gemini-1")) << "the one-shot file";
  // One-shot metrics carry HTTP notes such as the status code instead of the streaming notes.
  EXPECT_EQ(outcome.result->metrics.notes.count("streaming"), 0u);
  EXPECT_EQ(outcome.result->metrics.notes.at("http.statusCode"), "200");
}

TEST_F(Streaming, ParallelismBelowOneMeansOneAtATime) {
  answer("a", test::rampPCM(10));
  answer("b", test::rampPCM(10));
  // A parallelism of 0 is treated as 1, so "b" is sent only after "a" has finished.
  start("a|b", 0);
  ASSERT_TRUE(requestsReach(1));
  EXPECT_EQ(server->requestCount(kPath), 1);
  server->release("a");
  ASSERT_TRUE(requestsReach(2));
  server->release("b");
  ASSERT_TRUE(finished());
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->metrics.notes.at("parallelism"), "1");
}
