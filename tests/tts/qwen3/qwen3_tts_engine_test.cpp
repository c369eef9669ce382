// The whole local road with tiny parts: a seeded talker with the real Qwen3 vocabulary, tiny
// codec packages, text in and a WAV out whose length follows the frames generated.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>

#include "LogCapture.h"
#include "TalkerCheckpoints.h"
#include "TaskOutcome.h"
#include "TestSupport.h"
#include "LocalModelCache.h"
#include "tts/qwen3/Qwen3TTSEngine.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise {
namespace {

class LocalRoad : public ::testing::Test {
 protected:
  // Runs once for the suite. It points both cache variables into one temporary directory, then
  // fills it with tiny packages for three sizes. Large is not among them, and only
  // EngineStatesAndErrors uses large, without preparing it.
  static void SetUpTestSuite() {
    root_ = new QTemporaryDir;
    qputenv("QWEN3_TTS_CACHE_DIR", root_->path().toUtf8());
    qputenv("XDG_CACHE_HOME", (root_->path() + "/caches").toUtf8());
    // The base talker is as wide as the tiny speaker encoder's vector.
    test::populateLocalModelCache(root_->path(), {{Qwen3TTSModelSize::small, {}},
                                                  {Qwen3TTSModelSize::baseLarge, {"--hidden", "256"}},
                                                  {Qwen3TTSModelSize::voiceDesignLarge, {}}});
  }
  // Deleting the QTemporaryDir removes every cached package with it.
  static void TearDownTestSuite() { delete root_; }

  // Gives an engine whose prepare has finished. Each test then swaps the talker's uniform source
  // so that the number of generated frames is scripted.
  static std::unique_ptr<Qwen3TTSEngine> readyEngine(Qwen3TTSModelSize size = Qwen3TTSModelSize::small) {
    auto engine = std::make_unique<Qwen3TTSEngine>(size);
    test::await(engine->prepare());
    return engine;
  }

  static inline QTemporaryDir* root_ = nullptr;
};

TEST_F(LocalRoad, TextInWavOutWithTheFramesGenerated) {
  test::LogCapture log;
  auto engine = std::make_unique<Qwen3TTSEngine>(Qwen3TTSModelSize::small);
  std::vector<Qwen3TTSEngine::LoadState> states;
  // Every reported state is recorded. The lambda holds engine and states by reference, so both
  // must outlive the connection.
  QObject::connect(engine.get(), &Qwen3TTSEngine::loadStateChanged, [&] { states.push_back(engine->loadState()); });
  test::await(engine->prepare());
  EXPECT_EQ(engine->loadState(), Qwen3TTSEngine::LoadState::ready());
  ASSERT_TRUE(engine->modelLoadSeconds());
  EXPECT_EQ(log.count("LM cache hit: Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"), 1);
  EXPECT_EQ(log.count("Tokenizer cache hit"), 1);
  EXPECT_EQ(log.count("CoreML mlpackages cache hit"), 1);
  // Runs pending events so that queued loadStateChanged deliveries reach the lambda before states
  // is read.
  QCoreApplication::processEvents();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), Qwen3TTSEngine::LoadState::downloading(0, "Preparing…"));

  // 0 frames checks the empty case: no samples and a WAV holding only the 44-byte header. 7 frames
  // gives 7 * 1920 = 13440 samples and 44 + 2 * 13440 = 26924 bytes, at two bytes per sample.
  for (int64_t frames : {0, 7}) {
    engine->pipeline()->lm().setUniformSource(test::endingAt(frames));
    // The last two fields are the reference audio and the instruction, both absent here.
    TTSRequest request{"Hello there.", "en-US", QString("ryan"), std::nullopt, std::nullopt};
    const TTSResult result = test::await(engine->synthesize(request));
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.samples.size(), size_t(frames * 1920));
    EXPECT_EQ(QFileInfo(result.wavURL).size(), 44 + 2 * frames * 1920);
    EXPECT_TRUE(QFileInfo(result.wavURL).fileName().startsWith("tts-qwen3-tts-"));
    const TTSMetrics& m = result.metrics;
    EXPECT_EQ(m.engineID, "qwen3-tts-native");
    EXPECT_EQ(m.modelDescriptor, "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice + Qwen/Qwen3-TTS-Tokenizer-12Hz");
    EXPECT_EQ(m.outputByteCount, 44 + 2 * frames * 1920);
    EXPECT_EQ(m.sampleCount, frames * 1920);
    EXPECT_EQ(m.notes.size(), 25u);
    EXPECT_EQ(m.notes.at("audio_tokens"), QString::number(frames));
    EXPECT_EQ(m.notes.at("speaker"), "ryan");
    // "ryan" gives speaker id 3061, and "en-US" gives english with id 2050.
    EXPECT_EQ(m.notes.at("speaker_id"), "3061");
    EXPECT_EQ(m.notes.at("language"), "english");
    EXPECT_EQ(m.notes.at("language_id"), "2050");
    EXPECT_EQ(m.notes.at("variant"), "custom");
    // With no frame override the limit for this request is 12 * 4 + 128 = 176 steps.
    EXPECT_EQ(m.notes.at("max_steps"), QString::number(12 * 4 + 128));
    EXPECT_EQ(m.notes.at("codebooks"), "16");
  }
  // One prompt-structure line for each of the two synthesize calls.
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 Pipeline] prompt structure: role_header_OK=true, close_tail_OK=true"), 2);
}

