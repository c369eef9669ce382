// The engine over tiny scripted GGUF models placed where the catalog expects its files (or
// served by a loopback hub): loading, admission of one inference at a time, deferred unloads,
// chat, and speculative decoding against a draft.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <llama.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <mutex>

#include "LoopbackHub.h"
#include "LoopbackHttpServer.h"
#include "TestSupport.h"
#include "AnsweringModel.h"
#include "LogCapture.h"
#include "TaskOutcome.h"
#include "TinyGgufModel.h"
#include <gguf.h>

#include "foundation/Log.h"
#include "foundation/UserDefaultsStore.h"
#include "ml/LlamaBackend.h"
#include "refinement/RefinementPrompts.h"
#include "refinement/llamacpp/LlamaCppDecoding.h"
#include "refinement/llamacpp/LlamaCppEngine.h"
#include "refinement/llamacpp/LlamaCppEngineError.h"

using namespace parlwise;
using test::await;
using test::Outcome;
using test::track;

namespace {

// Catalog identifiers used throughout; kDraft is the draft expected to be fetched and loaded
// alongside kQwen35.
const QString kQwen3 = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
const QString kQwen35 = "llamacpp/Qwen3.5-9B-Q4_K_M";
const QString kDraft = "llamacpp/Qwen3.5-2B-Q4_K_M";

// Dereferences the row without a check, so it is called only with identifiers the catalog holds.
QString modelPath(const QString& id) {
  const auto row = LlamaCppCatalog::modelInfo(id);
  return LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + "/" + row->ggufFilename;
}

// Loads only the qwen2 vocabulary, once per suite, so tests can count prompt tokens and compare
// them with the engine's metrics. Each test gets its own temporary home, so models cached by one
// test are not seen by another.
class LlamaCppEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ml::ensureLlamaBackend();
    auto params = llama_model_default_params();
    params.vocab_only = true;
    const QString path = test::llamaModelsDir() + "/ggml-vocab-qwen2.gguf";
    vocabModel_ = llama_model_load_from_file(path.toUtf8().constData(), params);
    ASSERT_TRUE(vocabModel_);
    vocab_ = llama_model_get_vocab(vocabModel_);
  }
  static void TearDownTestSuite() { llama_model_free(vocabModel_); }

  test::TemporaryHome home_;
  static inline llama_model* vocabModel_ = nullptr;
  static inline const llama_vocab* vocab_ = nullptr;
};

}  // namespace

// An unknown identifier fails with its own code and message and leaves the engine neither loading
// nor available, and a chat then yields no answer.
TEST_F(LlamaCppEngineTest, UnknownModelFailsBeforeAnythingChanges) {
  LlamaCppEngine engine;
  try {
    await(engine.load("llamacpp/Nope"));
    FAIL();
  } catch (const LlamaCppEngineError& e) {
    EXPECT_EQ(e.code(), LlamaCppEngineErrorCode::unknownModel);
    EXPECT_STREQ(e.what(), "Unknown llama.cpp model: llamacpp/Nope");
  }
  EXPECT_FALSE(engine.isLoading());
  EXPECT_FALSE(engine.isAvailable());
  EXPECT_FALSE(await(engine.chat("s", "u", 50)));
}

