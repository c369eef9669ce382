// The session over the tiny model's real parts: prefill and greedy decoding must give what a
// full forward of the fed positions gives, audio soft tokens must take the encoder's rows, and
// every limit fails with its own error. A clip longer than the context is cut to what fits.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TinyGemma4.h"
#include "gemma4/Gemma4AudioEncoder.h"
#include "gemma4/Gemma4CoreMLEngine.h"
#include "gemma4/Gemma4EmbeddingStore.h"
#include "gemma4/Gemma4KVCache.h"
#include "gemma4/Gemma4MelExtractor.h"
#include "gemma4/Gemma4PerLayerProjection.h"
#include "gemma4/Gemma4Session.h"
#include "gemma4/Gemma4Tokenizer.h"

namespace parlwise::gemma4 {
namespace {

namespace t = test::gemma4;

// Builds the session from real components over the tiny resource folder. The store feeds the
// projection and the session, and the engine loads the decoder written by writeAll. The mel
// extractor and encoder exist only with audio; without them the session reports
// audioPipelineUnavailable.
struct Parts {
  t::TinyResources files;
  Gemma4Config config;
  std::shared_ptr<Gemma4EmbeddingStore> store;
  std::shared_ptr<Gemma4PerLayerProjection> projection;
  std::shared_ptr<Gemma4Tokenizer> tokenizer;
  std::shared_ptr<Gemma4AudioEncoder> encoder;
  std::unique_ptr<Gemma4Session> session;

  explicit Parts(int64_t context, bool withAudio = true, int encoderRows = 750, const std::string& chatTemplate = t::kChatTemplate) {
    // No encoder is written here; when audio is wanted, a separate encoder with a chosen row count
    // is written below.
    files.writeAll(context, false);
    // Rewrites the tokenizer folder so that each test can use its own chat template.
    t::writeTokenizerFolder(files.tokenizer(), chatTemplate);
    config = Gemma4Config::load(files.embeddings() + "/embedding_manifest.json", files.tokenizer() + "/config.json", context);
    store = std::make_shared<Gemma4EmbeddingStore>(files.embeddings(), config);
    projection = std::make_shared<Gemma4PerLayerProjection>(store, config);
    tokenizer = std::make_shared<Gemma4Tokenizer>(config, Gemma4Tokenizer::loadFolder(files.tokenizer()));
    auto engine = std::make_shared<Gemma4CoreMLEngine>(files.decoderPath(), config, coreml::ComputeUnits::cpuAndNeuralEngine);
    std::shared_ptr<Gemma4MelExtractor> mel;
    if (withAudio) {
      mel = std::make_shared<Gemma4MelExtractor>();
      // encoderRows limits the frames the encoder yields; the default of 750 covers the 750 soft
      // tokens of a 30 s clip.
      t::writeModel(files.encoderPath(), t::encoderProgram(t::encoderWeights(), "audio_embeddings", false, encoderRows));
      encoder = std::make_shared<Gemma4AudioEncoder>(files.encoderPath(), config, coreml::ComputeUnits::all);
    }
    session = std::make_unique<Gemma4Session>(config, tokenizer, store, projection, engine, std::make_shared<Gemma4KVCache>(config), mel, encoder);
  }

  // The decoder's input at one position: the embedding (a token's scaled row or an audio row)
  // plus the projected per-layer inputs, as the program's first line adds them.
  std::vector<float> fedSum(const std::vector<Half>& embedding, int32_t perLayerToken) const {
    // perLayerToken selects the per-layer row: a token's own row, or for audio rows the
    // placeholder token's row.
    std::vector<Half> raw(size_t(config.perLayerWidth())), projected(raw.size());
    store->lookupPerLayerEmbedding(perLayerToken, raw.data());
    // The embedding itself is the hidden input of the projection.
    projection->project(embedding.data(), raw.data(), projected.data());
    std::vector<float> sum;
    for (size_t i = 0; i < embedding.size(); ++i) sum.push_back(halfToFloat(embedding[i]) + halfToFloat(projected[i]));
    return sum;
  }
  std::vector<float> tokenSum(int32_t token) const {
    std::vector<Half> e(size_t(config.hiddenSize));
    store->lookupEmbedding(token, e.data());
    return fedSum(e, token);
  }

