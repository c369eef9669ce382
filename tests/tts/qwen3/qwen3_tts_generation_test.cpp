// The frame loop on a rigged talker: its codec head gives every code-0 logit 0, so scripted
// uniform draws alone decide code 0 (a draw near 1 lands on the end-of-speech code).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "TalkerCheckpoints.h"
#include "foundation/async/Cancellation.h"

namespace parlwise {
namespace {

// One chunk-handler call as recorded: the frame it starts at, how many frames it holds, and
// whether it was flagged final.
struct Chunk {
  size_t start, frames;
  bool isFinal;
  bool operator==(const Chunk&) const = default;
};

class RiggedTalker : public ::testing::Test {
 protected:
  // One checkpoint, with a zeroed codec head, is built for the whole suite; each test loads its
  // own talker from it.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    model_ = new QString(test::makeTalkerCheckpoint(*dir_, "rigged", {"--zero-codec-head"}));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static inline QTemporaryDir* dir_ = nullptr;
  static inline QString* model_ = nullptr;
};

struct LoopCase {
  const char* name;
  int64_t endAt, maxSteps;
  std::optional<int64_t> chunkFrames;
  bool withHandler;
  size_t frames;
  std::vector<Chunk> chunks;
};

TEST_F(RiggedTalker, StopsAtTheEndCodeOrTheLimitAndStreamsChunks) {
  auto lm = test::loadTalker(*model_);
  // Ending at 8 with chunks of 4 gives two chunks, neither final, and no empty last call. Ending
  // at 10 flags the remainder of 2 as final. The step limit of 5 with no chunk size sends all 5
  // frames in one final chunk. Without a handler the chunk size sends nothing.
  const std::vector<LoopCase> cases{
      {"ends at 10, chunks of 4", 10, 100, 4, true, 10, {{0, 4, false}, {4, 4, false}, {8, 2, true}}},
      {"ends at 8, chunks of 4", 8, 100, 4, true, 8, {{0, 4, false}, {4, 4, false}}},
      {"ends at once", 0, 100, 4, true, 0, {}},
      {"no steps", 5, 0, 4, true, 0, {}},
      {"limit before the end", 1000, 5, std::nullopt, true, 5, {{0, 5, true}}},
      {"chunk size 0 acts as 1", 3, 100, 0, true, 3, {{0, 1, false}, {1, 1, false}, {2, 1, false}}},
      {"chunk size without handler", 6, 100, 2, false, 6, {}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    lm->setUniformSource(test::endingAt(c.endAt));
    std::vector<Chunk> chunks;
    size_t delivered = 0;
    // Left empty when withHandler is false, so that generate gets no callback even though a chunk
    // size is set.
    Qwen3TTSLM::ChunkHandler handler;
    if (c.withHandler)
      handler = [&](size_t start, const Qwen3TTSCodes& codes, bool isFinal) {
        // Every chunk holds 16 rows of the same length, and codes[0].size() is taken as its frame
        // count.
        ASSERT_EQ(codes.size(), 16u);
        for (const auto& row : codes) ASSERT_EQ(row.size(), codes[0].size());
        chunks.push_back({start, codes[0].size(), isFinal});
        delivered += codes[0].size();
      };
    // The arguments are the prompt, language id 2050, speaker id 3066, the step limit, an unset
    // argument, the chunk size and the handler.
    const Qwen3TTSCodes codes = lm->generate(test::promptTokens({10, 20, 30}), 2050, 3066, c.maxSteps, std::nullopt,
                                             c.chunkFrames, handler);
    ASSERT_EQ(codes.size(), 16u);
    for (const auto& row : codes) EXPECT_EQ(row.size(), c.frames);
    for (int32_t code0 : codes[0]) EXPECT_LT(code0, 2048);  // audio codes only: the end code is not stored
    EXPECT_EQ(chunks, c.chunks);
    // When chunks were sent, together they cover every frame of the result.
    if (!c.chunks.empty()) EXPECT_EQ(delivered, c.frames);
  }
}

TEST_F(RiggedTalker, StreamedChunksCarryTheFramesOfTheResult) {
  auto lm = test::loadTalker(*model_);
  lm->setUniformSource(test::endingAt(7));
  Qwen3TTSCodes joined(16);
  const auto codes = lm->generate(test::promptTokens({}), std::nullopt, std::nullopt, 50, std::nullopt, 3,
                                  [&](size_t, const Qwen3TTSCodes& chunk, bool) {
                                    for (size_t r = 0; r < 16; ++r)
                                      joined[r].insert(joined[r].end(), chunk[r].begin(), chunk[r].end());
                                  });
  // Joining each row of every chunk in order rebuilds the returned codes exactly: 7 frames in
  // chunks of 3, 3 and 1.
  EXPECT_EQ(joined, codes);
  EXPECT_EQ(codes[0].size(), 7u);
}

// A stop or a newer request ends generation between two frames, not at the step limit.
TEST_F(RiggedTalker, CancellationEndsGenerationBeforeTheNextFrame) {
  auto lm = test::loadTalker(*model_);
  // This counter is shared with the source, so it counts every uniform draw made.
  auto draws = std::make_shared<std::atomic<int64_t>>(0);
  lm->setUniformSource(test::endingAt(1000, draws));
  CancellationToken cancel;
  size_t chunks = 0;
  EXPECT_THROW(lm->generate(test::promptTokens({1, 2}), 2050, 3066, 500, std::nullopt, 1,
                            [&](size_t, const Qwen3TTSCodes&, bool) {
                              // Cancelling inside the second chunk's callback must stop the loop
                              // before the third frame draws anything.
                              if (++chunks == 2) cancel.cancel();
                            },
                            cancel),
               CancellationError);
  EXPECT_EQ(chunks, 2u);
  // Two frames at 16 draws each make 32, so no draw was made after the cancel.
  EXPECT_EQ(draws->load(), 2 * 16);

  CancellationToken already;
  already.cancel();
  *draws = 0;
  // A token cancelled before the call stops generation before its first draw.
  EXPECT_THROW(lm->generate(test::promptTokens({1}), 2050, 3066, 500, std::nullopt, std::nullopt, {}, already),
               CancellationError);
  EXPECT_EQ(draws->load(), 0);
}

TEST_F(RiggedTalker, AnErrorOfTheChunkHandlerEndsGeneration) {
  auto lm = test::loadTalker(*model_);
  lm->setUniformSource(test::endingAt(1000));
  size_t calls = 0;
  // With chunks of 2 the first call is not final. Its exception leaves generate, and the handler
  // is never called again.
  EXPECT_THROW(lm->generate(test::promptTokens({1}), 2050, 3066, 100, std::nullopt, 2,
                            [&](size_t, const Qwen3TTSCodes&, bool isFinal) {
                              ++calls;
                              EXPECT_FALSE(isFinal);
                              throw std::runtime_error("decode failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(calls, 1u);
}

TEST_F(RiggedTalker, InContextGenerationReturnsOnlyTheNewFrames) {
  auto lm = test::loadTalker(*model_);
  // Reference codes of 16 rows, each 4 frames, all code 9.
  Qwen3TTSCodes ref(16, std::vector<int32_t>(4, 9));
  const std::vector<int32_t> refTokens{151644, 77091, 198, 55, 151645, 198};
  for (int64_t endAt : {0, 6}) {
    lm->setUniformSource(test::endingAt(endAt));
    // Whatever the reference holds, only the frames made after it come back: 0 or 6 here.
    const auto codes = lm->generateWithICL(test::promptTokens({1, 2}), refTokens, ref, std::vector<float>(64, 0.1f), 2050, 50);
    ASSERT_EQ(codes.size(), 16u);
    for (const auto& row : codes) EXPECT_EQ(row.size(), size_t(endAt));
  }
  lm->setUniformSource(test::endingAt(1000));
  // With the source ending only at 1000, the step limit decides: 0 gives no frames and 3 gives
  // three.
  EXPECT_EQ(lm->generateWithICL(test::promptTokens({}), refTokens, ref, std::nullopt, 2050, 0)[0].size(), 0u);
  EXPECT_EQ(lm->generateWithICL(test::promptTokens({}), refTokens, ref, std::nullopt, 2050, 3)[0].size(), 3u);

  Qwen3TTSCodes ragged = ref;
  ragged[5].pop_back();
  // Reference rows of unequal length are rejected with Qwen3TTSLMError.
  EXPECT_THROW(lm->generateWithICL(test::promptTokens({}), refTokens, ragged, std::nullopt, 2050, 3), Qwen3TTSLMError);
  // A bare three-token prompt that was not built by promptTokens is also rejected.
  EXPECT_THROW(lm->generate({1, 2, 3}, 2050, 3066, 3, std::nullopt, std::nullopt, {}), Qwen3TTSLMError);
}

TEST_F(RiggedTalker, PrefillLengthFollowsSpeakerAndInstruction) {
  auto lm = test::loadTalker(*model_);
  const auto special = lm->specialEmbeds();
  struct Case {
    size_t body;
    std::optional<int32_t> speaker;
    std::optional<std::vector<int32_t>> instruct;
    size_t positions;
  };
  // instruction + prompt tokens + codec prefix length - 4
  for (const Case& c : std::vector<Case>{{0, std::nullopt, std::nullopt, 8 + 6 - 4},
                                         {0, 3066, std::nullopt, 8 + 7 - 4},
                                         {5, 3066, std::vector<int32_t>{}, 13 + 7 - 4},
                                         {2, std::nullopt, std::vector<int32_t>{1, 2, 3}, 3 + 10 + 6 - 4}}) {
    // promptTokens adds 8 positions to the body, so body 5 gives 13. The codec prefix is 6
    // positions, or 7 with a speaker. An empty instruction adds nothing, and three instruction
    // tokens give 3 + 10 + 6 - 4 = 15.
    const auto e = lm->buildInitialInputEmbeds(test::promptTokens(std::vector<int32_t>(c.body, 42)), std::nullopt,
                                               c.speaker, c.instruct, special);
    // Each position is a 64-float embedding, so 15 positions give 960 floats.
    EXPECT_EQ(e.size(), c.positions * 64);
  }
}

}  // namespace
}  // namespace parlwise