TEST_F(LocalRoad, StreamedChunksAndTheFullDecode) {
  auto engine = readyEngine();
  engine->pipeline()->lm().setUniformSource(test::endingAt(5));
  std::vector<size_t> chunkSamples;
  std::mutex lock;
  // After the request come no frame override, chunks of 2 frames and the chunk callback. The mutex
  // guards chunkSamples in case the callback runs on another thread.
  const TTSResult result = test::await(engine->synthesize({"Hi.", "ja", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, 2,
                                                          [&](const std::vector<float>& samples, int rate) {
                                                            std::lock_guard guard(lock);
                                                            EXPECT_EQ(rate, 24000);
                                                            chunkSamples.push_back(samples.size());
                                                          }));
  // Five frames in chunks of two arrive as 2, 2 and the remaining 1, at 1920 samples per frame.
  EXPECT_EQ(chunkSamples, (std::vector<size_t>{2 * 1920, 2 * 1920, 1920}));
  EXPECT_EQ(result.samples.size(), 5u * 1920);
  EXPECT_EQ(result.metrics.notes.at("streaming_probe"), "yes");
  EXPECT_EQ(result.metrics.notes.at("stream_chunk_frames"), "2");
  // With no speaker in the request the engine reports serena.
  EXPECT_EQ(result.metrics.notes.at("speaker"), "serena");
}

TEST_F(LocalRoad, AFrameOverrideCapsTheSteps) {
  auto engine = readyEngine();
  // The source would end only after 1000 frames, so the override of 3 alone stops the loop, giving
  // 3 * 1920 samples.
  engine->pipeline()->lm().setUniformSource(test::endingAt(1000));
  const TTSResult result = test::await(engine->synthesize({"Hi.", "ja", std::nullopt, std::nullopt, std::nullopt}, 3));
  EXPECT_EQ(result.samples.size(), 3u * 1920);
  EXPECT_EQ(result.metrics.notes.at("max_steps"), "3");
  EXPECT_EQ(result.metrics.notes.at("prefix_probe"), "yes");
}

// A stop, or a newer request, ends the running generation at once.
TEST_F(LocalRoad, StopAndNewerRequestsEndTheRunningGeneration) {
  auto engine = readyEngine();
  // A million frames means the source in effect never ends, so only cancellation can finish this
  // generation.
  engine->pipeline()->lm().setUniformSource(test::endingAt(1000000));
  std::atomic<int> chunks = 0;
  const auto counting = [&](const std::vector<float>&, int) { ++chunks; };
  test::Outcome<TTSResult> first;
  const TTSRequest longText{QString(2000, 'a'), "en", std::nullopt, std::nullopt, std::nullopt};
  // track fills first when the task finishes, without blocking; running keeps that task alive.
  auto running = test::track(engine->synthesize(longText, std::nullopt, 1, counting), first);
  // Waiting for two chunks makes sure generation is under way before the stop is sent.
  ASSERT_TRUE(test::waitUntil([&] { return chunks >= 2; }));
  engine->cancelSynthesis();
  ASSERT_TRUE(test::waitUntil([&] { return first.done; }));
  EXPECT_FALSE(first.value);
  EXPECT_EQ(first.error, CancellationError().what());
  // Fewer than 100 one-frame chunks shows that generation ended at the stop, long before the
  // scripted end.
  EXPECT_LT(chunks, 100);

  chunks = 0;
  test::Outcome<TTSResult> older;
  auto olderTask = test::track(engine->synthesize(longText, std::nullopt, 1, counting), older);
  ASSERT_TRUE(test::waitUntil([&] { return chunks >= 2; }));
  test::Outcome<TTSResult> newer;
  // Starting a second request while the first runs must cancel the older one, while the newer one,
  // capped at 2 frames, completes normally.
  auto newerTask = test::track(engine->synthesize({"Hi.", "en", std::nullopt, std::nullopt, std::nullopt}, 2), newer);
  ASSERT_TRUE(test::waitUntil([&] { return older.done && newer.done; }));
  EXPECT_EQ(older.error, CancellationError().what());
  ASSERT_TRUE(newer.value) << newer.error.toStdString();
  EXPECT_EQ(newer.value->samples.size(), 2u * 1920);
}

TEST_F(LocalRoad, VariantsChooseTheirInputs) {
  test::LogCapture log;
  auto design = readyEngine(Qwen3TTSModelSize::voiceDesignLarge);
  design->pipeline()->lm().setUniformSource(test::endingAt(1));
  // With an instruction the voice-design variant drops the requested "ryan" and reports none for
  // both speaker fields; the spaces around the instruction still leave it non-empty.
  auto result = test::await(design->synthesize({"Hi.", "de", QString("ryan"), std::nullopt, QString("  a calm low voice ")}));
  EXPECT_EQ(result.metrics.notes.at("voice_design"), "yes");
  EXPECT_EQ(result.metrics.notes.at("speaker"), "none");
  EXPECT_EQ(result.metrics.notes.at("speaker_id"), "none");
  EXPECT_NE(result.metrics.notes.at("instruct_tokens"), "0");
  // An instruction of only whitespace counts as none: voice design is off and no instruction
  // tokens are used.
  result = test::await(design->synthesize({"Hi.", "de", std::nullopt, std::nullopt, QString(" \n ")}));
  EXPECT_EQ(result.metrics.notes.at("voice_design"), "no");
  EXPECT_EQ(result.metrics.notes.at("instruct_tokens"), "0");

  auto base = readyEngine(Qwen3TTSModelSize::baseLarge);
  base->pipeline()->lm().setUniformSource(test::endingAt(2));
  // One second of reference audio at 24000 Hz whose transcript is blank.
  TTSRequest::ReferenceAudio blank{std::vector<float>(24000, 0.1f), 24000, "  "};
  result = test::await(base->synthesize({"Hi.", "fr", QString("Serena"), blank, std::nullopt}));
  // A blank transcript does not turn cloning on. The engine logs the fallback line once and uses
  // the preset, "Serena" giving id 3066, yet voiceCloningMode in the metrics is still true.
  EXPECT_EQ(result.metrics.notes.at("voice_cloning"), "no");
  EXPECT_EQ(result.metrics.notes.at("speaker_id"), "3066");
  EXPECT_TRUE(result.metrics.voiceCloningMode);
  EXPECT_EQ(log.count("[TTS/Qwen3 Pipeline] Base variant with reference audio — ICL not implemented yet (Phase 3a 後半), falling back to speaker preset"), 1);

  // With a transcript the reference is encoded and its speaker vector taken, and the talker
  // continues the recording: the WAV holds the new frames only, never the reference's 12.
  base->pipeline()->lm().setUniformSource(test::endingAt(4));
  std::vector<float> recording(24000, 0.1f);
  // 24000 samples make 12 whole frames of 1920, with the half frame left over as the
  // icl_ref_frames check shows. Each frame's first sample gets its own value, 40 to 51.
  for (size_t t = 0; t < 12; ++t) recording[t * 1920] = float(40 + t);
  TTSRequest::ReferenceAudio spoken{recording, 24000, " the words "};
  result = test::await(base->synthesize({"Hi.", "fr", QString("ryan"), spoken, std::nullopt}));
  EXPECT_EQ(result.samples.size(), 4u * 1920);
  EXPECT_EQ(result.metrics.notes.at("voice_cloning"), "yes");
  EXPECT_EQ(result.metrics.notes.at("icl_ref_frames"), "12");
  EXPECT_EQ(result.metrics.notes.at("audio_tokens"), "4");
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 LM] ICL segment: T_ref=12, "), 1);
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 LM] generateWithICL start: textTokens="), 1);
  // The end code at step 4 matches the 4 new frames returned.
  EXPECT_EQ(log.count("[TTS/Qwen3 LM/ICL] EOS detected at step=4 — stopping"), 1);
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 Pipeline] ref audio encoded: frames=12, elapsed="), 1);
  EXPECT_EQ(log.countStartingWith("[TTS/Qwen3 Pipeline] speaker embedding extracted: dim=256, elapsed="), 1);
}

