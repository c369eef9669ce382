/*
 * Turns a checkpoint's config.json, held as nlohmann json, into the metadata keys written to a
 * gguf_context and an ordered plan of PlannedTensor entries. Each entry names a GGUF tensor, the
 * checkpoint tensor or parts it comes from, and its reshaping: head permutation, norm shift, row
 * or column order, clamp or generated values. findArchitecture picks a row of a static table that
 * pairs a metadata writer with a tensor planner. Required fields go through configInt and
 * configFloat, optional ones through intOr and floatOr. Configs llama.cpp could not run as given
 * are refused with invalidConfig, by checks shared between writers and planners.
 */
#include "refinement/mlx/MlxArchitectures.h"

#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "refinement/mlx/MlxCheckpointConverter.h"

namespace parlwise::refinement::mlx {

namespace {

using nlohmann::json;

// configInt and configFloat call this when a required key is absent or has the wrong type, so each
// such failure is the same invalidConfig error naming the key.
[[noreturn]] void missingKey(const char* key) {
  throw MlxConversionError(MlxConversionErrorCode::invalidConfig,
                           QStringLiteral("The model's config.json lacks \"%1\".").arg(QString::fromLatin1(key)));
}

// An absent key, or a string, null or object value, gives the fallback. Unlike configInt, a float
// is accepted here and converted to an integer.
int64_t intOr(const json& c, const char* key, int64_t fallback) {
  const auto it = c.find(key);
  return it != c.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

// Integers pass too, so "rope_theta": 10000 reads as 10000.0.
double floatOr(const json& c, const char* key, double fallback) {
  const auto it = c.find(key);
  return it != c.end() && it->is_number() ? it->get<double>() : fallback;
}

// The fallback argument is evaluated before intOr runs, so hidden_size and num_attention_heads are
// required even when head_dim is present. Example: hidden 4096 over 32 heads gives 128.
int64_t headDim(const json& c) {
  return intOr(c, "head_dim", configInt(c, "hidden_size") / configInt(c, "num_attention_heads"));
}

// One feed-forward size; Gemma 3n configs list it per layer.
int64_t feedForwardSize(const json& c) {
  // An array gives its first entry, so [16384, 16384, ...] gives 16384. Anything else goes through
  // configInt, which also throws for an empty array or one whose first entry is not an integer.
  const auto it = c.find("intermediate_size");
  if (it != c.end() && it->is_array() && !it->empty() && it->front().is_number_integer()) return it->front().get<int64_t>();
  return configInt(c, "intermediate_size");
}

// The key gets the architecture as a prefix: arch "llama" with key "block_count" becomes
// "llama.block_count". The value is narrowed to 32 bits.
void setU32(gguf_context* g, const std::string& arch, const char* key, int64_t v) {
  gguf_set_val_u32(g, (arch + "." + key).c_str(), uint32_t(v));
}
void setF32(gguf_context* g, const std::string& arch, const char* key, double v) {
  gguf_set_val_f32(g, (arch + "." + key).c_str(), float(v));
}

// The keys every decoder-only transformer here shares.
void writeTransformerHyperparameters(gguf_context* g, const std::string& arch, const json& c) {
  // Several family writers later set context_length, rope.freq_base, rope.dimension_count or the
  // head lengths again, with their own fallbacks or shapes.
  setU32(g, arch, "context_length", intOr(c, "max_position_embeddings", 4096));
  setU32(g, arch, "embedding_length", configInt(c, "hidden_size"));
  setU32(g, arch, "block_count", configInt(c, "num_hidden_layers"));
  setU32(g, arch, "feed_forward_length", feedForwardSize(c));
  setU32(g, arch, "attention.head_count", configInt(c, "num_attention_heads"));
  // Without num_key_value_heads the KV head count equals the query head count.
  setU32(g, arch, "attention.head_count_kv", intOr(c, "num_key_value_heads", configInt(c, "num_attention_heads")));
  // Key, value and rope lengths all take the same head size here. Phi-3, Qwen3.5 and Gemma 4
  // override some of them.
  setU32(g, arch, "attention.key_length", headDim(c));
  setU32(g, arch, "attention.value_length", headDim(c));
  setU32(g, arch, "rope.dimension_count", headDim(c));
  setU32(g, arch, "vocab_size", configInt(c, "vocab_size"));
  setF32(g, arch, "rope.freq_base", floatOr(c, "rope_theta", 10000.0));
  setF32(g, arch, "attention.layer_norm_rms_epsilon", floatOr(c, "rms_norm_eps", 1e-6));
}

PlannedTensor planned(std::string name, std::string source, PlannedTensor::Kind kind = PlannedTensor::Kind::matrix) {
  PlannedTensor t;
  t.name = std::move(name);
  t.source = std::move(source);
  t.kind = kind;
  return t;
}

// permuteHeads stays 0 unless a head count is passed. llamaLikeTensors passes one only for the
// query and key matrices.
void addMatrix(std::vector<PlannedTensor>& out, std::string name, std::string source, int permuteHeads = 0) {
  out.push_back(planned(std::move(name), std::move(source)));
  out.back().permuteHeads = permuteHeads;
}
void addNorm(std::vector<PlannedTensor>& out, std::string name, std::string source, float shift = 0) {
  out.push_back(planned(std::move(name), std::move(source), PlannedTensor::Kind::norm));
  out.back().shift = shift;
}
// A generated tensor has no source name and carries its own values.
void addGenerated(std::vector<PlannedTensor>& out, std::string name, std::vector<float> values) {
  out.push_back(planned(std::move(name), {}, PlannedTensor::Kind::norm));
  out.back().generated = std::move(values);
}

// Embedding, final norm and the untied head, under the usual "model." prefix.
void addEnds(std::vector<PlannedTensor>& out, const json& c) {
  addMatrix(out, "token_embd.weight", "model.embed_tokens");
  addNorm(out, "output_norm.weight", "model.norm");
  // An absent tie_word_embeddings counts as false here, so lm_head is planned. Gemma 4's planner
  // defaults the same flag to true instead.
  if (!c.value("tie_word_embeddings", false)) addMatrix(out, "output.weight", "lm_head");
}

// Llama-style blocks; `queryKeyNorms` adds Qwen3's per-head norms, `permute` reorders the query
// and key rows for llama.cpp's "normal" rope.
std::vector<PlannedTensor> llamaLikeTensors(const json& c, bool queryKeyNorms, bool permute) {
  std::vector<PlannedTensor> out;
  addEnds(out, c);
  const int64_t heads = configInt(c, "num_attention_heads");
  const int64_t kvHeads = intOr(c, "num_key_value_heads", heads);
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    const std::string src = "model.layers." + std::to_string(l) + ".";
    addNorm(out, blk + "attn_norm.weight", src + "input_layernorm");
    // Query rows are permuted by the query head count and key rows by the KV head count, e.g. 32
    // and 8 for a grouped-query model.
    addMatrix(out, blk + "attn_q.weight", src + "self_attn.q_proj", permute ? int(heads) : 0);
    addMatrix(out, blk + "attn_k.weight", src + "self_attn.k_proj", permute ? int(kvHeads) : 0);
    addMatrix(out, blk + "attn_v.weight", src + "self_attn.v_proj");
    addMatrix(out, blk + "attn_output.weight", src + "self_attn.o_proj");
    if (queryKeyNorms) {
      addNorm(out, blk + "attn_q_norm.weight", src + "self_attn.q_norm");
      addNorm(out, blk + "attn_k_norm.weight", src + "self_attn.k_norm");
    }
    addNorm(out, blk + "ffn_norm.weight", src + "post_attention_layernorm");
    addMatrix(out, blk + "ffn_gate.weight", src + "mlp.gate_proj");
    addMatrix(out, blk + "ffn_up.weight", src + "mlp.up_proj");
    addMatrix(out, blk + "ffn_down.weight", src + "mlp.down_proj");
  }
  return out;
}

// Llama 3's long-context rope: per-frequency divisors that llama.cpp reads as "rope_freqs".
std::vector<float> llama3RopeFactors(const json& c) {
  const auto it = c.find("rope_scaling");
  if (it == c.end() || !it->is_object()) return {};
  // rope_type wins over the older key type; either must read "llama3".
  const std::string type = it->value("rope_type", it->value("type", std::string()));
  if (type != "llama3") return {};
  const double factor = floatOr(*it, "factor", 8.0), low = floatOr(*it, "low_freq_factor", 1.0),
               high = floatOr(*it, "high_freq_factor", 4.0);
  const double oldContext = floatOr(*it, "original_max_position_embeddings", 8192.0);
  const double base = floatOr(c, "rope_theta", 10000.0);
  const int64_t dim = headDim(c);
  // With the fallbacks (8192, low 1, high 4, factor 8), lowWavelen is 8192 and highWavelen 2048. A
  // pair of wavelength 1000 gets 1 and one of 10000 gets 8. One of 4096 gets smooth (2 - 1) / 3 =
  // 1/3 and divisor 1 / ((2/3) / 8 + 1/3) = 2.4.
  const double lowWavelen = oldContext / low, highWavelen = oldContext / high;
  std::vector<float> factors;
  for (int64_t i = 0; i < dim; i += 2) {
    const double freq = 1.0 / std::pow(base, double(i) / double(dim));
    const double wavelen = 2 * M_PI / freq;
    if (wavelen < highWavelen) factors.push_back(1.0f);
    else if (wavelen > lowWavelen) factors.push_back(float(factor));
    else {
      const double smooth = (oldContext / wavelen - low) / (high - low);
      factors.push_back(float(1.0 / ((1 - smooth) / factor + smooth)));
    }
  }
  return factors;
}

std::vector<PlannedTensor> llamaTensors(const json& c) {
  auto out = llamaLikeTensors(c, false, true);
  if (auto factors = llama3RopeFactors(c); !factors.empty())
    addGenerated(out, "rope_freqs.weight", std::move(factors));
  return out;
}

void writeLlama(gguf_context* g, const json& c) { writeTransformerHyperparameters(g, "llama", c); }

void writeQwen3(gguf_context* g, const json& c) { writeTransformerHyperparameters(g, "qwen3", c); }

// Each multiplier falls back to 1.0, except attention.scale, which falls back to 1 / sqrt(head
// size): about 0.0884 for a 128-wide head.
void writeGranite(gguf_context* g, const json& c) {
  writeTransformerHyperparameters(g, "granite", c);
  setF32(g, "granite", "embedding_scale", floatOr(c, "embedding_multiplier", 1.0));
  setF32(g, "granite", "residual_scale", floatOr(c, "residual_multiplier", 1.0));
  setF32(g, "granite", "attention.scale", floatOr(c, "attention_multiplier", 1.0 / std::sqrt(double(headDim(c)))));
  setF32(g, "granite", "logit_scale", floatOr(c, "logits_scaling", 1.0));
}

// Zero when absent. That leaves out the per-layer input tensors in addGemmaBlock and the per-layer
// table in gemma4Tensors.
int64_t perLayerInputSize(const json& c) { return intOr(c, "hidden_size_per_layer_input", 0); }

// One decoder block of the Gemma family. Gemma 3 stores its norms as offsets from 1 (`normShift`
// 1); later ones store the scale itself. Keys and values are optional in layers that share them.
void addGemmaBlock(std::vector<PlannedTensor>& out, const json& c, int64_t l, bool kvOptional, float normShift) {
  const std::string blk = "blk." + std::to_string(l) + ".";
  const std::string src = "model.layers." + std::to_string(l) + ".";
  addNorm(out, blk + "attn_norm.weight", src + "input_layernorm", normShift);
  addMatrix(out, blk + "attn_q.weight", src + "self_attn.q_proj");
  addMatrix(out, blk + "attn_k.weight", src + "self_attn.k_proj");
  // kvOptional marks the key and value projections and the key norm optional, but never the query
  // norm.
  out.back().optional = kvOptional;
  addMatrix(out, blk + "attn_v.weight", src + "self_attn.v_proj");
  out.back().optional = kvOptional;
  addMatrix(out, blk + "attn_output.weight", src + "self_attn.o_proj");
  addNorm(out, blk + "attn_q_norm.weight", src + "self_attn.q_norm", normShift);
  addNorm(out, blk + "attn_k_norm.weight", src + "self_attn.k_norm", normShift);
  out.back().optional = kvOptional;
  addNorm(out, blk + "post_attention_norm.weight", src + "post_attention_layernorm", normShift);
  addNorm(out, blk + "ffn_norm.weight", src + "pre_feedforward_layernorm", normShift);
  addMatrix(out, blk + "ffn_gate.weight", src + "mlp.gate_proj");
  addMatrix(out, blk + "ffn_up.weight", src + "mlp.up_proj");
  addMatrix(out, blk + "ffn_down.weight", src + "mlp.down_proj");
  addNorm(out, blk + "post_ffw_norm.weight", src + "post_feedforward_layernorm", normShift);
  // Only models with per-layer inputs get the gate, projection and post norm in every block.
  if (perLayerInputSize(c) > 0) {
    addMatrix(out, blk + "inp_gate.weight", src + "per_layer_input_gate");
    addMatrix(out, blk + "proj.weight", src + "per_layer_projection");
    addNorm(out, blk + "post_norm.weight", src + "post_per_layer_input_norm", normShift);
  }
}

// Gemma 3: four norms per block, all stored as w for a (1 + w) scale, and per-head q/k norms.
std::vector<PlannedTensor> gemma3Tensors(const json& c) {
  // Unlike addEnds, no output.weight is planned whatever tie_word_embeddings says. The final norm
  // takes the same shift of 1 as the block norms.
  std::vector<PlannedTensor> out;
  addMatrix(out, "token_embd.weight", "model.embed_tokens");
  addNorm(out, "output_norm.weight", "model.norm", 1.0f);
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l) addGemmaBlock(out, c, l, false, 1.0f);
  return out;
}

void writeGemma3(gguf_context* g, const json& c) {
  writeTransformerHyperparameters(g, "gemma3", c);
  // These overwrite the shared writer's context_length and rope.freq_base, falling back to Gemma
  // 3's own values instead.
  setU32(g, "gemma3", "context_length", intOr(c, "max_position_embeddings", 131072));
  setF32(g, "gemma3", "rope.freq_base", floatOr(c, "rope_theta", 1000000.0));
  setF32(g, "gemma3", "rope.freq_base_swa", floatOr(c, "rope_local_base_freq", 10000.0));
  const int64_t pattern = intOr(c, "sliding_window_pattern", 6);
  // Both sliding-window keys are written only when the pattern is not 1 and sliding_window is an
  // integer. A null window leaves them out.
  if (pattern != 1 && c.contains("sliding_window") && c["sliding_window"].is_number_integer()) {
    setU32(g, "gemma3", "attention.sliding_window", configInt(c, "sliding_window"));
    setU32(g, "gemma3", "attention.sliding_window_pattern", pattern);
  }
  // Written only when the config gives a number; otherwise the key is not set at all.
  if (const auto it = c.find("final_logit_softcapping"); it != c.end() && it->is_number())
    setF32(g, "gemma3", "final_logit_softcapping", it->get<double>());
  // Linear position scaling of the global layers (the local ones keep theirs).
  if (const auto it = c.find("rope_scaling"); it != c.end() && it->is_object() &&
                                              it->value("rope_type", it->value("type", std::string())) == "linear") {
    gguf_set_val_str(g, "gemma3.rope.scaling.type", "linear");
    setF32(g, "gemma3", "rope.scaling.factor", floatOr(*it, "factor", 1.0));
  }
}

// Phi-3 / Phi-4-mini: fused query-key-value and gate-up projections, partial rotary embedding
// with long/short frequency factors.
int64_t phi3RopeDims(const json& c) {
  // Example: factor 0.75, hidden 3072, 24 heads gives 0.75 × 3072 = 2304, then 2304 / 24 = 96
  // rotary dims. The product is truncated before the integer division.
  const double fraction = floatOr(c, "partial_rotary_factor", 1.0);
  return int64_t(fraction * double(configInt(c, "hidden_size"))) / configInt(c, "num_attention_heads");
}

std::vector<PlannedTensor> phi3Tensors(const json& c) {
  std::vector<PlannedTensor> out;
  addEnds(out, c);
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    const std::string src = "model.layers." + std::to_string(l) + ".";
    addNorm(out, blk + "attn_norm.weight", src + "input_layernorm");
    // The fused tensors are planned whole, from qkv_proj and gate_up_proj, with no separate gate
    // entry.
    addMatrix(out, blk + "attn_qkv.weight", src + "self_attn.qkv_proj");
    addMatrix(out, blk + "attn_output.weight", src + "self_attn.o_proj");
    addNorm(out, blk + "ffn_norm.weight", src + "post_attention_layernorm");
    addMatrix(out, blk + "ffn_up.weight", src + "mlp.gate_up_proj");
    addMatrix(out, blk + "ffn_down.weight", src + "mlp.down_proj");
  }
  const auto it = c.find("rope_scaling");
  // Both lists must be present for either to be planned. Each needs half as many entries as rotary
  // dims (48 for 96), or conversion stops.
  if (it != c.end() && it->is_object() && it->contains("long_factor") && it->contains("short_factor")) {
    auto factors = [&](const char* key) {
      std::vector<float> v;
      for (const auto& f : (*it)[key]) v.push_back(f.get<float>());
      if (int64_t(v.size()) * 2 != phi3RopeDims(c))
        throw MlxConversionError(MlxConversionErrorCode::invalidConfig,
                                 QStringLiteral("The model's rope %1 has the wrong length.").arg(QString::fromLatin1(key)));
      return v;
    };
    addGenerated(out, "rope_factors_long.weight", factors("long_factor"));
    addGenerated(out, "rope_factors_short.weight", factors("short_factor"));
  }
  return out;
}