// A GGUF whose vocabulary repeats a token text (a fuzzing finding) is refused with its reason;
// llama.cpp itself aborts the process on it.
TEST_F(LlamaCppEngineTest, AVocabularyWithARepeatedTokenIsRefusedNotAborted) {
  // Copies the vocabulary file's tokens, sets the second to the first's text and writes the result
  // as a new GGUF, which the engine must refuse with an error.
  const QString source = test::llamaModelsDir() + "/ggml-vocab-qwen2.gguf";
  gguf_context* ctx = gguf_init_from_file(source.toUtf8().constData(), gguf_init_params{true, nullptr});
  ASSERT_TRUE(ctx);
  const int64_t key = gguf_find_key(ctx, "tokenizer.ggml.tokens");
  ASSERT_GE(key, 0);
  std::vector<std::string> tokens;
  for (size_t i = 0; i < gguf_get_arr_n(ctx, key); ++i) tokens.emplace_back(gguf_get_arr_str(ctx, key, i));
  ASSERT_GT(tokens.size(), 2u);
  tokens[1] = tokens[0];
  std::vector<const char*> texts;
  for (const auto& t : tokens) texts.push_back(t.c_str());
  gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", texts.data(), texts.size());
  const QString damaged = home_.root() + "/repeated.gguf";
  ASSERT_TRUE(gguf_write_to_file(ctx, damaged.toUtf8().constData(), true));
  gguf_free(ctx);

  LlamaCppEngine engine;
  try {
    await(engine.loadFile("llamacpp/Damaged", damaged));
    ADD_FAILURE() << "loaded";
  } catch (const LlamaCppEngineError& e) {
    // The description names both the file and the offending key.
    EXPECT_TRUE(e.description().contains("repeated.gguf: tokenizer.ggml.tokens holds")) << e.description().toStdString();
  }
  EXPECT_FALSE(engine.isLoading());
}

// Loading reports progress 0.95 when done, and the answer is returned without the model's leading
// space.
TEST_F(LlamaCppEngineTest, LoadsACachedModelAndChats) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Hello world"), "");
  LlamaCppEngine engine;
  test::LogCapture log;
  await(engine.load(kQwen3));
  EXPECT_EQ(engine.loadedModelID(), kQwen3);
  EXPECT_FALSE(engine.isLoading());
  EXPECT_EQ(engine.loadingProgress(), 0.95);
  EXPECT_TRUE(engine.isAvailable());
  EXPECT_FALSE(engine.isSpeculativeDecodingActive());
  EXPECT_EQ(log.count("Using cached GGUF: " + modelPath(kQwen3)), 1);
  EXPECT_EQ(log.count("LlamaCppEngine loaded: " + kQwen3), 1);

  EXPECT_EQ(await(engine.chat("s", "u", 50)), QString("Hello world"));
  const auto& m = engine.metrics();
  // The prompt token count matches tokenizing the engine's chat prompt with the same vocabulary
  // and control-marker parsing; two answer tokens are followed by end of generation.
  EXPECT_EQ(m.lastPromptTokens,
            int64_t(tokenize(engine.buildChatPrompt("s", "u").toStdString(), vocab_, true, true).size()));
  EXPECT_EQ(m.lastGenerationTokens, 2);
  EXPECT_EQ(m.lastStopReason, "eos");
  EXPECT_GE(m.lastDecodeCpuPeakPercent, m.lastDecodeCpuAvgPercent);
  EXPECT_GT(m.lastResidentMemoryMB, 0);
  // llama.cpp's own counters are on: they time the prefill and the decode.
  EXPECT_GT(m.lastLlamaPerfPrefillMs, 0);
  EXPECT_GT(m.lastLlamaPerfDecodeMs, 0);

  // Each run starts from empty caches: the same request, the same answer.
  EXPECT_EQ(await(engine.chat("s", "u", 50)), QString("Hello world"));
  // A limit of one token cuts the answer to its first word and records the limit as the stop
  // reason.
  EXPECT_EQ(await(engine.chat("s", "u", 1)), QString("Hello"));
  EXPECT_EQ(engine.metrics().lastStopReason, "max_tokens");
}

// Once the unclosed think block is removed nothing is left, and an empty answer is reported as no
// answer.
TEST_F(LlamaCppEngineTest, ChatOfOnlyAThinkBlockGivesNothing) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, "<think> plan"), "");
  LlamaCppEngine engine;
  await(engine.load(kQwen3));
  EXPECT_FALSE(await(engine.chat("s", "u", 50)));
}