TEST_F(LocalRoad, EngineStatesAndErrors) {
  // This engine is never prepared, so synthesize must fail with modelNotLoaded and the state must
  // stay idle.
  Qwen3TTSEngine engine(Qwen3TTSModelSize::large);
  try {
    test::await(engine.synthesize({"Hi.", "en", std::nullopt, std::nullopt, std::nullopt}));
    ADD_FAILURE() << "synthesized without a model";
  } catch (const TTSError& e) {
    EXPECT_EQ(e.code(), TTSErrorCode::modelNotLoaded);
  }
  EXPECT_EQ(engine.loadState(), Qwen3TTSEngine::LoadState::idle());

  // 0.79 still reports downloading with that fraction, while 0.8 switches to loading, so the
  // switch lies between the two values.
  const std::vector<std::pair<double, Qwen3TTSEngine::LoadState>> progress{
      {0.79, Qwen3TTSEngine::LoadState::downloading(0.79, "m")}, {0.8, Qwen3TTSEngine::LoadState::loading("m")}};
  for (const auto& [fraction, state] : progress) {
    engine.applyProgress("m", fraction);
    EXPECT_EQ(engine.loadState(), state);
  }

  // A loader that fails leaves `failed` with its description; a later report changes nothing.
  Qwen3TTSEngine failing(Qwen3TTSModelSize::large, [](Qwen3TTSModelSize, Qwen3TTSPipeline::Progress)
                                                       -> QCoro::Task<std::shared_ptr<Qwen3TTSPipeline>> {
    throw Qwen3TTSDownloadError::failedToDownload("Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice: offline");
    // The co_return after the throw makes the lambda a coroutine, so the exception is stored in
    // the task and surfaces when prepare is awaited.
    co_return std::shared_ptr<Qwen3TTSPipeline>();
  });
  EXPECT_THROW(test::await(failing.prepare()), Qwen3TTSDownloadError);
  // The failed state carries the error's own text, beginning with "Failed to download: ".
  EXPECT_EQ(failing.loadState(), Qwen3TTSEngine::LoadState::failed("Failed to download: Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice: offline"));
  failing.applyProgress("late", 0.5);
  EXPECT_EQ(failing.loadState().kind, Qwen3TTSEngine::LoadState::Kind::failed);
  // unload leaves the failed state and returns the engine to idle.
  test::await(failing.unload());
  EXPECT_EQ(failing.loadState(), Qwen3TTSEngine::LoadState::idle());
}

}  // namespace
}  // namespace parlwise