void writePhi3(gguf_context* g, const json& c) {
  writeTransformerHyperparameters(g, "phi3", c);
  setU32(g, "phi3", "rope.dimension_count", phi3RopeDims(c));
  const auto it = c.find("rope_scaling");
  const double maxPositions = double(intOr(c, "max_position_embeddings", 4096));
  // The original context comes from rope_scaling when it is an object holding the key, then from
  // the top level, then from max_position_embeddings.
  const double original = it != c.end() && it->is_object()
                              ? floatOr(*it, "original_max_position_embeddings",
                                        floatOr(c, "original_max_position_embeddings", maxPositions))
                              : floatOr(c, "original_max_position_embeddings", maxPositions);
  setU32(g, "phi3", "rope.scaling.original_context_length", int64_t(original));
  // The sliding window stays 0: llama.cpp runs Phi-4 with full attention.
  setU32(g, "phi3", "attention.sliding_window", 0);
  if (it != c.end() && it->is_object() && it->contains("long_factor")) {
    // Example: 131072 positions over an original 4096 give scale 32 and attn_factor sqrt(1 + ln 32
    // / ln 4096) = sqrt(1 + 5/12) ≈ 1.19. A scale of 1 or less gives 1. Only written when
    // long_factor is present.
    const double scale = maxPositions / original;
    setF32(g, "phi3", "rope.scaling.attn_factor", scale > 1.0 ? std::sqrt(1 + std::log(scale) / std::log(original)) : 1.0);
  }
}

