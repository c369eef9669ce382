/*
 * Builds a complete resource folder in a temporary directory and supplies the numbers that tests
 * check engine output against. TinyResources owns the folder and the random tables. writeAll
 * writes the JSON files, the half-precision table files, the tokenizer folder and the model
 * programs, and its `context` becomes the cache length of the decoder program. decoderProgram and
 * encoderProgram turn weights into MIL text, and writeModel stores that text either as a package
 * or as a model.mil folder. referenceLogits recomputes, from the same DecoderWeights, what the
 * decoder should yield at each position. Every random value comes from a fixed seed, so each run
 * builds identical files.
 */
#pragma once
// A tiny Gemma 4 model laid out as the resource folder holds the real one: configuration and
// manifest, the four half-precision tables, a tokenizer with its chat template, and decoder
// and audio-encoder programs of the real tensor contracts (one sliding and one full attention
// layer), with a plain forward of the same network to check them against.
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "gemma4/Half.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/package/SpecificationWriter.h"

namespace parlwise::test::gemma4 {

using parlwise::gemma4::Half;
using parlwise::gemma4::floatToHalf;
using parlwise::gemma4::halfToFloat;

// Token ids of the tiny tokenizer; the vocabulary spans the real special ids so the audio
// start and end tokens can be looked up.
constexpr int32_t kPad = 0, kEos = 1, kBos = 2, kStartTurn = 3, kEndTurn = 4, kAudioToken = 258880;
// kHidden equals kLayers × kPerLayer (2 × 4 = 8), which lets the decoder program flatten the [2,
// 4] per-layer input into one hidden-width row and add it to the embedding.
constexpr int64_t kVocab = 262144, kHidden = 8, kLayers = 2, kPerLayer = 4, kSlidingDim = 4, kFullDim = 8, kLogits = 16;

// Sends a float through half precision and back, giving the value an fp16 tensor would hold, so
// reference sums see the same rounding as the program.
inline float roundHalf(float v) { return halfToFloat(floatToHalf(v)); }

// Multiples of 1/64 in [-1, 1]: exact in the program text and in half precision.
inline std::vector<float> randomValues(size_t n, unsigned seed, float scale = 1) {
  // A fixed seed makes the same call return the same values, so every table and weight set is
  // reproducible between runs.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(-64, 64);
  std::vector<float> v(n);
  // u draws integers from -64 to 64 inclusive, so with scale 0.5 a draw of -32 becomes -32 / 64 ×
  // 0.5 = -0.25.
  for (float& x : v) x = float(u(rng)) / 64 * scale;
  return v;
}

inline bool writeBytes(const QString& path, const void* data, size_t size) {
  // Creates the parent folders first, so nested paths such as embeddings/x.bin can be written into
  // an empty temporary folder.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // Reports false on a short write as well as on a failed open.
  return f.write(static_cast<const char*>(data), qint64(size)) == qint64(size);
}
inline bool writeText(const QString& path, const std::string& text) { return writeBytes(path, text.data(), text.size()); }

// Stores each value as a two-byte half in the order it has in memory, which is the layout of the
// table files named by the manifest.
inline bool writeHalves(const QString& path, const std::vector<float>& values) {
  std::vector<Half> h(values.size());
  for (size_t i = 0; i < values.size(); ++i) h[i] = floatToHalf(values[i]);
  return writeBytes(path, h.data(), h.size() * 2);
}

// The counts match the constants above: head_dim is the sliding width 4, global_head_dim is the
// full width 8, and layer_types lists sliding then full, the same order as DecoderWeights::layers.
inline nlohmann::json configJson() {
  return {{"audio_token_id", kAudioToken},
          {"text_config",
           {{"vocab_size", kVocab},
            {"hidden_size", kHidden},
            {"num_hidden_layers", kLayers},
            {"num_attention_heads", 2},
            {"num_key_value_heads", 1},
            {"head_dim", kSlidingDim},
            {"global_head_dim", kFullDim},
            {"hidden_size_per_layer_input", kPerLayer},
            {"sliding_window", 4},
            {"num_kv_shared_layers", 0},
            {"layer_types", {"sliding_attention", "full_attention"}},
            {"rms_norm_eps", 1e-6},
            {"final_logit_softcapping", 30.0},
            {"intermediate_size", 16},
            {"bos_token_id", kBos},
            {"eos_token_id", kEos},
            {"pad_token_id", kPad}}}};
}

inline nlohmann::json manifestJson() {
  // Each table entry carries a file name, a shape and one scale, stored under whichever key that
  // table uses.
  auto table = [](const char* file, std::vector<int64_t> shape, const char* scaleKey, double scale) {
    return nlohmann::json{{"file", file}, {"shape", shape}, {scaleKey, scale}};
  };
  nlohmann::json norm = table("norm.bin", {kPerLayer}, "per_layer_input_scale", 0.5);
  // Only the norm table also carries an eps.
  norm["eps"] = 1e-6;
  return {{"model_id", "tiny-gemma4"},
          {"tables",
           {{"embed_tokens", table("a.bin", {kVocab, kHidden}, "embed_scale", 2.0)},
            {"embed_tokens_per_layer", table("b.bin", {kVocab, kLayers * kPerLayer}, "embed_scale", 0.5)},
            {"per_layer_model_projection", table("c.bin", {kLayers * kPerLayer, kHidden}, "scale", 0.25)},
            {"per_layer_projection_norm", norm}}}};
}

// Weights of the tiny decoder, row-major [in, out].
struct DecoderWeights {
  struct Layer {
    // The head width of this layer, kSlidingDim for layer 0 and kFullDim for layer 1. It sets the
    // shapes of q, k, v and o.
    int64_t dim;
    std::vector<float> q, k, v, o;  // [H, dim] ×3, [dim, H]
  };
  Layer layers[2];
  std::vector<float> head;  // [H, kLogits]

