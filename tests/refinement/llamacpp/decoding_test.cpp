// The decoding loops against llama.cpp running tiny generated models: random ones for real
// attention over positions, scripted ones whose next token is fixed for exact stop cases.
#include <gtest/gtest.h>
#include <llama.h>

#include <QTemporaryDir>

#include <cmath>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TinyGgufModel.h"
#include "ml/LlamaBackend.h"
#include "refinement/llamacpp/LlamaCppDecoding.h"
#include "refinement/llamacpp/LlamaCppEngineError.h"

using namespace parlwise;

namespace {

using ModelPtr = std::unique_ptr<llama_model, decltype(&llama_model_free)>;
using ContextPtr = std::unique_ptr<llama_context, decltype(&llama_free)>;
using SamplerPtr = std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)>;

// Loading failure yields a null pointer, which unique_ptr never passes to llama_model_free;
// callers test the result for truth.
ModelPtr loadModel(const QString& path) {
  return ModelPtr(llama_model_load_from_file(path.toUtf8().constData(), llama_model_default_params()),
                  llama_model_free);
}

// n_batch is the most tokens one llama_decode call of this context accepts, so longer prompts must
// be split; the 2048 default leaves room for every prompt here, and tests pass 512 to force
// overflow.
ContextPtr newContext(llama_model* model, uint32_t nCtx = 2048) {
  auto params = llama_context_default_params();
  params.n_ctx = nCtx;
  params.n_batch = 512;
  params.n_threads = params.n_threads_batch = 1;  // a tiny model gains nothing from more
  return ContextPtr(llama_init_from_model(model, params), llama_free);
}

// The optional logit-bias stage runs before greedy selection, so a bias of minus infinity bans a
// token outright; the bias sampler needs the vocabulary size to index it.
SamplerPtr greedy(std::vector<llama_logit_bias> bias = {}, int32_t nVocab = 0) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()), llama_sampler_free);
  if (!bias.empty())
    llama_sampler_chain_add(chain.get(), llama_sampler_init_logit_bias(nVocab, int32_t(bias.size()), bias.data()));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  return chain;
}

// Positions start at 0, so after n tokens in sequence 0 this returns n - 1.
llama_pos lastPosition(llama_context* ctx) { return llama_memory_seq_pos_max(llama_get_memory(ctx), 0); }

// Only LlamaCppEngineError is caught, and its code must be decodeFailed; any other exception
// escapes the test, and a run that never throws returns a marker text that fails the message
// comparison visibly.
std::string decodeError(const std::function<void()>& run) {
  try {
    run();
  } catch (const LlamaCppEngineError& e) {
    EXPECT_EQ(e.code(), LlamaCppEngineErrorCode::decodeFailed);
    return e.what();
  }
  return "(no error)";
}