// Rope settings newer configs keep under "rope_parameters" (or "rope_scaling").
const json* ropeParameter(const json& c, const char* key) {
  // Holders are searched in order: the top level, rope_parameters, then rope_scaling. The first
  // non-null value wins, so a top-level rope_theta beats a nested one; absent or non-object
  // holders are skipped.
  for (const json* holder : {&c, c.contains("rope_parameters") ? &c["rope_parameters"] : nullptr,
                             c.contains("rope_scaling") ? &c["rope_scaling"] : nullptr})
    if (holder && holder->is_object() && holder->contains(key) && !(*holder)[key].is_null()) return &(*holder)[key];
  return nullptr;
}
// Non-numeric values get the fallback too.
double ropeFloat(const json& c, const char* key, double fallback) {
  const json* v = ropeParameter(c, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

// why finishes the sentence begun by the fixed prefix, so each caller's text starts with a verb.
[[noreturn]] void badConfig(const QString& why) {
  throw MlxConversionError(MlxConversionErrorCode::invalidConfig, QStringLiteral("The model's config.json %1").arg(why));
}

// Qwen3.5: every full_attention_interval-th layer attends, with a sigmoid gate on its output
// folded into the query projection; the others are gated delta-net layers.
int64_t fullAttentionInterval(const json& c) {
  // The interval falls back to 4. With layer_types present, an entry must read full_attention
  // exactly where index + 1 is a multiple of the interval. For 4, layers 3, 7 and 11 attend and
  // all others are linear.
  const int64_t interval = intOr(c, "full_attention_interval", 4);
  if (interval < 1) badConfig(QStringLiteral("has a full_attention_interval below 1."));
  if (const auto it = c.find("layer_types"); it != c.end() && it->is_array()) {
    for (size_t l = 0; l < it->size(); ++l)
      if (((*it)[l] == "full_attention") != ((int64_t(l) + 1) % interval == 0))
        badConfig(QStringLiteral("mixes its layer types in a pattern llama.cpp cannot run."));
  }
  return interval;
}

struct DeltaNetShape {
  int64_t keyHeads, valueHeads, headDim, kernel;
};

DeltaNetShape deltaNetShape(const json& c) {
  // The convolution kernel falls back to 4; the three head figures are required.
  DeltaNetShape s{configInt(c, "linear_num_key_heads"), configInt(c, "linear_num_value_heads"),
                  configInt(c, "linear_key_head_dim"), intOr(c, "linear_conv_kernel_dim", 4)};
  // llama.cpp keeps one state size for keys and values.
  if (configInt(c, "linear_value_head_dim") != s.headDim)
    badConfig(QStringLiteral("gives keys and values of its linear attention different head sizes."));
  // keyHeads < 1 is tested first, so the modulo never divides by zero. 16 key heads with 32 value
  // heads pass; 16 with 24 are refused.
  if (s.keyHeads < 1 || s.valueHeads % s.keyHeads != 0)
    badConfig(QStringLiteral("has value heads that do not group evenly over its key heads."));
  return s;
}

// Checkpoints group the value heads by the key head they share; llama.cpp broadcasts key heads
// over value heads tiled. The order of `lead` unchanged rows followed by the value heads (each
// `width` rows) tiled; empty when every value head has its own key head.
std::vector<int64_t> tiledValueHeads(const DeltaNetShape& s, int64_t width, int64_t lead = 0) {
  // Example: 2 key heads, 4 value heads (perKey 2), width 1. The checkpoint holds v0, v1 under k0
  // and v2, v3 under k1, so the order is [0, 2, 1, 3]. With lead 3 it becomes [0, 1, 2, 3, 5, 4,
  // 6].
  if (s.valueHeads == s.keyHeads) return {};
  const int64_t perKey = s.valueHeads / s.keyHeads;
  std::vector<int64_t> order;
  for (int64_t i = 0; i < lead; ++i) order.push_back(i);
  for (int64_t v = 0; v < perKey; ++v)
    for (int64_t k = 0; k < s.keyHeads; ++k)
      for (int64_t e = 0; e < width; ++e) order.push_back(lead + (k * perKey + v) * width + e);
  return order;
}

std::vector<PlannedTensor> qwen35Tensors(const json& c) {
  std::vector<PlannedTensor> out;
  addEnds(out, c);
  const int64_t interval = fullAttentionInterval(c);
  const DeltaNetShape s = deltaNetShape(c);
  const int64_t keyDim = s.keyHeads * s.headDim;
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    const std::string src = "model.layers." + std::to_string(l) + ".";
    addNorm(out, blk + "attn_norm.weight", src + "input_layernorm");
    addNorm(out, blk + "post_attention_norm.weight", src + "post_attention_layernorm");
    // Layer l attends when l + 1 is a multiple of the interval, the same rule
    // fullAttentionInterval checked against layer_types.
    if ((l + 1) % interval == 0) {
      addMatrix(out, blk + "attn_q.weight", src + "self_attn.q_proj");
      addMatrix(out, blk + "attn_k.weight", src + "self_attn.k_proj");
      addMatrix(out, blk + "attn_v.weight", src + "self_attn.v_proj");
      addMatrix(out, blk + "attn_output.weight", src + "self_attn.o_proj");
      addNorm(out, blk + "attn_q_norm.weight", src + "self_attn.q_norm");
      addNorm(out, blk + "attn_k_norm.weight", src + "self_attn.k_norm");
    } else {
      const std::string la = src + "linear_attn.";
      // rowOrder stays empty when key and value head counts match, so only grouped models get
      // reordered.
      auto tiled = [&](PlannedTensor t, int64_t width, int64_t lead = 0) {
        t.rowOrder = tiledValueHeads(s, width, lead);
        out.push_back(std::move(t));
      };
      // The fused projection and the convolution keep their 2 × keyDim query and key rows in
      // place. Only the value heads after them, headDim rows each, are reordered.
      tiled(planned(blk + "attn_qkv.weight", la + "in_proj_qkv"), s.headDim, 2 * keyDim);
      tiled(planned(blk + "attn_gate.weight", la + "in_proj_z"), s.headDim);
      // Beta, alpha, dt_bias and A_log have one row per value head, hence width 1.
      tiled(planned(blk + "ssm_beta.weight", la + "in_proj_b"), 1);
      tiled(planned(blk + "ssm_alpha.weight", la + "in_proj_a"), 1);
      tiled(planned(blk + "ssm_conv1d.weight", la + "conv1d", PlannedTensor::Kind::conv), s.headDim, 2 * keyDim);
      PlannedTensor dt = planned(blk + "ssm_dt.bias", la + "dt_bias", PlannedTensor::Kind::norm);
      dt.bare = true;
      tiled(std::move(dt), 1);
      PlannedTensor a = planned(blk + "ssm_a", la + "A_log", PlannedTensor::Kind::norm);
      a.bare = a.negatedExp = true;
      tiled(std::move(a), 1);
      addNorm(out, blk + "ssm_norm.weight", la + "norm");
      PlannedTensor o = planned(blk + "ssm_out.weight", la + "out_proj");
      // out_proj reads the value heads along its columns, so the order moves blocks of headDim
      // columns rather than rows. Nothing is set when no tiling is needed.
      if (auto heads = tiledValueHeads(s, 1); !heads.empty()) {
        o.columnBlock = s.headDim;
        o.columnBlockOrder = std::move(heads);
      }
      out.push_back(std::move(o));
    }
    addMatrix(out, blk + "ffn_gate.weight", src + "mlp.gate_proj");
    addMatrix(out, blk + "ffn_up.weight", src + "mlp.up_proj");
    addMatrix(out, blk + "ffn_down.weight", src + "mlp.down_proj");
  }
  return out;
}

void writeQwen35(gguf_context* g, const json& c) {
  const std::string arch = "qwen35";
  writeTransformerHyperparameters(g, arch, c);
  // Read through ropeFloat, so the value may sit at the top level, in rope_parameters or in
  // rope_scaling. This overwrites the shared writer's freq_base.
  setF32(g, arch, "rope.freq_base", ropeFloat(c, "rope_theta", 10000000.0));
  // Example: head size 256 × fallback 0.25 = 64 rotary dims, i.e. 32 pairs, which the default
  // sections 11 + 11 + 10 cover exactly.
  const int64_t rotary = int64_t(double(headDim(c)) * ropeFloat(c, "partial_rotary_factor", 0.25));
  setU32(g, arch, "rope.dimension_count", rotary);
  // Text positions are equal in every section, so the sections only need to cover the rotary pairs.
  std::vector<int32_t> sections = {11, 11, 10, 0};
  // A config's mrope_section replaces the defaults only as an array of at most four entries;
  // missing entries become 0. A longer list leaves the defaults.
  if (const json* m = ropeParameter(c, "mrope_section"); m && m->is_array() && m->size() <= 4) {
    sections.assign(4, 0);
    for (size_t i = 0; i < m->size(); ++i) sections[i] = (*m)[i].get<int32_t>();
  }
  gguf_set_arr_data(g, (arch + ".rope.dimension_sections").c_str(), GGUF_TYPE_INT32, sections.data(), sections.size());
  const DeltaNetShape s = deltaNetShape(c);
  setU32(g, arch, "ssm.conv_kernel", s.kernel);
  setU32(g, arch, "ssm.state_size", s.headDim);
  setU32(g, arch, "ssm.group_count", s.keyHeads);
  setU32(g, arch, "ssm.time_step_rank", s.valueHeads);
  // Example: 32 value heads of 128 give an inner size of 4096.
  setU32(g, arch, "ssm.inner_size", s.headDim * s.valueHeads);
  // fullAttentionInterval repeats its layer_types check here, so a mismatched config fails in the
  // writer as well as in the planner.
  setU32(g, arch, "full_attention_interval", fullAttentionInterval(c));
}

// Gemma 3n and Gemma 4 share the per-layer token embeddings, the layer-type list and the KV
// sharing of the last layers.
std::vector<bool> slidingLayers(const json& c) {
  // Throws unless layer_types has exactly one entry per layer, each one of the two known names.
  // true marks a sliding layer.
  const int64_t layers = configInt(c, "num_hidden_layers");
  const auto it = c.find("layer_types");
  if (it == c.end() || !it->is_array() || int64_t(it->size()) != layers)
    badConfig(QStringLiteral("needs one layer_types entry per layer."));
  std::vector<bool> sliding;
  for (const auto& t : *it) {
    if (t != "sliding_attention" && t != "full_attention") badConfig(QStringLiteral("names an unknown layer type."));
    sliding.push_back(t == "sliding_attention");
  }
  return sliding;
}

// llama.cpp gives a shared layer the cache of the last sliding layer before the shared ones, or
// of the last full one, and finds them as the last two layers before the shared ones.
int64_t sharedKvLayers(const json& c) {
  const int64_t shared = intOr(c, "num_kv_shared_layers", 0);
  const auto sliding = slidingLayers(c);
  const int64_t concrete = int64_t(sliding.size()) - shared;
  // Negative counts, or fewer than two unshared layers, are refused before any indexing, which
  // keeps the two lookups in range.
  if (shared < 0 || concrete < 2) badConfig(QStringLiteral("shares the keys and values of too many layers."));
  // Example: 30 layers with 10 shared leave 20. Layer 19 must be full and layer 18 sliding, or the
  // config is refused.
  if (shared > 0 && (sliding[size_t(concrete - 1)] || !sliding[size_t(concrete - 2)]))
    badConfig(QStringLiteral("shares keys and values in a layer pattern llama.cpp cannot run."));
  return shared;
}

// The per-layer token table [vocab, layers × size] with its projection from the embedding.
void addPerLayerInputs(std::vector<PlannedTensor>& out, const json& c) {
  // The table is assembled from one part per layer, numbered 0 to num_hidden_layers - 1, with
  // padRows set to the config's vocab_size.
  PlannedTensor table = planned("per_layer_token_embd.weight", "model.embed_tokens_per_layer");
  table.padRows = configInt(c, "vocab_size");
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l)
    table.parts.push_back("model.embed_tokens_per_layer." + std::to_string(l));
  out.push_back(std::move(table));
  addMatrix(out, "per_layer_model_proj.weight", "model.per_layer_model_projection");
  addNorm(out, "per_layer_proj_norm.weight", "model.per_layer_projection_norm");
}

