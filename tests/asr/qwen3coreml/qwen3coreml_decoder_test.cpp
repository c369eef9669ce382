// The Core ML decoder runner and token embedding over a tiny "decoder_step" program and a
// tiny safetensors table: the cache must be carried from step to step, the audio rows
// spliced over the placeholders, the mask opened one position per step, and every bad input
// must fail with its own error and text.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <random>

#include "TestSupport.h"
#include "TinyCoreMLFiles.h"
#include "asr/qwen3coreml/Qwen3CoreMLDecoderRunner.h"
#include "platform/coreml/mil/Types.h"

namespace parlwise {
namespace {

// These sizes are written by hand into the program text of decoderProgram: inputs [1, 1, 4],
// caches [2, 1, 1, 8, 4], weight [6, 4] and mask [1, 1, 1, 8]. Changing one here means changing
// the program text to match.
constexpr int64_t kHidden = 4, kVocab = 6, kMaxSeq = 8, kAudioRows = 3;

// Two layers, one key/value head and a head width of kHidden give the cache shape {2, 1, 1, 8, 4}
// that the program declares. Token 4 is the stop token, which Fixture::expected also stops on.
Qwen3CoreMLDecoderRunner::Dimensions tinyDimensions() {
  Qwen3CoreMLDecoderRunner::Dimensions d;
  d.hidden = kHidden;
  d.maxSequence = kMaxSeq;
  d.vocabulary = kVocab;
  d.audioRows = kAudioRows;
  d.layers = 2;
  d.kvHeads = 1;
  d.headWidth = kHidden;
  d.stopTokens = {4};
  return d;
}

// Multiples of 1/64, which the program text and fp16 hold exactly.
std::vector<float> randomValues(size_t n, unsigned seed) {
  // A fixed seed keeps every table, weight matrix and audio block the same from run to run. For
  // example, a draw of 0.3 becomes round(19.2) / 64 = 0.296875.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = std::round(u(rng) * 64) / 64;
  return v;
}

// Sends a value through fp16 and back, the precision writeSafetensors stores the table at, so
// expected rows equal the rows Qwen3CoreMLEmbedTokens returns.
float half(float v) { return coreml::mil::halfToFloat(coreml::mil::floatToHalf(v)); }

// std::to_string prints six decimals. That is enough to write any multiple of 1/64 exactly (1/64 =
// 0.015625), so the program's weights are the same floats as `weights`.
std::string floats(const std::vector<float>& v) {
  std::string s;
  for (float x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
  return s;
}

// Every cache slot accumulates the embeddings fed so far; the logits are W times that sum,
// and token 5's logit is lowered by the number of positions the mask still closes.
std::string decoderProgram(const std::vector<float>& w, bool withValueCache = true) {
  // new_k_all adds the embedding to every slot of every layer, so slot (0, 0) holds the running
  // sum of rows fed. new_v_all adds 1 and is only returned. Clipping the mask to [-1, 0] turns
  // each closed (-inf) position into -1 and each open one into 0. The sum is therefore minus the
  // count of closed positions, and that is added to token 5's logit.
  return R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1, 4]> inputs_embeds, tensor<int32, [1, 1]> position_id, tensor<fp32, [2, 1, 1, 8, 4]> past_k_all, tensor<fp32, [2, 1, 1, 8, 4]> past_v_all, tensor<fp32, [1, 1, 1, 8]> attn_mask) {
            tensor<fp32, [1, 1, 1, 1, 4]> e = reshape(x = inputs_embeds, shape = tensor<int32, [5]>([1, 1, 1, 1, 4]));
            tensor<fp32, [2, 1, 1, 8, 4]> new_k_all = add(x = past_k_all, y = e);
            tensor<fp32, [2, 1, 1, 8, 4]> new_v_all = add(x = past_v_all, y = fp32(1));
            tensor<fp32, [2, 8, 4]> k3 = reshape(x = new_k_all, shape = tensor<int32, [3]>([2, 8, 4]));
            tensor<fp32, [1, 1, 4]> s = slice_by_size(x = k3, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 4]));
            tensor<fp32, [1, 4]> s2 = reshape(x = s, shape = tensor<int32, [2]>([1, 4]));
            tensor<fp32, [1, 6]> l = linear(x = s2, weight = tensor<fp32, [6, 4]>([)" + floats(w) + R"(]));
            tensor<fp32, [1, 1, 1, 8]> c = clip(x = attn_mask, alpha = fp32(-1), beta = fp32(0));
            tensor<fp32, []> closed = reduce_sum(x = c, keep_dims = bool(false));
            tensor<fp32, [1, 6]> b = mul(x = tensor<fp32, [1, 6]>([[0, 0, 0, 0, 0, 1]]), y = closed);
            tensor<fp32, [1, 6]> l2 = add(x = l, y = b);
            tensor<fp32, [1, 1, 6]> logits = reshape(x = l2, shape = tensor<int32, [3]>([1, 1, 6]));
        } -> (logits, new_k_all)" + std::string(withValueCache ? ", new_v_all" : "") + R"();
})";
}