// Suite fixture shared by all its tests: two random models built identically except for the seed,
// so they share one vocabulary but predict differently, plus token identifiers looked up once in
// that vocabulary.
class LlamaCppDecoding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ml::ensureLlamaBackend();
    // The directory outlives every test in the suite, since scripted models are written into it on
    // demand.
    dir_ = new QTemporaryDir;
    test::TinyGgufModel a, b;
    b.seed = 2;
    ASSERT_EQ(test::writeTinyGguf(dir_->filePath("a.gguf"), a), "");
    ASSERT_EQ(test::writeTinyGguf(dir_->filePath("b.gguf"), b), "");
    // release() moves ownership into raw statics, which TearDownTestSuite frees.
    randomA_ = loadModel(dir_->filePath("a.gguf")).release();
    randomB_ = loadModel(dir_->filePath("b.gguf")).release();
    ASSERT_TRUE(randomA_ && randomB_);
    vocab_ = llama_model_get_vocab(randomA_);
    eos_ = llama_vocab_eos(vocab_);

    // At least seven distinct word tokens are needed because scripts index w[0] to w[6].
    words_ = tokenize("Hello world again and more words here", vocab_, false, false);
    ASSERT_GE(words_.size(), 7u);
    // The two single-byte tokens that together spell "é" in UTF-8, used to test characters split
    // across tokens.
    byteC3_ = tokenWithPiece("\xC3");
    byteA9_ = tokenWithPiece("\xA9");
    ASSERT_GE(byteC3_, 0);
    ASSERT_GE(byteA9_, 0);
  }
  static void TearDownTestSuite() {
    llama_model_free(randomA_);
    llama_model_free(randomB_);
    delete dir_;
  }

  // Scans the whole vocabulary for a token whose rendered bytes equal the piece exactly; pieces
  // longer than the 8-byte buffer cannot match, and -1 means none was found.
  static llama_token tokenWithPiece(const std::string& piece) {
    char buf[8];
    for (llama_token t = 0; t < llama_vocab_n_tokens(vocab_); ++t) {
      const int n = llama_token_to_piece(vocab_, t, buf, sizeof buf, 0, false);
      if (n == int(piece.size()) && piece.compare(0, piece.size(), buf, size_t(n)) == 0) return t;
    }
    return -1;
  }

  // A fresh pending buffer on each call makes every piece independent of earlier tokens; expected
  // outputs in the tests are built from these.
  static std::string piece(llama_token t) {
    std::vector<uint8_t> pending;
    std::string out;
    appendPiece(t, vocab_, pending, out);
    return out;
  }

  // A scripted model maps each listed token to a fixed next token. EXPECT rather than ASSERT is
  // used because ASSERT cannot return from a function with a value; each script needs its own file
  // name in the shared directory.
  static ModelPtr scripted(const std::vector<std::pair<int32_t, int32_t>>& script, const char* name) {
    const QString path = dir_->filePath(name);
    test::TinyGgufModel model;
    model.nextToken = script;
    EXPECT_EQ(test::writeTinyGguf(path, model), "");
    return loadModel(path);
  }

  // Repeats the word tokens and cuts the result to exactly n, e.g. 1100 tokens from 157 copies of
  // seven words and a part of the next.
  static std::vector<llama_token> longPrompt(size_t n) {
    std::vector<llama_token> p;
    while (p.size() < n) p.insert(p.end(), words_.begin(), words_.end());
    p.resize(n);
    return p;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline llama_model* randomA_ = nullptr;
  static inline llama_model* randomB_ = nullptr;
  static inline const llama_vocab* vocab_ = nullptr;
  static inline llama_token eos_ = -1;
  static inline std::vector<llama_token> words_;
  static inline llama_token byteC3_ = -1, byteA9_ = -1;
};

}  // namespace

// Only the first closed block is removed, an unclosed block removes everything from its opening
// tag on, a stray closing tag stays, and the result is trimmed.
TEST(StripThinkBlocks, RemovesTheFirstBlockOrAnUnclosedOne) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"one <think>plan\nmore</think> two", "one  two"},
      {"<think>a</think>keep<think>b</think>", "keep<think>b</think>"},
      {"answer <think>still thinking", "answer"},
      {"  \n\t ", ""},
      {"\n plain text \n", "plain text"},
      {"</think> stray close", "</think> stray close"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripThinkBlocks(c.in), c.out) << c.in;
}

// With the last flag set, control markers are parsed into one token each; with it clear, the same
// text is tokenized literally into more tokens.
TEST_F(LlamaCppDecoding, TokenizesControlMarkersAsSingleTokens) {
  const auto marker = tokenize("<|im_start|>", vocab_, true, true);
  ASSERT_EQ(marker.size(), 1u);
  const auto parsed = tokenize("<|im_start|>user\nhi", vocab_, true, true);
  const auto literal = tokenize("<|im_start|>user\nhi", vocab_, true, false);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), marker.front());
  EXPECT_GT(literal.size(), parsed.size());
  EXPECT_TRUE(tokenize("", vocab_, true, true).empty());
}

// Both the returned stream and the accumulated output must rebuild the text, multi-byte characters
// included, with no bytes left pending.
TEST_F(LlamaCppDecoding, PiecesRebuildTheTextAndHoldSplitCharacters) {
  const std::string text = "Grüße, 世界 — naïve ok";
  std::vector<uint8_t> pending;
  std::string output, streamed;
  for (llama_token t : tokenize(text, vocab_, false, false)) streamed += appendPiece(t, vocab_, pending, output);
  EXPECT_EQ(output, text);
  EXPECT_EQ(streamed, text);
  EXPECT_TRUE(pending.empty());

  // "é" as two byte tokens: nothing after the first, the whole character after the second.
  output.clear();
  // A lone lead byte cannot be shown yet: it waits in the pending buffer and nothing is returned.
  EXPECT_EQ(appendPiece(byteC3_, vocab_, pending, output), "");
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(appendPiece(byteA9_, vocab_, pending, output), "é");
  EXPECT_EQ(output, "é");
  EXPECT_TRUE(pending.empty());

  // A stray continuation byte can never complete: it must not hold back what follows.
  output.clear();
  // A continuation byte without a lead byte is replaced at once by a fixed three-byte sequence,
  // and the next word follows it directly.
  EXPECT_EQ(appendPiece(byteA9_, vocab_, pending, output), "\xEF\xBF\xBD");
  appendPiece(words_[0], vocab_, pending, output);
  EXPECT_EQ(output, "\xEF\xBF\xBDHello");
}