// A layer's attention, feed-forward and per-layer input gate, norms stored as they scale.
void writeGemmaSharedKeys(gguf_context* g, const std::string& arch, const json& c) {
  // context_length is written again here, falling back to 32768 instead of the shared writer's
  // value. sliding_window is required.
  setF32(g, arch, "attention.layer_norm_rms_epsilon", floatOr(c, "rms_norm_eps", 1e-6));
  setU32(g, arch, "attention.sliding_window", configInt(c, "sliding_window"));
  setU32(g, arch, "attention.shared_kv_layers", sharedKvLayers(c));
  setU32(g, arch, "embedding_length_per_layer_input", perLayerInputSize(c));
  setU32(g, arch, "context_length", intOr(c, "max_position_embeddings", 32768));
}

// Gemma 3n: four AltUp streams, a Laurel branch and activation sparsity. llama.cpp builds it
// with the published sizes fixed, so a config that differs is refused rather than run wrong.
void checkGemma3nConfig(const json& c) {
  const int64_t layers = configInt(c, "num_hidden_layers");
  // The fallbacks equal the required values, so absent AltUp or Laurel keys pass. The per-layer
  // input size falls back to 0, so it must be given as 256.
  if (intOr(c, "altup_num_inputs", 4) != 4 || intOr(c, "altup_active_idx", 0) != 0 ||
      perLayerInputSize(c) != 256 || intOr(c, "laurel_rank", 64) != 64)
    badConfig(QStringLiteral("gives AltUp, Laurel or the per-layer inputs sizes llama.cpp does not build."));
  const int64_t shared = sharedKvLayers(c);
  // With sharing, exactly 20 unshared layers are required (e.g. 30 layers, 10 shared). Without
  // sharing, at most 20 layers are allowed.
  if (shared > 0 ? layers - shared != 20 : layers > 20)
    badConfig(QStringLiteral("shares keys and values from a layer other than the 20th, which llama.cpp assumes."));
  const auto it = c.find("activation_sparsity_pattern");
  for (int64_t l = 0; l < layers; ++l) {
    const double want = l < 10 ? 0.95 : 0.0;
    // An absent or wrongly sized pattern reads as -1 and fails at layer 0. So the pattern must
    // hold one number per layer: 0.95 for layers 0-9, then 0.
    const double got = it != c.end() && it->is_array() && int64_t(it->size()) == layers && (*it)[size_t(l)].is_number()
                           ? (*it)[size_t(l)].get<double>()
                           : -1;
    if (std::abs(got - want) > 1e-6)
      badConfig(QStringLiteral("has an activation sparsity other than 0.95 in the first ten layers, which llama.cpp assumes."));
  }
  const auto sliding = slidingLayers(c);
  // period is the count of leading sliding layers plus one, and each period must end with its only
  // full layer. Example: four sliding then one full gives period 5, so layers 4, 9, 14… are full.
  size_t period = 0;
  while (period < sliding.size() && sliding[period]) ++period;
  ++period;
  for (size_t l = 0; l < sliding.size(); ++l)
    if (sliding[l] != (l % period < period - 1))
      badConfig(QStringLiteral("mixes its layer types in a pattern llama.cpp cannot run."));
  // An absent value reads as 0 and is refused; only exactly 30 passes.
  if (floatOr(c, "final_logit_softcapping", 0.0) != 30.0)
    badConfig(QStringLiteral("caps its logits other than at 30, which llama.cpp assumes."));
  // A scalar intermediate_size skips this check. An array must repeat its first value, the one
  // feedForwardSize writes.
  if (const auto ff = c.find("intermediate_size"); ff != c.end() && ff->is_array())
    for (const auto& v : *ff)
      if (v != ff->front()) badConfig(QStringLiteral("gives its layers different feed-forward sizes."));
}