  // Greedy decoding by full recomputes over the fed positions.
  std::vector<int32_t> expectedTokens(std::vector<std::vector<float>> fed, int64_t budget) const {
    std::vector<int32_t> out;
    while (int64_t(out.size()) < budget) {
      const auto logits = t::referenceLogits(files.weights, fed).back();
      const int32_t next = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
      if (next == config.eosTokenID) break;
      out.push_back(next);
      fed.push_back(tokenSum(next));
    }
    return out;
  }
};

template <typename F>
void expectSessionError(F&& call, Gemma4SessionErrorCode code, const QString& text) {
  try {
    call();
    ADD_FAILURE() << "generated";
  } catch (const Gemma4SessionError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.description(), text);
  }
}

TEST(Gemma4Session, GeneratesWhatTheModelComputesTokenByToken) {
  // Context 48, text only.
  Parts p(48, false);
  const std::vector<int32_t> prompt = p.tokenizer->encodeChat(QStringLiteral("ok"), QStringLiteral("ab ab"));
  std::vector<std::vector<float>> fed;
  for (int32_t token : prompt) fed.push_back(p.tokenSum(token));
  const std::vector<int32_t> expected = p.expectedTokens(fed, 8);
  // At least 3 tokens are required, so that several turns of the decode loop are actually
  // compared.
  ASSERT_GE(expected.size(), 3u) << "the tiny model must say something for the loop to be checked";
  std::vector<QString> pieces;
  // The callback receives one piece per generated token.
  const Gemma4GenerationResult r = p.session->generate(QStringLiteral("ok"), QStringLiteral("ab ab"), 8, [&](const QString& s) { pieces.push_back(s); });
  EXPECT_EQ(r.tokens, expected);
  EXPECT_EQ(r.promptTokens, int64_t(prompt.size()));
  EXPECT_EQ(r.text, p.tokenizer->decode(expected, true));
  EXPECT_EQ(pieces.size(), expected.size());
  EXPECT_GT(r.prefillSeconds, 0);
  // Calls are independent: the cache is reset, so the same request gives the same answer.
  EXPECT_EQ(p.session->generate(QStringLiteral("ok"), QStringLiteral("ab ab"), 8).tokens, expected);

  // A budget of 0 yields no tokens and a rate of 0.
  const Gemma4GenerationResult none = p.session->generate(std::nullopt, QStringLiteral("ab"), 0);
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.tokensPerSecond, 0);
}

TEST(Gemma4Session, RefusesPromptsThatDoNotFitOrRenderEmpty) {
  Parts p(32, false);
  // n tokens of prompt plus a budget of 32-n exactly fills the context; a budget of 33-n exceeds
  // it by one.
  const int64_t n = int64_t(p.tokenizer->encodeChat(std::nullopt, QStringLiteral("ab")).size());
  EXPECT_NO_THROW(p.session->generate(std::nullopt, QStringLiteral("ab"), 32 - n)) << "prompt plus budget may fill the context";
  expectSessionError([&] { p.session->generate(std::nullopt, QStringLiteral("ab"), 33 - n); }, Gemma4SessionErrorCode::contextOverflow,
                     QStringLiteral("Gemma4Session: prompt(%1) + maxNew(%2) exceeds contextLength(32)").arg(n).arg(33 - n));
  // This template renders to nothing. The session has no audio parts, and the audio request fails
  // on that even though the prompt would also be empty.
  Parts empty(16, false, 750, "{% if false %}x{% endif %}");
  expectSessionError([&] { empty.session->generate(std::nullopt, QStringLiteral("ab"), 4); }, Gemma4SessionErrorCode::emptyPrompt,
                     "Gemma4Session: empty prompt after tokenization");
  expectSessionError([&] { empty.session->generate(std::vector<float>(1600, 0.1f), QStringLiteral("ab"), 4); },
                     Gemma4SessionErrorCode::audioPipelineUnavailable, "Gemma4Session: audio pipeline (melExtractor + audioEncoder) not loaded");
}