// Script: w0 leads to w1, then w2, then end of generation; w3 ends at once. The prompt is w4
// followed by the case's token, so w4 is never looked up in the script.
TEST_F(LlamaCppDecoding, PlainLoopStopsAtEndOfGenerationAndAtTheLimit) {
  const auto& w = words_;
  auto model = scripted({{w[0], w[1]}, {w[1], w[2]}, {w[2], eos_}, {w[3], eos_}}, "script.gguf");
  ASSERT_TRUE(model);
  auto ctx = newContext(model.get());
  auto sampler = greedy();
  const std::string two = piece(w[1]) + piece(w[2]);

  const struct {
    llama_token prompt;
    int max;
    std::string output;
    int64_t tokens;
    const char* reason;
  } cases[] = {
      {w[0], 10, two, 2, "eos"},
      {w[0], 2, two, 2, "max_tokens"},
      {w[0], 1, piece(w[1]), 1, "max_tokens"},
      {w[0], 0, "", 0, "max_tokens"},
      {w[3], 10, "", 0, "eos"},  // ends at once
  };
  // Memory is cleared before each case so positions restart at 0 and no case sees another's
  // tokens.
  for (const auto& c : cases) {
    llama_memory_clear(llama_get_memory(ctx.get()), true);
    const auto r = plainDecodeLoop(ctx.get(), sampler.get(), vocab_, {w[4], c.prompt}, c.max);
    EXPECT_EQ(r.output, c.output) << c.max;
    EXPECT_EQ(r.generatedTokens, c.tokens) << c.max;
    EXPECT_EQ(r.stopReason, c.reason) << c.max;
    // The prompt was evaluated even when nothing was generated.
    EXPECT_GE(lastPosition(ctx.get()), 1);
  }
}

// The é arrives as two tokens, so four tokens are generated but only three pieces are streamed:
// the lead byte gives no piece of its own.
TEST_F(LlamaCppDecoding, StreamedPiecesConcatenateToTheOutput) {
  const auto& w = words_;
  auto model = scripted({{w[0], w[1]}, {w[1], byteC3_}, {byteC3_, byteA9_}, {byteA9_, w[2]}, {w[2], eos_}},
                        "stream.gguf");
  auto ctx = newContext(model.get());
  auto sampler = greedy();
  std::vector<std::string> pieces;
  const auto r = plainDecodeLoop(ctx.get(), sampler.get(), vocab_, {w[0]}, 20,
                                 [&](const std::string& p) { pieces.push_back(p); });
  EXPECT_EQ(r.output, piece(w[1]) + "é" + piece(w[2]));
  EXPECT_EQ(r.generatedTokens, 4);
  EXPECT_EQ(pieces, (std::vector<std::string>{piece(w[1]), "é", piece(w[2])}));
}

// 1100 prompt tokens and 24 generated put the last position at 1123; a second run after clearing
// memory must give the same output.
TEST_F(LlamaCppDecoding, PlainLoopIsDeterministicAndPrefillsLongPromptsInChunks) {
  auto ctx = newContext(randomA_);
  auto sampler = greedy();
  const auto prompt = longPrompt(1100);  // three chunks of at most 512
  const auto first = plainDecodeLoop(ctx.get(), sampler.get(), vocab_, prompt, 24);
  EXPECT_EQ(first.stopReason, "max_tokens");
  EXPECT_EQ(first.generatedTokens, 24);
  EXPECT_FALSE(first.output.empty());
  EXPECT_EQ(lastPosition(ctx.get()), 1100 + 24 - 1);

  llama_memory_clear(llama_get_memory(ctx.get()), true);
  EXPECT_EQ(plainDecodeLoop(ctx.get(), sampler.get(), vocab_, prompt, 24).output, first.output);
}