std::vector<PlannedTensor> gemma3nTensors(const json& c) {
  checkGemma3nConfig(c);
  std::vector<PlannedTensor> out;
  addMatrix(out, "token_embd.weight", "model.embed_tokens");
  addNorm(out, "output_norm.weight", "model.norm");
  addPerLayerInputs(out, c);
  // The three extra streams' projections in and out, stacked
  for (const auto& [name, source] : {std::pair{"altup_proj.weight", "model.altup_projections."},
                                     std::pair{"altup_unembd_proj.weight", "model.altup_unembed_projections."}}) {
    PlannedTensor t = planned(name, {});
    // Each stacked tensor has no source of its own, only parts 0, 1 and 2 under the checkpoint
    // prefix.
    for (int k = 0; k < 3; ++k) t.parts.push_back(source + std::to_string(k));
    out.push_back(std::move(t));
  }
  const auto clip = c.find("altup_coef_clip");
  // An absent or non-numeric altup_coef_clip gives 0. That value becomes the clamp of both
  // coefficient matrices in every block.
  const float coefClip = clip != c.end() && clip->is_number() ? clip->get<float>() : 0.0f;
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l) {
    // Shift 0, and no key or value tensor is optional, even in layers past the shared boundary.
    addGemmaBlock(out, c, l, false, 0.0f);
    const std::string blk = "blk." + std::to_string(l) + ".";
    const std::string src = "model.layers." + std::to_string(l) + ".";
    for (const auto& [name, source] : {std::pair{"altup_correct_coef", "altup.correction_coefs"},
                                       std::pair{"altup_predict_coef", "altup.prediction_coefs"}}) {
      addMatrix(out, blk + name + ".weight", src + source);
      out.back().clamp = coefClip;
    }
    // The flag defaults to true. When the config turns it off, a tensor of hidden_size ones is
    // generated, so every block still has a correction scale.
    if (c.value("altup_correct_scale", true)) {
      addNorm(out, blk + "altup_correct_scale.weight", src + "altup.correct_output_scale");
      out.back().bare = true;
    } else {
      addGenerated(out, blk + "altup_correct_scale.weight", std::vector<float>(size_t(configInt(c, "hidden_size")), 1.0f));
    }
    addMatrix(out, blk + "altup_router.weight", src + "altup.modality_router");
    addNorm(out, blk + "altup_router_norm.weight", src + "altup.router_norm");
    addMatrix(out, blk + "laurel_l.weight", src + "laurel.linear_left");
    addMatrix(out, blk + "laurel_r.weight", src + "laurel.linear_right");
    addNorm(out, blk + "laurel_post_norm.weight", src + "laurel.post_laurel_norm");
  }
  return out;
}