// Three chats are started without waiting; the second and third are queued, each logging once, and
// they finish in the order they arrived.
TEST_F(LlamaCppEngineTest, InferencesRunOneAtATimeInArrivalOrder) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Hello world"), "");
  LlamaCppEngine engine;
  await(engine.load(kQwen3));
  test::LogCapture log;
  std::vector<int> order;
  Outcome<std::optional<QString>> a, b, c;
  auto ta = track(engine.chat("s", "u", 50), a, &order, 1);
  auto tb = track(engine.chat("s", "u", 50), b, &order, 2);
  auto tc = track(engine.chat("s", "u", 50), c, &order, 3);
  EXPECT_EQ(log.count("[llama.cpp] inference queued because another inference is active"), 2);
  ASSERT_TRUE(test::waitUntil([&] { return a.done && b.done && c.done; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (const auto* o : {&a, &b, &c}) EXPECT_EQ(o->value, std::optional<QString>("Hello world"));
}

// Unloading an idle engine frees it at once, returns false and never calls the completion.
TEST_F(LlamaCppEngineTest, UnloadWaitsForTheRunningInference) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Hello world"), "");
  LlamaCppEngine engine;
  await(engine.load(kQwen3));

  // Idle: freed at once, the completion is not kept.
  int idleCompletions = 0;
  EXPECT_FALSE(engine.unload([&] { ++idleCompletions; }));
  EXPECT_FALSE(engine.loadedModelID());
  EXPECT_FALSE(engine.isAvailable());
  EXPECT_EQ(idleCompletions, 0);

  await(engine.load(kQwen3));
  parlwise::log::setDebugLoggingEnabled(true);  // to read the failure's description
  test::LogCapture log;
  Outcome<std::optional<QString>> running, queued;
  auto tr = track(engine.chat("s", "u", 50), running);
  auto tq = track(engine.chat("s", "u", 50), queued);
  int first = 0, second = 0;
  // With a chat running and one queued, unload is deferred and returns true; a second request
  // replaces the first completion, so only the second runs, once, after the running chat ends.
  EXPECT_TRUE(engine.unload([&] { ++first; }));
  EXPECT_TRUE(engine.unload([&] { ++second; }));  // replaces the first completion
  EXPECT_EQ(log.count("[llama.cpp] unload deferred until active inference finishes"), 2);
  EXPECT_FALSE(engine.isAvailable());
  Outcome<std::optional<QString>> late;
  auto tl = track(engine.chat("s", "u", 50), late);
  // After a deferred unload a new chat is refused before it is ever queued, while the queued one
  // fails once the model is gone.
  EXPECT_TRUE(late.done);  // refused at once
  EXPECT_FALSE(*late.value);

  ASSERT_TRUE(test::waitUntil([&] { return running.done && queued.done; }));
  EXPECT_EQ(running.value, std::optional<QString>("Hello world"));
  EXPECT_FALSE(*queued.value);
  EXPECT_EQ(log.count("[llama.cpp] chat failed: LlamaCppEngine not loaded"), 2);  // queued and late
  EXPECT_FALSE(engine.loadedModelID());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Debug logging is restored so later tests log as before.
  parlwise::log::setDebugLoggingEnabled(false);
}

// Missing files come from the hub: the target with its progress, the draft silently.
TEST_F(LlamaCppEngineTest, DownloadsMissingFilesAndLoadsTheDraftForQwen35NineB) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Hello world"), "");
  QTemporaryDir targetRepo, draftRepo;
  const auto targetRow = LlamaCppCatalog::modelInfo(kQwen35);
  const auto draftRow = LlamaCppCatalog::modelInfo(kDraft);
  ASSERT_EQ(test::writeAnsweringModel(kQwen35, " Hello world again", targetRepo.filePath(targetRow->ggufFilename)), "");
  ASSERT_EQ(test::writeAnsweringModel(kDraft, " Hello world again", draftRepo.filePath(draftRow->ggufFilename)), "");
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, targetRow->hfRepoID, "main", targetRepo.path());
  test::serveFolderAsHubRepository(hub, draftRow->hfRepoID, "main", draftRepo.path());
  UserDefaultsStore::shared().set(QStringLiteral("useSpeculativeDecoding"), true);

  {
    // A model without a draft neither fetches the draft file nor turns speculative decoding on.
    LlamaCppEngine other;
    await(other.load(kQwen3));
    EXPECT_FALSE(other.isSpeculativeDecodingActive());
    EXPECT_FALSE(QFileInfo::exists(modelPath(kDraft)));
  }
  LlamaCppEngine engine;
  test::LogCapture log;
  QList<double> progress;
  QObject::connect(&engine, &LlamaCppEngine::loadingProgressChanged, [&] { progress << engine.loadingProgress(); });
  await(engine.load(kQwen35));
  EXPECT_EQ(log.count("Downloading GGUF: " + targetRow->hfRepoID + "/" + targetRow->ggufFilename), 1);
  EXPECT_EQ(log.count("[SpecDec] Downloading draft GGUF: " + draftRow->hfRepoID + "/" + draftRow->ggufFilename), 1);
  ASSERT_FALSE(progress.isEmpty());
  // Progress reaches 1.0 during the download and is set to 0.95 last.
  EXPECT_EQ(progress.back(), 0.95);  // set once the file is there; a draft download moves nothing
  EXPECT_TRUE(progress.contains(1.0));
  EXPECT_TRUE(engine.isSpeculativeDecodingActive());
  EXPECT_EQ(log.count("[SpecDec] Draft model loaded for target " + kQwen35), 1);
  EXPECT_EQ(await(engine.chat("s", "u", 50)), QString("Hello world again"));
  // The three answer tokens are all proposed and accepted by the draft that shares the answer.
  EXPECT_EQ(log.count("[SpecDec] proposed=3 accepted=3 rate=1.00"), 1);

  UserDefaultsStore::shared().set(QStringLiteral("useSpeculativeDecoding"), false);
  // Turning the setting off turns speculative decoding off for the loaded engine at once.
  EXPECT_FALSE(engine.isSpeculativeDecodingActive());

  // A row the hub does not have: the download's error, and loading stops.
  LlamaCppEngine missing;
  // A row the hub does not serve makes loading throw and leaves the engine idle.
  EXPECT_ANY_THROW(await(missing.load("llamacpp/Qwen3-4B-Instruct-2507-Q8_0")));
  EXPECT_FALSE(missing.isLoading());
  EXPECT_FALSE(missing.isAvailable());
  // HF_ENDPOINT is removed so the process environment no longer names this hub after the test.
  qunsetenv("HF_ENDPOINT");
}