// The table uses seed 3 and the weights seed 5. The table is stored under the thinker's name, and
// the program is loaded from a folder holding only model.mil.
struct Fixture {
  QTemporaryDir dir;
  std::vector<float> table = randomValues(size_t(kVocab * kHidden), 3), weights = randomValues(size_t(kVocab * kHidden), 5);
  std::unique_ptr<Qwen3CoreMLEmbedTokens> embed;
  std::unique_ptr<coreml::Model> model;

  explicit Fixture(bool withValueCache = true) {
    test::writeSafetensors(dir.filePath("model.safetensors"), {{"thinker.model.embed_tokens.weight", {{kVocab, kHidden}, table}}});
    embed = std::make_unique<Qwen3CoreMLEmbedTokens>(Qwen3CoreMLEmbedTokens::TableShape{kVocab, kHidden}, dir.path());
    // The embedding is built only after its safetensors file has been written. With withValueCache
    // false the program has no new_v_all output.
    model = coreml::Model::load(test::writeProgramFolder(dir.filePath("decoder_step.mlmodelc"), decoderProgram(weights, withValueCache)).toStdString());
  }

  // What the program computes, step by step, with the runner's greedy loop around it.
  std::vector<int32_t> expected(const std::vector<int32_t>& prompt, const std::vector<float>& audio, int64_t start, int64_t count,
                                int64_t budget) const {
    // `sum` stands in for the program's cache slot (0, 0), which every step adds to.
    std::vector<float> sum(kHidden, 0.0f);
    std::vector<int32_t> out;
    int64_t p = 0;
    auto feed = [&](const float* row) {
      for (int64_t i = 0; i < kHidden; ++i) sum[size_t(i)] += row[i];
      std::vector<float> logits(kVocab);
      for (int64_t v = 0; v < kVocab; ++v)
        for (int64_t i = 0; i < kHidden; ++i) logits[size_t(v)] += weights[size_t(v * kHidden + i)] * sum[size_t(i)];
      // p counts the positions fed so far. After the first feed, 7 of the 8 mask positions are
      // still closed, so token 5 loses 7; at the eighth position it loses 0. The runner matches
      // this only if it opens exactly one mask position per step.
      logits[5] -= float(kMaxSeq - (++p));
      // Ties go to the lowest token id, because max_element returns the first largest value.
      return int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    int32_t token = 0;
    for (int64_t i = 0; i < int64_t(prompt.size()); ++i) {
      std::vector<float> row(kHidden);
      for (int64_t k = 0; k < kHidden; ++k)
        row[size_t(k)] = i >= start && i < start + count ? audio[size_t((i - start) * kHidden + k)] : half(table[size_t(prompt[size_t(i)] * kHidden + k)]);
      token = feed(row.data());
    }
    // The first new token comes from the logits of the last prompt position.
    out.push_back(token);
    // Generation stops at the budget or after emitting stop token 4, which stays in the output.
    while (int64_t(out.size()) < budget && token != 4) {
      std::vector<float> row(kHidden);
      for (int64_t k = 0; k < kHidden; ++k) row[size_t(k)] = half(table[size_t(token * kHidden + k)]);
      out.push_back(token = feed(row.data()));
    }
    return out;
  }
};

// `values` must hold rows × kHidden floats, laid out row after row.
coreml::MultiArray audioArray(const std::vector<float>& values, int64_t rows) {
  coreml::MultiArray a({1, rows, kHidden}, coreml::MultiArrayDataType::Float32);
  a.assignFloats(values);
  return a;
}

TEST(Qwen3CoreMLDecoderRunner, GeneratesWhatTheProgramComputesWithTheCacheCarried) {
  Fixture f;
  Qwen3CoreMLDecoderRunner runner(tinyDimensions(), *f.model, *f.embed);
  const std::vector<float> audio = randomValues(size_t(kAudioRows * kHidden), 9);
  struct Case {
    const char* label;
    std::vector<int32_t> prompt;
    int64_t start, count, budget;
  };
  // Each prompt length plus its budget stays within kMaxSeq: 5+3, 4+4, 3+5 and 2+1. In "audio ends
  // the prompt", positions 1 to 3 are placeholders in a prompt of 4. "one new token" returns only
  // the choice made after the prompt.
  for (const Case& c : {Case{"audio in the middle", {1, 0, 0, 2, 3}, 1, 2, 3}, Case{"audio ends the prompt", {5, 0, 0, 0}, 1, 3, 4},
                        Case{"no audio", {2, 3, 1}, 0, 0, 5}, Case{"one new token", {1, 2}, 0, 1, 1}}) {
    SCOPED_TRACE(c.label);
    const auto tokens = runner.generate(c.prompt, audioArray(audio, kAudioRows), c.start, c.count, c.budget);
    EXPECT_EQ(tokens, f.expected(c.prompt, audio, c.start, c.count, c.budget));
    // The budget counts the new tokens returned, including the one chosen after the prompt.
    EXPECT_LE(int64_t(tokens.size()), c.budget);
  }
}

TEST(Qwen3CoreMLDecoderRunner, BadInputsFailWithTheirErrors) {
  Fixture f;
  Qwen3CoreMLDecoderRunner runner(tinyDimensions(), *f.model, *f.embed);
  const auto audio = audioArray(randomValues(size_t(kAudioRows * kHidden), 9), kAudioRows);
  struct Case {
    const char* label;
    std::vector<int32_t> prompt;
    int64_t start, count, budget;
    bool shortAudio;
    DecoderRunnerErrorCode code;
    QString text;
  };
  const std::vector<int32_t> four = {1, 2, 3, 0};
  // The descriptions are compared exactly, so any change to the runner's wording must be made here
  // too. The cases are 4+5 = 9 > 8; 2+3 = 5 > 4; a negative start; and 2 audio rows × 4 = 8 values
  // where audioRows × hidden = 12 are expected.
  for (const Case& c : {Case{"past max_seq", four, 0, 1, 5, false, DecoderRunnerErrorCode::promptExceedsMaxSeq,
                             "Prompt + maxNewTokens が max_seq=8 を超過: prompt=4"},
                        Case{"placeholders past the prompt", four, 2, 3, 1, false, DecoderRunnerErrorCode::invalidAudioPadRange,
                             "audio_pad 範囲が不正: start=2 count=3 promptLen=4"},
                        Case{"negative start", four, -1, 1, 1, false, DecoderRunnerErrorCode::invalidAudioPadRange,
                             "audio_pad 範囲が不正: start=-1 count=1 promptLen=4"},
                        Case{"short encoder output", four, 0, 1, 1, true, DecoderRunnerErrorCode::audioEmbedsShapeMismatch,
                             "audio_embeds shape mismatch: actual=8, expected=12"}}) {
    SCOPED_TRACE(c.label);
    try {
      runner.generate(c.prompt, c.shortAudio ? audioArray(randomValues(8, 1), 2) : audio, c.start, c.count, c.budget);
      ADD_FAILURE() << "generated";
    } catch (const DecoderRunnerError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.description(), c.text);
    }
  }
  // The whole context is usable (prompt plus budget equal to max_seq), and placeholders may end the prompt.
  EXPECT_NO_THROW(runner.generate(four, audio, 1, 3, 4));