TEST(Gemma4Session, SplicesTheEncoderRowsInPlaceOfThePlaceholder) {
  Parts p(96);
  // 16000 samples give 25 soft tokens.
  const std::vector<float> clip = t::randomValues(16000, 21, 0.5f);  // 1 s: 25 soft tokens
  const QString instruction = QStringLiteral("ok");
  const std::vector<int32_t> prompt = p.session->buildAudioPromptTokens(instruction, 25);
  // k is the first placeholder; the start marker sits just before it and the end marker just after
  // the 25 placeholders.
  const auto k = std::find(prompt.begin(), prompt.end(), t::kAudioToken) - prompt.begin();
  ASSERT_GT(k, 0);
  EXPECT_EQ(prompt[size_t(k - 1)], Gemma4Session::kAudioStartToken);
  EXPECT_EQ(prompt[size_t(k + 25)], Gemma4Session::kAudioEndToken);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), t::kAudioToken), 25);

  const Gemma4AudioEmbeddings rows = p.encoder->encode(Gemma4MelExtractor().extract(clip).values);
  std::vector<std::vector<float>> fed;
  for (size_t j = 0; j < prompt.size(); ++j) {
    if (prompt[j] != t::kAudioToken) {
      fed.push_back(p.tokenSum(prompt[j]));
      continue;
    }
    // The encoder row is the placeholder's offset from the first placeholder.
    const int64_t row = int64_t(j) - k;
    // Row r occupies values [r×H, (r+1)×H) of the encoder output.
    fed.push_back(p.fedSum(std::vector<Half>(rows.values.begin() + row * t::kHidden, rows.values.begin() + (row + 1) * t::kHidden), t::kAudioToken));
  }
  const Gemma4GenerationResult r = p.session->generate(clip, instruction, 6);
  EXPECT_EQ(r.promptTokens, int64_t(prompt.size()));
  EXPECT_EQ(r.tokens, p.expectedTokens(fed, 6));
}

TEST(Gemma4Session, AudioLimits) {
  // An encoder yielding only 20 rows, so that the count check can fail.
  Parts p(64, true, 20);
  expectSessionError([&] { p.session->generate(std::vector<float>(160, 0.1f), QStringLiteral("ok"), 4); }, Gemma4SessionErrorCode::audioTooShort,
                     "Gemma4Session: audio too short to produce any soft tokens");
  // 1 s needs 25 rows, this encoder yields 20.
  expectSessionError([&] { p.session->generate(std::vector<float>(16000, 0.1f), QStringLiteral("ok"), 4); },
                     Gemma4SessionErrorCode::audioTokenCountMismatch, "Gemma4Session: computed audio tokens (25) exceeds encoder frames (20)");
  // The numbers in these cases fit a rule of no tokens at 160 samples, one from 161, and one more
  // for each further 640.
  EXPECT_NO_THROW(p.session->generate(std::vector<float>(161 + 640 * 19, 0.1f), QStringLiteral("ok"), 4)) << "20 tokens from 20 rows";

  // The template keeps only the first 5 characters of the content, so the placeholder marker never
  // reaches the render.
  Parts noMarker(64, true, 750, "<bos><start_of_turn>user\n{{ messages[0]['content'][:5] }}<end_of_turn>\n");
  expectSessionError([&] { noMarker.session->generate(std::vector<float>(1600, 0.1f), QStringLiteral("ok"), 4); },
                     Gemma4SessionErrorCode::audioMarkerNotFound, "Gemma4Session: audio placeholder marker not found after chat template render");
}

// A 30 s clip is worth 750 soft tokens, far more than the context holds beside the prompt and
// the budget: it is cut to the tokens that fit instead of failing every time.
TEST(Gemma4Session, ALongClipUsesTheSoftTokensThatFitTheContext) {
  // Context 96 with a budget of 16 leaves 80 positions for the prompt.
  Parts p(96);
  const QString instruction = QStringLiteral("ok");
  const int64_t withoutAudio = int64_t(p.session->buildAudioPromptTokens(instruction, 0).size());
  // 480000 samples is 30 s, which is worth 750 soft tokens.
  const std::vector<float> clip = t::randomValues(480000, 5, 0.3f);
  const Gemma4Session::AudioTokenBudget budget = p.session->audioTokenBudget(int64_t(clip.size()), instruction, 16);
  EXPECT_EQ(budget.clip, 750);
  // The usable soft tokens are the context minus the budget minus the prompt without audio.
  EXPECT_EQ(budget.usable, 96 - 16 - withoutAudio);
  const Gemma4GenerationResult r = p.session->generate(clip, instruction, 16);
  // The cut clip fills the prompt up to exactly 96 - 16 = 80 tokens.
  EXPECT_EQ(r.promptTokens, 96 - 16);
  // A clip that fits keeps all its tokens.
  EXPECT_EQ(p.session->audioTokenBudget(16000, instruction, 16).usable, 25);
  // With no room left even for one soft token the prompt overflows.
  expectSessionError([&] { p.session->generate(clip, instruction, 96 - withoutAudio); }, Gemma4SessionErrorCode::contextOverflow,
                     QStringLiteral("Gemma4Session: prompt(%1) + maxNew(%2) exceeds contextLength(96)").arg(withoutAudio + 1).arg(96 - withoutAudio));
}

}  // namespace
}  // namespace parlwise::gemma4