// A GGUF cut short (no Content-Length to tell) fails its load and is never used as cached; a
// short file an earlier version kept is fetched again. The next load works.
TEST_F(LlamaCppEngineTest, AShortGgufIsDownloadedAgainAndNeverUsedAsCached) {
  const auto row = LlamaCppCatalog::modelInfo(kQwen3);
  QTemporaryDir served;
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Hello world", served.filePath(row->ggufFilename)), "");
  QFile whole(served.filePath(row->ggufFilename));
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QByteArray body = whole.readAll();
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, row->hfRepoID, "main", served.path());
  const QByteArray resolve = ("/" + row->hfRepoID + "/resolve/main/" + row->ggufFilename).toUtf8();
  auto answered = std::make_shared<std::atomic<int>>(0);
  // The shared counter lets every copy of the handler see the same count: the first request gets a
  // body cut at half its size, later ones the whole file.
  hub.route("GET", resolve, [answered, body](const test::HttpRequest&) {
    return answered->fetch_add(1) == 0 ? test::HttpResponse::cut(body, body.size() / 2)
                                      : test::HttpResponse::withBody(200, body);
  });

  {
    // The cut download must throw and must not leave the file counted as downloaded.
    LlamaCppEngine cut;
    EXPECT_ANY_THROW(await(cut.load(kQwen3)));
    EXPECT_FALSE(LlamaCppCatalog::isModelDownloaded(kQwen3));
  }
  // An earlier version's short file, renamed into place.
  QDir().mkpath(QFileInfo(modelPath(kQwen3)).path());
  // Half the body written under the final name: a short file that the next load must not take as
  // cached.
  QFile partial(modelPath(kQwen3));
  ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
  partial.write(body.left(body.size() / 2));
  partial.close();
  EXPECT_FALSE(LlamaCppCatalog::isModelDownloaded(kQwen3));

  test::LogCapture log;
  LlamaCppEngine engine;
  // The short file is fetched again instead of being used: one download log, and two requests in
  // all for the resolve path.
  await(engine.load(kQwen3));
  EXPECT_EQ(log.count("Using cached GGUF: " + modelPath(kQwen3)), 0);
  EXPECT_EQ(log.count("Downloading GGUF: " + row->hfRepoID + "/" + row->ggufFilename), 1);
  EXPECT_EQ(await(engine.chat("s", "u", 50)), QString("Hello world"));
  EXPECT_TRUE(LlamaCppCatalog::isModelDownloaded(kQwen3));
  EXPECT_EQ(hub.requestCount(resolve), 2);
  qunsetenv("HF_ENDPOINT");
}