  // The program returns logits and new_k_all but no new_v_all, so the runner must report a missing
  // output.
  Fixture noValues(false);
  Qwen3CoreMLDecoderRunner broken(tinyDimensions(), *noValues.model, *noValues.embed);
  try {
    broken.generate(four, audio, 0, 1, 1);
    ADD_FAILURE() << "generated";
  } catch (const DecoderRunnerError& e) {
    EXPECT_EQ(e.code(), DecoderRunnerErrorCode::decoderOutputMissing);
    EXPECT_EQ(e.description(), QStringLiteral("Decoder mlpackage の出力が見つかりません"));
  }
}

TEST(Qwen3CoreMLEmbedTokens, FindsTheTableByItsNamesAndChecksIt) {
  const std::vector<float> a = randomValues(24, 1), b = randomValues(24, 2);
  const Qwen3CoreMLEmbedTokens::TableShape shape{kVocab, kHidden};
  {
    SCOPED_TRACE("only model.embed_tokens.weight");
    QTemporaryDir dir;
    test::writeSafetensors(dir.filePath("model.safetensors"), {{"model.embed_tokens.weight", {{6, 4}, b}}});
    Qwen3CoreMLEmbedTokens t(shape, dir.path());
    // b[23] is row 5, column 3 (5 × 4 + 3) of the only table present.
    EXPECT_FLOAT_EQ(t.embedding(5)[3], half(b[23]));
  }
  {
    SCOPED_TRACE("both names: the thinker's wins, rows match the lookup");
    QTemporaryDir dir;
    test::writeSafetensors(dir.filePath("model.safetensors"),
                     {{"model.embed_tokens.weight", {{6, 4}, b}}, {"thinker.model.embed_tokens.weight", {{6, 4}, a}}});
    Qwen3CoreMLEmbedTokens t(shape, dir.path());
    const std::vector<float> rows = t.embed({5, 0, 5});
    ASSERT_EQ(rows.size(), 12u);
    const std::vector<float> five = t.embedding(5);
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 4), five);
    EXPECT_EQ(std::vector<float>(rows.begin() + 8, rows.end()), five);
    // rows[4] starts the row for token 0, the second id in {5, 0, 5}.
    EXPECT_FLOAT_EQ(rows[4], half(a[0]));
  }
  struct Bad {
    const char* label;
    std::vector<std::pair<std::string, std::pair<std::vector<int64_t>, std::vector<float>>>> tensors;
    bool missingShard;
    EmbedTokensErrorCode code;
    QString text;
  };
  // In "no table", the error lists the two names it tried, then the keys containing "embed".
  // lm_head.weight does not contain "embed", so it is left out.
  for (const Bad& c : {Bad{"wrong width", {{"model.embed_tokens.weight", {{6, 2}, std::vector<float>(12)}}}, false,
                           EmbedTokensErrorCode::shapeMismatch, "Embed weight shape mismatch: actual=[6, 2], expected=[6, 4]"},
                       Bad{"no table",
                           {{"audio.embed_positions", {{2}, {1, 2}}}, {"lm_head.weight", {{2}, {1, 2}}}, {"x.embed", {{1}, {1}}}},
                           false, EmbedTokensErrorCode::weightNotFound,
                           "Embed tokens weight not found: embed_tokens.weight が見つかりません。確認したキー: "
                           "[\"thinker.model.embed_tokens.weight\", \"model.embed_tokens.weight\"], embed を含むキー: "
                           "[\"audio.embed_positions\", \"x.embed\"]"},
                       Bad{"index naming a missing shard", {}, true, EmbedTokensErrorCode::weightNotFound, {}}}) {
    SCOPED_TRACE(c.label);
    QTemporaryDir dir;
    // An index naming a shard that was never written, with no weights file beside it.
    if (c.missingShard) {
      QFile index(dir.filePath("model.safetensors.index.json"));
      index.open(QIODevice::WriteOnly);
      index.write(R"({"weight_map": {"model.embed_tokens.weight": "model-00001-of-00002.safetensors"}})");
    } else {
      test::writeSafetensors(dir.filePath("model.safetensors"), c.tensors);
    }
    try {
      Qwen3CoreMLEmbedTokens t(shape, dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const EmbedTokensError& e) {
      EXPECT_EQ(e.code(), c.code);
      // The missing-shard text includes the temporary folder's path, so it is built here instead
      // of in the table.
      if (!c.text.isEmpty()) EXPECT_EQ(e.description(), c.text);
      else EXPECT_EQ(e.description(), "Embed tokens weight not found: Official model not downloaded yet at " + dir.path() +
                                          ". Pipeline.loadFromLocalCache should DL first.");
    }
  }
}

}  // namespace
}  // namespace parlwise