  // Every matrix gets its own seed: with seed 5, layer 0 draws q, k, v, o from 6, 7, 8, 9, layer 1
  // from 16 to 19, and the head from 104. v is left at full range, and the other projections are
  // halved.
  explicit DecoderWeights(unsigned seed) {
    const int64_t dims[2] = {kSlidingDim, kFullDim};
    for (int l = 0; l < 2; ++l) {
      const int64_t d = dims[l];
      layers[l] = {d, randomValues(size_t(kHidden * d), seed + 10 * l + 1, 0.5f), randomValues(size_t(kHidden * d), seed + 10 * l + 2, 0.5f),
                   randomValues(size_t(kHidden * d), seed + 10 * l + 3), randomValues(size_t(d * kHidden), seed + 10 * l + 4, 0.5f)};
    }
    head = randomValues(size_t(kHidden * kLogits), seed + 99);
  }
};

// Joins the values with commas in std::to_string's fixed six-decimal form, as the body of a
// constant tensor literal.
inline std::string floats(const std::vector<float>& v) {
  std::string s;
  for (float x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
  return s;
}

// The decoder step program of the engine's feature contract. `withEosLogit` false leaves
// that output out.
inline std::string decoderProgram(const DecoderWeights& w, int64_t context, bool withEosLogit = true) {
  const std::string c = std::to_string(context);
  // Writes a tensor type: t("fp16", {1, 1, 8}) gives "tensor<fp16, [1, 1, 8]>".
  auto t = [](const char* type, std::vector<int64_t> shape) {
    std::string s = std::string("tensor<") + type + ", [";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]>";
  };
  // Writes a constant int32 shape tensor: shape({1, 1, 8}) gives "tensor<int32, [3]>([1, 1, 8])".
  auto shape = [](std::vector<int64_t> dims) {
    std::string s = "tensor<int32, [" + std::to_string(dims.size()) + "]>([";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "])";
  };
  const int64_t C = context, H = kHidden;
  // The signature declares ten inputs in this order. Each cache holds C rows of its layer's width,
  // and the masks hold one value per cache row.
  std::string p = "program(1.3)\n{\n    func main<ios18>(" + t("fp16", {1, 1, H}) + " inputs_embeds, " + t("fp16", {1, 1, kLayers, kPerLayer}) +
                  " per_layer_inputs, " + t("int32", {1}) + " position_ids, " + t("fp16", {1, 1, 1, C}) + " causal_mask_sliding, " +
                  t("fp16", {1, 1, 1, C}) + " causal_mask_full, " + t("fp16", {1, 1, C, 1}) + " update_mask, " +
                  t("fp16", {1, 1, C, kSlidingDim}) + " k_sliding_in, " + t("fp16", {1, 1, C, kSlidingDim}) + " v_sliding_in, " +
                  t("fp16", {1, 1, C, kFullDim}) + " k_full_in, " + t("fp16", {1, 1, C, kFullDim}) + " v_full_in) {\n";
  // Appends one indented statement ending in a semicolon to the program text.
  auto line = [&](const std::string& s) { p += "            " + s + ";\n"; };
  const std::string f32 = "dtype = string(\"fp32\")", f16 = "dtype = string(\"fp16\")";
  line(t("fp32", {1, 1, H}) + " x = cast(x = inputs_embeds, " + f32 + ")");
  line(t("fp32", {1, 1, kLayers, kPerLayer}) + " pl4 = cast(x = per_layer_inputs, " + f32 + ")");
  line(t("fp32", {1, 1, H}) + " pl = reshape(x = pl4, shape = " + shape({1, 1, H}) + ")");
  // h0 is the embedding plus the flattened per-layer input. Everything after this works in fp32,
  // and values are cast back to fp16 only for outputs.
  line(t("fp32", {1, 1, H}) + " h0 = add(x = x, y = pl)");
  line(t("fp32", {1, 1, C, 1}) + " um = cast(x = update_mask, " + f32 + ")");
  // keep is 1 − update_mask, so a row where the mask is 1 takes the new value and every other row
  // keeps the incoming cache.
  line(t("fp32", {1, 1, C, 1}) + " keep = sub(x = fp32(1), y = um)");
  const char* names[2] = {"sliding", "full"};
  for (int l = 0; l < 2; ++l) {
    const auto& L = w.layers[l];
    const int64_t D = L.dim;
    const std::string n = names[l], in = "h" + std::to_string(l), out = "h" + std::to_string(l + 1);
    line(t("fp32", {1, 1, D}) + " q_" + n + " = matmul(x = " + in + ", y = " + t("fp32", {H, D}) + "([" + floats(L.q) + "]))");
    for (const char* kv : {"k", "v"}) {
      const std::string k = kv;
      // The new key or value of this step is the layer input times the k or v matrix.
      line(t("fp32", {1, 1, D}) + " " + k + "_" + n + " = matmul(x = " + in + ", y = " + t("fp32", {H, D}) + "([" + floats(k == "k" ? L.k : L.v) + "]))");
      line(t("fp32", {1, 1, 1, D}) + " " + k + "4_" + n + " = reshape(x = " + k + "_" + n + ", shape = " + shape({1, 1, 1, D}) + ")");
      line(t("fp32", {1, 1, C, D}) + " " + k + "in_" + n + " = cast(x = " + k + "_" + n + "_in, " + f32 + ")");
      line(t("fp32", {1, 1, C, D}) + " " + k + "kept_" + n + " = mul(x = " + k + "in_" + n + ", y = keep)");
      // um [1,1,C,1] times the new row [1,1,1,D] broadcasts to [1,1,C,D]. For example, with C = 4
      // and um = [0, 0, 1, 0], only row 2 gets the new row, and rows 0, 1 and 3 keep k_in.
      line(t("fp32", {1, 1, C, D}) + " " + k + "new_" + n + " = mul(x = um, y = " + k + "4_" + n + ")");
      line(t("fp32", {1, 1, C, D}) + " " + k + "all_" + n + " = add(x = " + k + "kept_" + n + ", y = " + k + "new_" + n + ")");
      // The updated cache is what attention reads (kall/vall) and, in fp16, what is returned as
      // the next step's cache.
      line(t("fp16", {1, 1, C, D}) + " " + k + "_" + n + "_out = cast(x = " + k + "all_" + n + ", " + f16 + ")");
    }
    line(t("fp32", {1, 1, 1, D}) + " q4_" + n + " = reshape(x = q_" + n + ", shape = " + shape({1, 1, 1, D}) + ")");
    // Scores the query against every cache row, not only the filled ones, with no division by the
    // head width, the same as referenceLogits.
    line(t("fp32", {1, 1, 1, C}) + " s_" + n + " = matmul(x = q4_" + n + ", y = kall_" + n + ", transpose_x = bool(false), transpose_y = bool(true))");
    line(t("fp32", {1, 1, 1, C}) + " m_" + n + " = cast(x = causal_mask_" + n + ", " + f32 + ")");
    // The caller's mask is added to the scores before the softmax, so a row is hidden only by the
    // value the caller puts at its position.
    line(t("fp32", {1, 1, 1, C}) + " sm_" + n + " = add(x = s_" + n + ", y = m_" + n + ")");
    line(t("fp32", {1, 1, 1, C}) + " p_" + n + " = softmax(x = sm_" + n + ", axis = int32(-1))");
    line(t("fp32", {1, 1, 1, D}) + " a_" + n + " = matmul(x = p_" + n + ", y = vall_" + n + ")");
    line(t("fp32", {1, 1, D}) + " a3_" + n + " = reshape(x = a_" + n + ", shape = " + shape({1, 1, D}) + ")");
    line(t("fp32", {1, 1, H}) + " o_" + n + " = matmul(x = a3_" + n + ", y = " + t("fp32", {D, H}) + "([" + floats(L.o) + "]))");
    // Attention output is projected back to hidden width and added to the layer input as a
    // residual, giving h1 after the sliding layer and h2 after the full one.
    line(t("fp32", {1, 1, H}) + " " + out + " = add(x = " + in + ", y = o_" + n + ")");
  }
  line(t("fp32", {1, 1, kLogits}) + " logits = matmul(x = h2, y = " + t("fp32", {H, kLogits}) + "([" + floats(w.head) + "]))");
  // The argmax and max pick the same logit, so token_logit is the score of token_id.
  line(t("int32", {1, 1}) + " token_id = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false))");
  line(t("fp32", {1, 1}) + " tl = reduce_max(x = logits, axes = " + shape({-1}) + ", keep_dims = bool(false))");
  line(t("fp16", {1, 1}) + " token_logit = cast(x = tl, " + f16 + ")");
  // Takes the logit at index kEos = 1, the range [0, 0, 1] to [1, 1, 2].
  line(t("fp32", {1, 1, 1}) + " el = slice_by_index(x = logits, begin = " + shape({0, 0, kEos}) + ", end = " + shape({1, 1, kEos + 1}) + ")");
  line(t("fp16", {1, 1, 1}) + " eos_logit = cast(x = el, " + f16 + ")");
  p += "        } -> (k_sliding_out, v_sliding_out, k_full_out, v_full_out, token_id, token_logit";
  // The output order is the contract. Dropping eos_logit builds a program without that output.
  p += withEosLogit ? ", eos_logit);\n}" : ");\n}";
  return p;
}

// What the decoder computes for a whole sequence at once (causal attention over every
// earlier position, caches rounded to half as the program stores them): logits per position.
inline std::vector<std::vector<float>> referenceLogits(const DecoderWeights& w, const std::vector<std::vector<float>>& inputs) {
  // Each input row stands for h0, the program's embedding plus per-layer input, and both layers
  // use every position up to t with no sliding window.
  const size_t n = inputs.size();
  std::vector<std::vector<float>> h = inputs, out;
  for (const auto& L : w.layers) {
    const int64_t D = L.dim;
    // Keys and values are rounded to half like the fp16 cache, while queries stay in float like
    // the program's q.
    auto project = [&](const std::vector<float>& x, const std::vector<float>& m, bool round) {
      std::vector<float> r(size_t(D), 0);
      for (int64_t j = 0; j < D; ++j) {
        for (int64_t i = 0; i < kHidden; ++i) r[size_t(j)] += x[size_t(i)] * m[size_t(i * D + j)];
        if (round) r[size_t(j)] = roundHalf(r[size_t(j)]);
      }
      return r;
    };
    std::vector<std::vector<float>> k(n), v(n);
    for (size_t t = 0; t < n; ++t) k[t] = project(h[t], L.k, true), v[t] = project(h[t], L.v, true);
    // Starting from a copy of h lets the attention output be added as the residual.
    std::vector<std::vector<float>> next = h;
    for (size_t t = 0; t < n; ++t) {
      const std::vector<float> q = project(h[t], L.q, false);
      std::vector<double> s(t + 1);
      double top = -1e30, sum = 0;
      for (size_t i = 0; i <= t; ++i) {
        s[i] = 0;
        for (int64_t j = 0; j < D; ++j) s[i] += double(q[size_t(j)]) * k[i][size_t(j)];
        top = std::max(top, s[i]);
      }
      // Subtracting the largest score keeps every exp at most 1, and the same pass adds up the
      // denominator.
      for (double& x : s) sum += (x = std::exp(x - top));
      std::vector<float> a(size_t(D), 0);
      for (size_t i = 0; i <= t; ++i)
        for (int64_t j = 0; j < D; ++j) a[size_t(j)] += float(s[i] / sum) * v[i][size_t(j)];
      for (int64_t o = 0; o < kHidden; ++o)
        for (int64_t j = 0; j < D; ++j) next[t][size_t(o)] += a[size_t(j)] * L.o[size_t(j * kHidden + o)];
    }
    h = std::move(next);
  }
  // The final hidden state of each position goes through the head alone.
  for (const auto& x : h) {
    std::vector<float> logits(size_t(kLogits), 0);
    for (int64_t o = 0; o < kLogits; ++o)
      for (int64_t i = 0; i < kHidden; ++i) logits[size_t(o)] += x[size_t(i)] * w.head[size_t(i * kLogits + o)];
    out.push_back(logits);
  }
  return out;
}

// The encoder: every four mel frames (512 values) become one hidden-width row.
inline std::vector<float> encoderWeights() { return randomValues(size_t(512 * kHidden), 77, 1.0f / 16); }

// `rows` below 750 keeps only the first rows (an encoder that yields fewer soft tokens).
inline std::string encoderProgram(const std::vector<float>& w, const char* outputName = "audio_embeddings", bool flat = false, int rows = 750) {
  const std::string H = std::to_string(kHidden);
  std::string p = "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 3000, 128]> mel_spec) {\n";
  p += "            tensor<fp32, [1, 3000, 128]> m = cast(x = mel_spec, dtype = string(\"fp32\"));\n";
  // 3000 frames × 128 bins = 384000 values, regrouped as 750 rows of 512, so each row holds four
  // consecutive frames.
  p += "            tensor<fp32, [1, 750, 512]> g = reshape(x = m, shape = tensor<int32, [3]>([1, 750, 512]));\n";
  p += "            tensor<fp32, [1, 750, " + H + "]> e = matmul(x = g, y = tensor<fp32, [512, " + H + "]>([" + floats(w) + "]));\n";
  // With `flat`, the batch dimension is dropped and the output becomes [750, 8]. `flat` is checked
  // before `rows`.
  if (flat) {
    p += "            tensor<fp32, [750, " + H + "]> e2 = reshape(x = e, shape = tensor<int32, [2]>([750, " + H + "]));\n";
    p += "            tensor<fp16, [750, " + H + "]> " + outputName + " = cast(x = e2, dtype = string(\"fp16\"));\n";
  } else if (rows < 750) {
    const std::string R = std::to_string(rows);
    // Keeps rows 0 to rows − 1 of the 750.
    p += "            tensor<fp32, [1, " + R + ", " + H + "]> e3 = slice_by_index(x = e, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, " + R + ", " + H + "]));\n";
    p += "            tensor<fp16, [1, " + R + ", " + H + "]> " + outputName + " = cast(x = e3, dtype = string(\"fp16\"));\n";
  } else {
    p += "            tensor<fp16, [1, 750, " + H + "]> " + outputName + " = cast(x = e, dtype = string(\"fp16\"));\n";
  }
  return p + "        } -> (" + outputName + ");\n}";
}

// A compiled-model folder (model.mil) or, with `package`, an .mlpackage around the program.
inline QString writeModel(const QString& path, const std::string& program) {
  // A name ending in .mlpackage is parsed and written as a package. Any other name gets the
  // program text in a model.mil file inside a folder of that name.
  if (path.endsWith(".mlpackage")) {
    coreml::package::Specification spec;
    spec.program = coreml::mil::parseProgram(program);
    coreml::package::writePackage(path.toStdString(), spec);
  } else {
    // EXPECT_TRUE does not stop the test, so a failed write shows up later as a model that cannot
    // be loaded.
    EXPECT_TRUE(writeText(path + "/model.mil", program));
  }
  return path;
}

// The chat template of the tiny tokenizer, in the model's turn markup.
inline const char* kChatTemplate =
    "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
    "{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

// A SentencePiece-style BPE vocabulary: "▁" for blanks, a few merges, byte fallback for the rest.
inline nlohmann::json tokenizerJson() {
  // Ids 5 to 15 are the ordinary pieces, and the byte tokens added below take ids 16 to 271, so
  // the two ranges never meet.
  nlohmann::json vocab = {{"<pad>", kPad}, {"<eos>", kEos}, {"<bos>", kBos}, {"<start_of_turn>", kStartTurn}, {"<end_of_turn>", kEndTurn},
                          {"\xE2\x96\x81", 5}, {"a", 6}, {"b", 7}, {"ab", 8}, {"\xE2\x96\x81" "ab", 9}, {"o", 10}, {"k", 11},
                          {"ok", 12}, {"\n", 13}, {"_", 14}, {"e", 15}};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // The byte's token name in two upper-case hex digits: b = 10 gives "<0x0A>", with id 26.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = 16 + b;
  }
  // The five special tokens are also listed as added tokens and marked special, so they match as
  // whole units.
  nlohmann::json added = nlohmann::json::array();
  for (const auto& [content, id] : std::vector<std::pair<std::string, int>>{
           {"<pad>", kPad}, {"<eos>", kEos}, {"<bos>", kBos}, {"<start_of_turn>", kStartTurn}, {"<end_of_turn>", kEndTurn}})
    added.push_back({{"id", id}, {"content", content}, {"special", true}});
  // Tracing " ab" through this setup: the normalizer turns it into "▁ab", the merges join a b and
  // then ▁ ab into id 9, and the post processor puts bos first, giving [2, 9].
  return {{"version", "1.0"},
          {"added_tokens", added},
          {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
          {"pre_tokenizer", nullptr},
          {"post_processor",
           {{"type", "TemplateProcessing"}, {"single", {{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}}}},
          {"decoder",
           {{"type", "Sequence"},
            {"decoders",
             {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}}, {{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}},
          {"model", {{"type", "BPE"}, {"byte_fallback", true}, {"vocab", vocab}, {"merges", {"a b", "\xE2\x96\x81 ab", "o k"}}}}};
}

inline void writeTokenizerFolder(const QString& folder, const std::string& chatTemplate = kChatTemplate) {
  // ASSERT_TRUE returns only from this function, so a caller goes on after a failed write.
  ASSERT_TRUE(writeText(folder + "/tokenizer.json", tokenizerJson().dump()));
  ASSERT_TRUE(writeText(folder + "/tokenizer_config.json",
                        nlohmann::json{{"bos_token", "<bos>"}, {"eos_token", "<eos>"}, {"chat_template", chatTemplate}}.dump()));
}

// The whole resource folder; the tables hold random multiples of 1/64.
struct TinyResources {
  // The folder and everything written under it are removed when the object is destroyed.
  QTemporaryDir dir;
  DecoderWeights weights{5};
  // Each table has its own seed, 1 to 4, and the decoder uses seed 5. The token table alone holds
  // 262144 × 8 = 2097152 values.
  std::vector<float> embedTokens = randomValues(size_t(kVocab * kHidden), 1, 0.5f);
  std::vector<float> embedPerLayer = randomValues(size_t(kVocab * kLayers * kPerLayer), 2, 0.5f);
  std::vector<float> projection = randomValues(size_t(kLayers * kPerLayer * kHidden), 3);
  std::vector<float> norm = randomValues(size_t(kPerLayer), 4);

  // The layout is fixed: config.json sits in the tokenizer folder beside the tokenizer files, the
  // tables in embeddings, and both programs under model.
  QString base() const { return dir.path() + "/gemma4-e4b"; }
  QString embeddings() const { return base() + "/embeddings"; }
  QString tokenizer() const { return base() + "/tokenizer"; }
  QString decoderPath() const { return base() + "/model/Gemma4LMDecoder-E4B.mlpackage"; }
  QString encoderPath() const { return base() + "/model/Gemma4AudioEncoder-E4B.mlpackage"; }

  // `context` becomes the cache length C of the decoder program. The audio encoder is written only
  // when asked for.
  void writeAll(int64_t context, bool withEncoder) {
    writeText(embeddings() + "/embedding_manifest.json", manifestJson().dump());
    writeText(tokenizer() + "/config.json", configJson().dump());
    writeHalves(embeddings() + "/embed_tokens.bin", embedTokens);
    writeHalves(embeddings() + "/embed_tokens_per_layer.bin", embedPerLayer);
    writeHalves(embeddings() + "/per_layer_model_projection.bin", projection);
    writeHalves(embeddings() + "/per_layer_projection_norm.bin", norm);
    writeTokenizerFolder(tokenizer());
    // The model folder is created first, because the package writer is given a path inside it.
    QDir().mkpath(base() + "/model");
    writeModel(decoderPath(), decoderProgram(weights, context));
    if (withEncoder) writeModel(encoderPath(), encoderProgram(encoderWeights()));
  }
};

}  // namespace parlwise::test::gemma4
