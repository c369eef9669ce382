/*
 * Builds a small GGUF model file that reuses every key-value of a real vocabulary file, adds the
 * hyperparameters of the chosen architecture, and fills one ggml context with seeded pseudo-random
 * tensors before writing them out. A vocabulary is read once per process and kept in a static map
 * keyed by its path. With a script, the embedding, the output matrix and the last projection of
 * each attention, recurrent and feed-forward branch are zeroed. One-hot entries are then written
 * so that each scripted token's embedding reaches the logits unchanged. Failures come back as a
 * message string, and success as an empty string.
 */
#include "TinyGgufModel.h"

#include "TestSupport.h"

#include <ggml.h>
#include <gguf.h>

#include <map>
#include <memory>
#include <algorithm>
#include <cmath>
#include <string>

namespace parlwise::test {
namespace {

// Deleters that let unique_ptr free gguf and ggml contexts on every early return below.
struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

}  // namespace

// Divides by m.heads to get the head width and the key/value width, so heads must be nonzero.
QString writeTinyGguf(const QString& path, const TinyGgufModel& m) {
  const QString vocabPath = llamaModelsDir() + QLatin1Char('/') + m.vocabFile;
  // Parsed once per process: a vocabulary's metadata takes longer to read than the model to write.
  static std::map<QString, std::unique_ptr<gguf_context, GgufFree>> vocabs;
  // operator[] inserts a null pointer on first use, and a read that fails leaves it null, so a
  // later call tries the file again.
  auto& vocab = vocabs[vocabPath];
  // no_alloc is true, so only metadata and tensor descriptions are read, never tensor data.
  if (!vocab) vocab.reset(gguf_init_from_file(vocabPath.toUtf8().constData(), gguf_init_params{true, nullptr}));
  if (!vocab) return QStringLiteral("cannot read vocab file ") + vocabPath;
  const int64_t tokensKey = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
  if (tokensKey < 0) return QStringLiteral("no token list in ") + vocabPath;
  // The number of tokens sets the row count of both the embedding and the output matrices.
  const auto nVocab = int64_t(gguf_get_arr_n(vocab.get(), tokensKey));
  // Counts pairs rather than distinct sources, so with the default width of 16 at most 16 pairs
  // pass, even if some repeat a source token.
  if (int(m.nextToken.size()) > m.embedding) return QStringLiteral("more scripted tokens than embedding width");

  std::unique_ptr<gguf_context, GgufFree> out(gguf_init_empty());
  // Copies the vocabulary's key-values, tokenizer included, into the new file before the model
  // keys are set.
  gguf_set_kv(out.get(), vocab.get());
  const std::string arch = m.architecture.toStdString();
  // Prefixes a key with the architecture, e.g. "qwen2.block_count".
  auto key = [&arch](const char* name) { return (arch + "." + name); };
  gguf_set_val_str(out.get(), "general.architecture", arch.c_str());
  gguf_set_val_str(out.get(), "general.name", "tiny test model");
  gguf_set_val_u32(out.get(), key("context_length").c_str(), uint32_t(m.contextLength));
  gguf_set_val_u32(out.get(), key("embedding_length").c_str(), uint32_t(m.embedding));
  gguf_set_val_u32(out.get(), key("block_count").c_str(), uint32_t(m.layers));
  gguf_set_val_u32(out.get(), key("feed_forward_length").c_str(), uint32_t(m.feedForward));
  gguf_set_val_u32(out.get(), key("attention.head_count").c_str(), uint32_t(m.heads));
  gguf_set_val_u32(out.get(), key("attention.head_count_kv").c_str(), uint32_t(m.kvHeads));
  gguf_set_val_f32(out.get(), key("rope.freq_base").c_str(), 10000.0f);
  gguf_set_val_f32(out.get(), key("attention.layer_norm_rms_epsilon").c_str(), 1e-6f);
  const bool hybrid = arch == "qwen35";
  // Gated delta net sizes: groups of key heads, value heads and their width.
  const int64_t ssmState = 4, ssmGroups = 2, ssmHeads = 2, ssmConv = 4;
  if (hybrid) {
    // For embedding 16 and 2 heads the head width is 8, giving sections {2, 1, 1, 0}.
    const int32_t sections[4] = {int32_t(m.embedding / m.heads / 4), int32_t(m.embedding / m.heads / 8),
                                 int32_t(m.embedding / m.heads / 8), 0};
    gguf_set_arr_data(out.get(), key("rope.dimension_sections").c_str(), GGUF_TYPE_INT32, sections, 4);
    gguf_set_val_u32(out.get(), key("ssm.conv_kernel").c_str(), uint32_t(ssmConv));
    // 4 × 2 = 8, the same valueDim the recurrent layers use below.
    gguf_set_val_u32(out.get(), key("ssm.inner_size").c_str(), uint32_t(ssmState * ssmHeads));
    gguf_set_val_u32(out.get(), key("ssm.state_size").c_str(), uint32_t(ssmState));
    gguf_set_val_u32(out.get(), key("ssm.time_step_rank").c_str(), uint32_t(ssmHeads));
    gguf_set_val_u32(out.get(), key("ssm.group_count").c_str(), uint32_t(ssmGroups));
    // Interval 2 matches the tensor loop, where odd layers get full attention and even ones the
    // gated delta net.
    gguf_set_val_u32(out.get(), key("full_attention_interval").c_str(), 2);
  }

  // With the defaults, kv = 16 / 2 × 1 = 8.
  const int64_t e = m.embedding, ff = m.feedForward, kv = e / m.heads * m.kvHeads;
  // Sizes the buffer from two f16 vocabulary matrices, the per-layer f32 weights, the final norm
  // and the tensor headers, plus 4 << 20 bytes (4 MiB) of slack.
  const size_t bytes = size_t(2 * nVocab * e) * sizeof(ggml_fp16_t) +
                       size_t(m.layers) * size_t(2 * e * e + 2 * e * kv + 3 * e * ff + 2 * e) * sizeof(float) +
                       size_t(e) * sizeof(float) + size_t(4 + 16 * m.layers) * ggml_tensor_overhead() + (4 << 20);
  // no_alloc is false, so every tensor created below gets its data inside this buffer.
  std::unique_ptr<ggml_context, GgmlFree> tensors(ggml_init(ggml_init_params{bytes, nullptr, false}));
  if (!tensors) return QStringLiteral("out of memory");

  // splitmix64: fast, and the same numbers on every platform.
  uint64_t state = m.seed;
  // splitmix64 step, returning the top 53 bits scaled to [0, 1) and shifted to [-0.5, 0.5).
  auto uniform = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return float(double((z ^ (z >> 31)) >> 11) / double(1ull << 53)) - 0.5f;
  };
  const bool scripted = !m.nextToken.empty();
  // One embedding direction per scripted source token.
  std::map<int32_t, int64_t> slot;
  // Checks both tokens of every pair before any tensor is built.
  for (const auto& [first, second] : m.nextToken) {
    if (first < 0 || first >= nVocab || second < 0 || second >= nVocab) return QStringLiteral("token outside vocab");
    // A repeated source keeps its first slot, because emplace does nothing on an existing key;
    // e.g. pairs (5,7),(9,3),(5,8) give slot 0 to 5 and slot 1 to 9.
    slot.emplace(first, int64_t(slot.size()));
  }