void writeGemma3n(gguf_context* g, const json& c) {
  const std::string arch = "gemma3n";
  writeTransformerHyperparameters(g, arch, c);
  writeGemmaSharedKeys(g, arch, c);
  setF32(g, arch, "rope.freq_base", ropeFloat(c, "rope_theta", 1000000.0));
  setF32(g, arch, "rope.freq_base_swa", ropeFloat(c, "rope_local_base_freq", 10000.0));
  const auto sliding = slidingLayers(c);
  // Written as the index of the first full layer plus one, e.g. 5 for four sliding layers then a
  // full one. With no full layer it is the layer count plus one.
  setU32(g, arch, "attention.sliding_window_pattern", int64_t(std::find(sliding.begin(), sliding.end(), false) - sliding.begin()) + 1);
  setF32(g, arch, "final_logit_softcapping", floatOr(c, "final_logit_softcapping", 30.0));
}

// Gemma 4 keeps the rope settings of each layer type apart.
const json& gemma4Rope(const json& c, const char* layerType) {
  // A static empty object lets callers chain value() and get each fallback when rope_parameters or
  // the layer type's entry is missing or not an object.
  static const json none = json::object();
  const auto it = c.find("rope_parameters");
  if (it == c.end() || !it->is_object() || !it->contains(layerType) || !(*it)[layerType].is_object()) return none;
  return (*it)[layerType];
}