// With 512 positions, a 600-token prompt fails at its second chunk and throws. A 510-token prompt
// leaves positions 510 and 511 for two generated tokens; the third is sampled and counted, its
// evaluation fails, the loop returns what it has, and the reason carries llama_decode's return
// code.
TEST_F(LlamaCppDecoding, PlainLoopFailsOnThePromptButKeepsTextOnALaterFailure) {
  auto ctx = newContext(randomA_, 512);
  auto sampler = greedy();
  EXPECT_EQ(decodeError([&] { plainDecodeLoop(ctx.get(), sampler.get(), vocab_, longPrompt(600), 10); }),
            "llama_decode failed: llama_decode returned 1 at chunk start 512");

  // Two free positions: the third generated token cannot be evaluated.
  llama_memory_clear(llama_get_memory(ctx.get()), true);
  const auto r = plainDecodeLoop(ctx.get(), sampler.get(), vocab_, longPrompt(510), 10);
  EXPECT_EQ(r.stopReason, "decode_error_1");
  EXPECT_EQ(r.generatedTokens, 3);
  EXPECT_FALSE(r.output.empty());
}

// The greedy output without speculation is the reference every speculative run must match.
TEST_F(LlamaCppDecoding, SpeculativeOutputEqualsThePlainGreedyOutput) {
  const auto prompt = longPrompt(40);
  auto plainCtx = newContext(randomA_);
  auto plainSampler = greedy();
  const auto plain = plainDecodeLoop(plainCtx.get(), plainSampler.get(), vocab_, prompt, 22);

  // The same weights as draft: every proposal is right, the last round is cut at the limit.
  {
    auto target = newContext(randomA_), draft = newContext(randomA_);
    auto ts = greedy(), ds = greedy();
    const auto r = speculativeDecodeLoop(target.get(), ts.get(), draft.get(), ds.get(), vocab_, prompt, 22, 4);
    EXPECT_EQ(r.output, plain.output);
    EXPECT_EQ(r.generatedTokens, 22);
    EXPECT_EQ(r.stopReason, "max_tokens");
    // Identical weights accept every proposal: five rounds of 4 give 20, the sixth proposes 4 but
    // only 2 fit under the limit of 22, so 22 of 24 are accepted and the rate rounds to 0.92.
    EXPECT_EQ(r.totalProposed, 24);
    EXPECT_EQ(r.totalAccepted, 22);
    EXPECT_EQ(speculativeStatisticsMessage(r), "[SpecDec] proposed=24 accepted=22 rate=0.92");
  }
  // Another model as draft: it is mostly wrong, the output is still the target's.
  {
    auto target = newContext(randomA_), draft = newContext(randomB_);
    auto ts = greedy(), ds = greedy();
    const auto r = speculativeDecodeLoop(target.get(), ts.get(), draft.get(), ds.get(), vocab_, prompt, 22, 4);
    EXPECT_EQ(r.output, plain.output);
    EXPECT_EQ(r.generatedTokens, 22);
    EXPECT_LT(r.totalAccepted, r.totalProposed);
    // Converting to the plain loop result keeps the same output.
    EXPECT_EQ(r.toInferenceLoopResult().output, plain.output);
  }
}