// Without a loaded model the input comes back unchanged and no pieces are streamed.
TEST_F(LlamaCppEngineTest, RefineWithoutAModelReturnsTheInput) {
  LlamaCppEngine engine;
  int pieces = 0;
  EXPECT_EQ(await(engine.refineStreaming("some text", {}, "en", {}, [&](const QString&) { ++pieces; })),
            "some text");
  EXPECT_EQ(pieces, 0);
}

// 120 hints are given, but the expected prompt is built from the first 100 alone, and the token
// counts must agree.
TEST_F(LlamaCppEngineTest, RefineStreamsPiecesAndReturnsTheCheckedAnswer) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Hello world."), "");
  LlamaCppEngine engine;
  await(engine.load(kQwen3));
  QStringList hints;
  for (int i = 0; i < 120; ++i) hints << QString("term%1").arg(i);
  QStringList pieces;
  const QString refined = await(engine.refineStreaming("hello world", hints, "en", {}, [&](const QString& p) {
    pieces << p;  // on the decoding thread; the test reads them after the run
  }));
  EXPECT_EQ(refined, "Hello world.");
  EXPECT_EQ(pieces, (QStringList{" Hello", " world", "."}));
  // Only the first 100 hint words reach the prompt.
  const QString system = buildShortSystemPrompt(hints.mid(0, 100), {}, "en");
  const auto expected = tokenize(engine.buildChatPrompt(system, transcriptionEnvelope("hello world")).toStdString(),
                                 vocab_, true, true);
  EXPECT_EQ(engine.metrics().lastPromptTokens, int64_t(expected.size()));
  EXPECT_GT(engine.metrics().lastProcessingTime, 0);
}

// An answer unrelated to the input is rejected, logged without its text, and the input is
// returned.
TEST_F(LlamaCppEngineTest, RejectedAnswerFallsBackToTheInput) {
  ASSERT_EQ(test::writeAnsweringModel(kQwen3, " Completely unrelated banana story instead"), "");
  LlamaCppEngine engine;
  await(engine.load(kQwen3));
  test::LogCapture log;
  EXPECT_EQ(await(engine.refine("hello world", {}, "en", {})), "hello world");
  EXPECT_EQ(log.count("[llama.cpp] Output rejected: <private>. Falling back to original"), 1);
}

// The own refiner gets its fixed system prompt and, as user text, the option tags followed by the
// input; the hints and the language do not reach the prompt.
TEST_F(LlamaCppEngineTest, OwnRefinerGetsTaggedTextOnly) {
  const QString refiner = "llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M";
  ASSERT_EQ(test::writeAnsweringModel(refiner, " Hello world."), "");
  LlamaCppEngine engine;
  await(engine.load(refiner));
  LLMRefinementOptions options;
  options.compressText = true;
  options.removeFillers = true;
  EXPECT_EQ(await(engine.refine("hello world", {"Ignored"}, "de", options)), "Hello world.");
  const auto expected =
      tokenize(engine.buildChatPrompt(QString::fromUtf16(kOwnRefinerSystemPrompt), "[compress] [filler] hello world")
                   .toStdString(),
               vocab_, true, true);
  EXPECT_EQ(engine.metrics().lastPromptTokens, int64_t(expected.size()));
}