int64_t gemma4FullHeadDim(const json& c) { return intOr(c, "global_head_dim", headDim(c)); }

void checkGemma4Config(const json& c) {
  if (c.value("enable_moe_block", false)) badConfig(QStringLiteral("asks for the mixture-of-experts block, which is not supported."));
  if (c.value("attention_k_eq_v", false)) badConfig(QStringLiteral("asks for keys shared as values, which is not supported."));
  // A missing rope_type counts as "default" and passes; any type other than proportional or
  // default is refused.
  const std::string type = gemma4Rope(c, "full_attention").value("rope_type", std::string("default"));
  if (type != "proportional" && type != "default") badConfig(QStringLiteral("asks for a rope llama.cpp does not run."));
}

// Full layers rotate only part of each head, at frequencies of the whole head ("proportional"):
// the pairs beyond that part get a divisor that stops them turning.
std::vector<float> gemma4RopeFactors(const json& c) {
  // Example: full head 512 with partial factor 0.25 gives 256 entries: the first 64 are 1 and the
  // other 192 are 1e30. With factor 1 all 256 are 1, and std::min keeps rotated within half.
  const int64_t half = gemma4FullHeadDim(c) / 2;
  const int64_t rotated = int64_t(double(gemma4FullHeadDim(c)) * gemma4Rope(c, "full_attention").value("partial_rotary_factor", 1.0) / 2);
  std::vector<float> factors(size_t(half), 1e30f);
  std::fill_n(factors.begin(), std::min(rotated, half), 1.0f);
  return factors;
}

bool doubleWide(const json& c, int64_t layer) {
  const int64_t shared = sharedKvLayers(c);
  // True only with use_double_wide_mlp set and only for the shared layers at the end, e.g. layers
  // 20-29 of 30 with 10 shared.
  return c.value("use_double_wide_mlp", false) && shared > 0 && layer >= configInt(c, "num_hidden_layers") - shared;
}