  // ne1 of 0 makes a 1-D tensor. Values start at 1.0, so stddev 0 gives all-ones norm weights, and
  // zero overrides everything with zeros.
  auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1, float stddev, bool zero = false) {
    ggml_tensor* t = ne1 ? ggml_new_tensor_2d(tensors.get(), type, ne0, ne1) : ggml_new_tensor_1d(tensors.get(), type, ne0);
    ggml_set_name(t, name.c_str());
    const int64_t n = ggml_nelements(t);
    // A uniform value on [-0.5, 0.5) has a standard deviation of 1/√12, so multiplying by
    // stddev·√12 gives the requested spread.
    const float scale = stddev * std::sqrt(12.0f);  // uniform with that standard deviation
    std::vector<float> values(size_t(n), 1.0f);
    if (zero) std::fill(values.begin(), values.end(), 0.0f);
    else if (stddev > 0) for (auto& v : values) v = uniform() * scale;
    // Only F16 and F32 are used, and F16 is converted row-wise straight into the tensor's data.
    if (type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    else std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    // The tensor's data stays in the ggml buffer, which is where the setF16 edits made later land.
    gguf_add_tensor(out.get(), t);
    return t;
  };
  // Row-major indexing with ne[0] = e, so row is a token and col is an embedding dimension.
  auto setF16 = [](ggml_tensor* t, int64_t row, int64_t col, float v) {
    static_cast<ggml_fp16_t*>(t->data)[row * t->ne[0] + col] = ggml_fp32_to_fp16(v);
  };

  // For e = 16, wide = 0.25.
  const float wide = 1.0f / std::sqrt(float(e));
  ggml_tensor* embd = add("token_embd.weight", GGML_TYPE_F16, e, nVocab, 1.0f, scripted);
  add("output_norm.weight", GGML_TYPE_F32, e, 0, 0.0f);
  // With e = 16 the output spread is 0.75; scripted models start it at zero.
  ggml_tensor* output = add("output.weight", GGML_TYPE_F16, e, nVocab, 3.0f * wide, scripted);
  const int64_t head = e / m.heads;
  for (int l = 0; l < m.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    add(p + "attn_norm.weight", GGML_TYPE_F32, e, 0, 0.0f);
    if (!hybrid) {
      add(p + "attn_q.weight", GGML_TYPE_F32, e, e, wide);
      add(p + "attn_k.weight", GGML_TYPE_F32, e, kv, wide);
      add(p + "attn_v.weight", GGML_TYPE_F32, e, kv, wide);
      // Zeroed when scripted so the attention branch adds nothing to the residual stream.
      add(p + "attn_output.weight", GGML_TYPE_F32, e, e, wide, scripted);
      add(p + "ffn_norm.weight", GGML_TYPE_F32, e, 0, 0.0f);
    } else if (l % 2 == 1) {  // full attention, its query carrying a gate
      add(p + "post_attention_norm.weight", GGML_TYPE_F32, e, 0, 0.0f);
      add(p + "attn_q.weight", GGML_TYPE_F32, e, 2 * e, wide);
      add(p + "attn_k.weight", GGML_TYPE_F32, e, kv, wide);
      add(p + "attn_v.weight", GGML_TYPE_F32, e, kv, wide);
      add(p + "attn_output.weight", GGML_TYPE_F32, e, e, wide, scripted);
      add(p + "attn_q_norm.weight", GGML_TYPE_F32, head, 0, 0.0f);
      add(p + "attn_k_norm.weight", GGML_TYPE_F32, head, 0, 0.0f);
    } else {  // gated delta net
      // keyDim = 4 × 2 = 8 and valueDim = 4 × 2 = 8, so the fused qkv has 2 × 8 + 8 = 24 rows.
      const int64_t keyDim = ssmState * ssmGroups, valueDim = ssmState * ssmHeads;
      add(p + "post_attention_norm.weight", GGML_TYPE_F32, e, 0, 0.0f);
      add(p + "attn_qkv.weight", GGML_TYPE_F32, e, 2 * keyDim + valueDim, wide);
      add(p + "attn_gate.weight", GGML_TYPE_F32, e, valueDim, wide);
      add(p + "ssm_conv1d.weight", GGML_TYPE_F32, ssmConv, 2 * keyDim + valueDim, 0.5f);
      add(p + "ssm_dt.bias", GGML_TYPE_F32, ssmHeads, 0, 0.5f);
      add(p + "ssm_a", GGML_TYPE_F32, ssmHeads, 0, 0.5f);
      add(p + "ssm_beta.weight", GGML_TYPE_F32, e, ssmHeads, wide);
      add(p + "ssm_alpha.weight", GGML_TYPE_F32, e, ssmHeads, wide);
      add(p + "ssm_norm.weight", GGML_TYPE_F32, ssmState, 0, 0.0f);
      // Zeroed when scripted so the recurrent branch adds nothing.
      add(p + "ssm_out.weight", GGML_TYPE_F32, valueDim, e, wide, scripted);
    }
    add(p + "ffn_gate.weight", GGML_TYPE_F32, e, ff, wide);
    add(p + "ffn_up.weight", GGML_TYPE_F32, e, ff, wide);
    // Zeroed when scripted so the feed-forward branch adds nothing either.
    add(p + "ffn_down.weight", GGML_TYPE_F32, ff, e, 1.0f / std::sqrt(float(ff)), scripted);
  }
  // The residual stream is the embedding alone, so the logits of `second` rise only after `first`.
  for (const auto& [first, second] : m.nextToken) {
    // A one-hot embedding for `first` in its slot dimension. Output row `second` gets 10 in that
    // same dimension, so only its logit rises. Unscripted tokens keep zero embeddings, which
    // leaves every logit equal.
    setF16(embd, first, slot[first], 1.0f);
    setF16(output, second, slot[first], 10.0f);
  }

  // false means tensor data is written along with the metadata.
  if (!gguf_write_to_file(out.get(), path.toUtf8().constData(), false))
    return QStringLiteral("cannot write ") + path;
  return {};
}

}  // namespace parlwise::test