// Example: x is sequence[2], so the first round accepts two proposals, takes the target's x as the
// third token and restarts at g = 3.
TEST_F(LlamaCppDecoding, DraftForgetsRejectedProposalsByPosition) {
  // Target and draft share weights, but the draft may never propose token x: it is rejected
  // exactly where the target picks x. Had the draft kept a rejected proposal in its memory, its
  // later proposals would drift from the target's choices and fewer would be accepted.
  const auto prompt = longPrompt(40);
  auto plainCtx = newContext(randomA_);
  auto plainSampler = greedy();
  // The reference below decodes by hand with raw llama calls, independent of both loops under
  // test; the 40-token prompt fits one batch.
  const int max = 40;
  std::vector<llama_token> sequence;  // the plain greedy output, as token identifiers
  {
    auto ctx = newContext(randomA_);
    auto s = greedy();
    std::vector<llama_token> p = prompt;
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(p.data(), int32_t(p.size()))), 0);
    for (int i = 0; i < max; ++i) {
      llama_token t = llama_sampler_sample(s.get(), ctx.get(), -1);
      sequence.push_back(t);
      ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1)), 0);
    }
  }
  const llama_token x = sequence[2];

  int64_t proposed = 0, accepted = 0;
  // Recomputes the expected counts: each round proposes 4; the draft matches the target until the
  // target's next token is x, where i proposals are accepted and the target's own x is taken; if
  // the limit falls inside the round, i + 1 are accepted and the run ends.
  for (int64_t g = 0; g < max;) {
    proposed += 4;
    int64_t i = 0;
    for (; i < 4; ++i) {
      if (sequence[size_t(g + i)] == x) break;
      if (g + i + 1 >= max) break;
    }
    if (i < 4 && sequence[size_t(g + i)] == x) {
      accepted += i;
      g += i + 1;
    } else if (i < 4) {
      accepted += i + 1;
      g = max;
    } else {
      accepted += 4;
      g += 4;
    }
  }

  auto target = newContext(randomA_), draft = newContext(randomA_);
  // Only the draft's sampler bans x, so the draft is wrong exactly at the positions where the
  // target picks x.
  auto ts = greedy(), ds = greedy({{x, -INFINITY}}, llama_vocab_n_tokens(vocab_));
  const auto r = speculativeDecodeLoop(target.get(), ts.get(), draft.get(), ds.get(), vocab_, prompt, max, 4);
  EXPECT_EQ(r.output, plainDecodeLoop(plainCtx.get(), plainSampler.get(), vocab_, prompt, max).output);
  EXPECT_EQ(r.generatedTokens, max);
  EXPECT_EQ(r.totalProposed, proposed);
  EXPECT_EQ(r.totalAccepted, accepted);
}

// The draft's w0 leads to w6 and w6 to w6, so the first round proposes w6 four times, all
// rejected, and the target adds w1. From w1 the draft proposes w2 to w5, all accepted: 8 proposed
// and 4 accepted; the target then ends. That is five tokens, so the last position in both memories
// is 2 + 5 - 1 = 6.
TEST_F(LlamaCppDecoding, RejectedFirstProposalCountsOneAndLeavesBothMemoriesInStep) {
  const auto& w = words_;
  // The target says w1..w5 then ends; the draft starts wrong (w6) and then agrees.
  auto target = scripted({{w[0], w[1]}, {w[1], w[2]}, {w[2], w[3]}, {w[3], w[4]}, {w[4], w[5]}, {w[5], eos_}},
                         "target.gguf");
  auto draft = scripted({{w[0], w[6]}, {w[6], w[6]}, {w[1], w[2]}, {w[2], w[3]}, {w[3], w[4]}, {w[4], w[5]},
                         {w[5], eos_}},
                        "draft.gguf");
  auto tctx = newContext(target.get()), dctx = newContext(draft.get());
  auto ts = greedy(), ds = greedy();
  const std::vector<llama_token> prompt = {w[4], w[0]};
  const auto r = speculativeDecodeLoop(tctx.get(), ts.get(), dctx.get(), ds.get(), vocab_, prompt, 50, 4);
  EXPECT_EQ(r.output, piece(w[1]) + piece(w[2]) + piece(w[3]) + piece(w[4]) + piece(w[5]));
  EXPECT_EQ(r.stopReason, "eos");
  EXPECT_EQ(r.generatedTokens, 5);
  EXPECT_EQ(r.totalProposed, 8);  // 4 rejected at once, then w2..w5 accepted
  EXPECT_EQ(r.totalAccepted, 4);
  // Five generated tokens after the prompt in each memory: the four rejected ones are gone.
  EXPECT_EQ(lastPosition(tctx.get()), llama_pos(prompt.size() + 5 - 1));
  EXPECT_EQ(lastPosition(dctx.get()), llama_pos(prompt.size() + 5 - 1));
}