std::vector<PlannedTensor> gemma4Tensors(const json& c) {
  checkGemma4Config(c);
  std::vector<PlannedTensor> out;
  addMatrix(out, "token_embd.weight", "model.embed_tokens");
  addNorm(out, "output_norm.weight", "model.norm");
  // Here tie_word_embeddings defaults to true, so an output head is planned only when the config
  // says false.
  if (!c.value("tie_word_embeddings", true)) addMatrix(out, "output.weight", "lm_head");
  if (perLayerInputSize(c) > 0) addPerLayerInputs(out, c);
  // Gemma 4 always gets rope_freqs, even when every entry is 1.
  addGenerated(out, "rope_freqs.weight", gemma4RopeFactors(c));
  const int64_t layers = configInt(c, "num_hidden_layers");
  const int64_t firstShared = layers - sharedKvLayers(c);
  for (int64_t l = 0; l < layers; ++l) {
    // From firstShared on, each block's key and value projections and key norm are optional.
    addGemmaBlock(out, c, l, l >= firstShared, 0.0f);
    addNorm(out, "blk." + std::to_string(l) + ".layer_output_scale.weight", "model.layers." + std::to_string(l) + ".layer_scalar");
    // The layer scalar is optional, so blocks without one still convert.
    out.back().bare = out.back().optional = true;
  }
  return out;
}

void writeGemma4(gguf_context* g, const json& c) {
  const std::string arch = "gemma4";
  writeTransformerHyperparameters(g, arch, c);
  writeGemmaSharedKeys(g, arch, c);
  const auto sliding = slidingLayers(c);
  // One bool per layer, true for sliding, instead of the single period Gemma 3n writes.
  std::vector<uint8_t> pattern(sliding.begin(), sliding.end());
  gguf_set_arr_data(g, (arch + ".attention.sliding_window_pattern").c_str(), GGUF_TYPE_BOOL, pattern.data(), pattern.size());
  // One entry per layer, replacing the shared writer's single value. Example: 6144 for unshared
  // layers and 12288 for shared ones under use_double_wide_mlp.
  std::vector<uint32_t> feedForward;
  for (int64_t l = 0; l < configInt(c, "num_hidden_layers"); ++l)
    feedForward.push_back(uint32_t(feedForwardSize(c) * (doubleWide(c, l) ? 2 : 1)));
  gguf_set_arr_data(g, (arch + ".feed_forward_length").c_str(), GGUF_TYPE_UINT32, feedForward.data(), feedForward.size());
  // Full layers use global_head_dim and sliding layers the ordinary head size. The sliding rope
  // count scales that size by its own partial factor, e.g. 256 × 0.5 = 128.
  const int64_t full = gemma4FullHeadDim(c), swa = headDim(c);
  setU32(g, arch, "attention.key_length", full);
  setU32(g, arch, "attention.value_length", full);
  setU32(g, arch, "attention.key_length_swa", swa);
  setU32(g, arch, "attention.value_length_swa", swa);
  setU32(g, arch, "rope.dimension_count", full);
  setU32(g, arch, "rope.dimension_count_swa",
         int64_t(double(swa) * gemma4Rope(c, "sliding_attention").value("partial_rotary_factor", 1.0)));
  setF32(g, arch, "rope.freq_base", gemma4Rope(c, "full_attention").value("rope_theta", 1000000.0));
  setF32(g, arch, "rope.freq_base_swa", gemma4Rope(c, "sliding_attention").value("rope_theta", 10000.0));
  // llama.cpp caps at 30 unless told otherwise, so an uncapped model says 0.
  setF32(g, arch, "final_logit_softcapping", floatOr(c, "final_logit_softcapping", 0.0));
}

const std::vector<Architecture>& architectures() {
  // Each row holds a model type, the GGUF architecture prefix its writer uses, the metadata writer
  // and the tensor planner. mistral and both gemma4 names reuse another row's writer and planner.
  static const std::vector<Architecture> all = {
      {"qwen3", "qwen3", writeQwen3, [](const json& c) { return llamaLikeTensors(c, true, false); }},
      {"llama", "llama", writeLlama, llamaTensors},
      // Mistral's layout is Llama's; llama.cpp runs it as one.
      {"mistral", "llama", writeLlama, llamaTensors},
      {"granite", "granite", writeGranite, [](const json& c) { return llamaLikeTensors(c, false, true); }},
      {"gemma3_text", "gemma3", writeGemma3, gemma3Tensors},
      {"phi3", "phi3", writePhi3, phi3Tensors},
      {"qwen3_5", "qwen35", writeQwen35, qwen35Tensors},
      {"gemma3n", "gemma3n", writeGemma3n, gemma3nTensors},
      {"gemma4", "gemma4", writeGemma4, gemma4Tensors},
      {"gemma4_text", "gemma4", writeGemma4, gemma4Tensors},
  };
  return all;
}

}  // namespace

// Exact, case-sensitive match. An unlisted type gives nullptr; a found pointer stays valid because
// the table is a function-local static.
const Architecture* findArchitecture(const std::string& modelType) {
  for (const auto& a : architectures())
    if (a.modelType == modelType) return &a;
  return nullptr;
}

const json& textConfig(const json& config) {
  const auto it = config.find("text_config");
  // Configs that nest the text model under an object text_config yield that object. Any other
  // config, including one whose text_config is not an object, is returned as it is.
  return it != config.end() && it->is_object() ? *it : config;
}

int64_t configInt(const json& c, const char* key) {
  const auto it = c.find(key);
  // Only integer JSON numbers pass: 4096.0 or "4096" throws invalidConfig naming the key.
  if (it == c.end() || !it->is_number_integer()) missingKey(key);
  return it->get<int64_t>();
}

double configFloat(const json& c, const char* key) {
  const auto it = c.find(key);
  // Any JSON number passes, integers included.
  if (it == c.end() || !it->is_number()) missingKey(key);
  return it->get<double>();
}

}  // namespace parlwise::refinement::mlx