// A draft that ends at once proposes nothing: the target generates alone, the rate prints as 0.00,
// and both memories still end at the same position.
TEST_F(LlamaCppDecoding, DraftThatEndsAtOnceLeavesTheTargetToGenerateAlone) {
  const auto& w = words_;
  auto target = scripted({{w[0], w[1]}, {w[1], w[2]}, {w[2], eos_}}, "solo-target.gguf");
  auto draft = scripted({{w[0], eos_}, {w[1], eos_}, {w[2], eos_}}, "solo-draft.gguf");
  auto tctx = newContext(target.get()), dctx = newContext(draft.get());
  auto ts = greedy(), ds = greedy();
  const auto r = speculativeDecodeLoop(tctx.get(), ts.get(), dctx.get(), ds.get(), vocab_, {w[0]}, 50, 4);
  EXPECT_EQ(r.output, piece(w[1]) + piece(w[2]));
  EXPECT_EQ(r.generatedTokens, 2);
  EXPECT_EQ(r.stopReason, "eos");
  EXPECT_EQ(r.totalProposed, 0);
  EXPECT_EQ(speculativeStatisticsMessage(r), "[SpecDec] proposed=0 accepted=0 rate=0.00");
  EXPECT_EQ(lastPosition(dctx.get()), lastPosition(tctx.get()));

  llama_memory_clear(llama_get_memory(tctx.get()), true);
  llama_memory_clear(llama_get_memory(dctx.get()), true);
  // A limit of 0 ends at once with nothing generated.
  const auto none = speculativeDecodeLoop(tctx.get(), ts.get(), dctx.get(), ds.get(), vocab_, {w[0]}, 0, 4);
  EXPECT_EQ(none.stopReason, "max_tokens");
  EXPECT_EQ(none.generatedTokens, 0);
  EXPECT_EQ(none.output, "");
}

// The draft's 512 positions against the target's 2048: 600 tokens overflow during the shared
// prefill, while 510 tokens leave the draft room for two steps only. Either way the speculative
// loop throws instead of returning partial text as the plain loop does.
TEST_F(LlamaCppDecoding, SpeculativeLoopThrowsOnEveryFailedEvaluation) {
  const struct {
    size_t prompt;
    const char* message;
  } cases[] = {
      {600, "llama_decode failed: specdec prefill"},  // the draft's context is too small for the prompt
      {510, "llama_decode failed: draft step"},       // room for two proposals only
  };
  for (const auto& c : cases) {
    auto target = newContext(randomA_, 2048), draft = newContext(randomB_, 512);
    auto ts = greedy(), ds = greedy();
    EXPECT_EQ(decodeError([&] {
                speculativeDecodeLoop(target.get(), ts.get(), draft.get(), ds.get(), vocab_, longPrompt(c.prompt),
                                      20, 4);
              }),
              c.message);
  }
}

// Qwen3.5, the only target decoded speculatively, is a hybrid model: its recurrent layers
// cannot drop the rejected proposals by position. The output must still be the target's.
TEST(LlamaCppDecodingHybrid, RecurrentDraftStillYieldsTheTargetsOutput) {
  // Both models use the qwen35 architecture and its own vocabulary file, differing only in the
  // seed, and the tests use that vocabulary rather than the fixture's.
  ml::ensureLlamaBackend();
  QTemporaryDir dir;
  test::TinyGgufModel target;
  target.architecture = "qwen35";
  target.vocabFile = "ggml-vocab-qwen35.gguf";
  test::TinyGgufModel draft = target;
  draft.seed = 2;
  ASSERT_EQ(test::writeTinyGguf(dir.filePath("t.gguf"), target), "");
  ASSERT_EQ(test::writeTinyGguf(dir.filePath("d.gguf"), draft), "");
  auto targetModel = loadModel(dir.filePath("t.gguf")), draftModel = loadModel(dir.filePath("d.gguf"));
  ASSERT_TRUE(targetModel && draftModel);
  const llama_vocab* vocab = llama_model_get_vocab(targetModel.get());
  const auto prompt = tokenize("Hello world again and more words here", vocab, false, false);

  auto plainCtx = newContext(targetModel.get());
  auto plainSampler = greedy();
  const auto plain = plainDecodeLoop(plainCtx.get(), plainSampler.get(), vocab, prompt, 20);
  auto tctx = newContext(targetModel.get()), dctx = newContext(draftModel.get());
  auto ts = greedy(), ds = greedy();
  const auto r = speculativeDecodeLoop(tctx.get(), ts.get(), dctx.get(), ds.get(), vocab, prompt, 20, 4);
  EXPECT_EQ(r.output, plain.output);
  EXPECT_EQ(r.generatedTokens, 20);
  // At least one rejected proposal shows that the output comparison above covered a rollback of
  // the recurrent state.
  EXPECT_LT(r.totalAccepted, r.totalProposed);
}
