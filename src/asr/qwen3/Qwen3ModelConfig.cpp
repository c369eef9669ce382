/*
 * Turns a model directory's config.json and a repo id into encoder, decoder and quantisation
 * settings. It starts from built-in sizes chosen by whether the id names the 1.7B model, then
 * overwrites each field that the JSON supplies as a number. Sections are looked up under
 * "thinker_config" first and at the top level second. The quantisation width comes from the
 * record's "bits" when present and from the repo id otherwise. A quantisation record sets the
 * default affine spec and per-module overrides, and each one is checked against the supported
 * widths and group sizes. A missing or unparsable file leaves the built-in values.
 */
#include "asr/qwen3/Qwen3ModelConfig.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace parlwise {

namespace {

using nlohmann::json;

// A missing file gives a null json, and parsing with exceptions off turns bad JSON into a
// discarded value, so callers test is_object() instead of catching.
json readConfig(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.json");
  if (!in) return json();
  return json::parse(in, nullptr, false);
}

const json* quantizationRecord(const json& config) {
  if (!config.is_object()) return nullptr;
  for (const char* key : {"quantization_config", "quantization"})
    if (auto it = config.find(key); it != config.end() && it->is_object()) return &*it;
  return nullptr;
}

const json* section(const json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  if (auto t = config.find("thinker_config"); t != config.end() && t->is_object())
    if (auto s = t->find(name); s != t->end() && s->is_object()) return &*s;
  if (auto s = config.find(name); s != config.end() && s->is_object()) return &*s;
  return nullptr;
}

// The field keeps its built-in value when the section or key is absent or the value is not a
// number.
template <typename T>
void take(const json* s, const char* key, T& field) {
  if (!s) return;
  auto it = s->find(key);
  if (it == s->end() || !it->is_number()) return;
  field = it->get<T>();
}

[[noreturn]] void unsupported(const QString& what) {
  throw ml::ModelWeightsError(ml::ModelWeightsErrorCode::unsupportedQuantization, what);
}

ml::AffineSpec readSpec(const json& record, ml::AffineSpec fallback, const std::string& where) {
  ml::AffineSpec spec = fallback;
  // Each key is read only when it holds an integer, else the fallback stays; validation runs on
  // the merged spec, so an unsupported inherited value throws too.
  if (auto b = record.find("bits"); b != record.end() && b->is_number_integer()) spec.bits = b->get<int>();
  if (auto g = record.find("group_size"); g != record.end() && g->is_number_integer()) spec.groupSize = g->get<int>();
  if (!ml::isSupportedAffineBits(spec.bits))
    unsupported(QStringLiteral("Unsupported quantization width of %1 bits in config.json (%2)")
                    .arg(spec.bits)
                    .arg(QString::fromStdString(where)));
  if (!ml::isSupportedGroupSize(spec.groupSize))
    unsupported(QStringLiteral("Unsupported quantization group size %1 in config.json (%2)")
                    .arg(spec.groupSize)
                    .arg(QString::fromStdString(where)));
  return spec;
}

}  // namespace

bool isLargeModel(const QString& repoID) {
  return repoID.contains(QStringLiteral("1.7B")) || repoID.contains(QStringLiteral("1.7b"));
}

int64_t guessQuantizationBits(const QString& repoID) {
  const QString id = repoID.toLower();
  // The first width found in the order 4, 5, 6, 8 wins: "x-6-bit" gives 6. With no width, "bf16"
  // or "fp16" gives 16, and failing that a large model gets 8 and any other model 4.
  for (int n : {4, 5, 6, 8})
    if (id.contains(QStringLiteral("%1bit").arg(n)) || id.contains(QStringLiteral("%1-bit").arg(n))) return n;
  if (id.contains(QStringLiteral("bf16")) || id.contains(QStringLiteral("fp16"))) return 16;
  return isLargeModel(repoID) ? 8 : 4;
}

int64_t detectQuantizationBits(const std::filesystem::path& modelDirectory, const QString& repoID) {
  const json config = readConfig(modelDirectory);
  // Only "quantization_config" is consulted here, while quantizationRecord also accepts
  // "quantization".
  if (config.is_object())
    if (auto q = config.find("quantization_config"); q != config.end() && q->is_object())
      if (auto b = q->find("bits"); b != q->end() && b->is_number_integer()) return b->get<int64_t>();
  return guessQuantizationBits(repoID);
}

Qwen3AudioEncoderConfig builtInAudioConfig(bool large) {
  Qwen3AudioEncoderConfig c;
  if (large) {
    c.dModel = 1024;
    c.encoderAttentionHeads = 16;
    c.encoderFFNDim = 4096;
    c.encoderLayers = 24;
    c.outputDim = 2048;
  }
  return c;
}

Qwen3TextDecoderConfig builtInTextConfig(bool large, int64_t bits) {
  Qwen3TextDecoderConfig c;
  if (large) {
    c.hiddenSize = 2048;
    c.intermediateSize = 6144;
  }
  c.bits = bits;
  return c;
}

Qwen3ModelConfig loadQwen3ModelConfig(const std::filesystem::path& dir, const QString& repoID) {
  const bool large = isLargeModel(repoID);
  const json config = readConfig(dir);
  Qwen3ModelConfig out;
  out.audio = builtInAudioConfig(large);
  out.text = builtInTextConfig(large, detectQuantizationBits(dir, repoID));

  if (const json* a = section(config, "audio_config")) {
    take(a, "d_model", out.audio.dModel);
    take(a, "encoder_attention_heads", out.audio.encoderAttentionHeads);
    take(a, "encoder_ffn_dim", out.audio.encoderFFNDim);
    take(a, "encoder_layers", out.audio.encoderLayers);
    take(a, "num_mel_bins", out.audio.numMelBins);
    take(a, "max_source_positions", out.audio.maxSourcePositions);
    take(a, "output_dim", out.audio.outputDim);
    take(a, "downsample_hidden_size", out.audio.downsampleHiddenSize);
    take(a, "n_window", out.audio.nWindow);
    take(a, "n_window_infer", out.audio.nWindowInfer);
    // Recomputed only when an audio section exists: 128 mel bins give (128 + 7) / 8 = 16, so the
    // input is 16 * downsampleHiddenSize, with bins rounded up to a multiple of eight.
    out.audio.convOutInputDim = out.audio.downsampleHiddenSize * ((out.audio.numMelBins + 7) / 8);
  }
  if (const json* t = section(config, "text_config")) {
    take(t, "vocab_size", out.text.vocabSize);
    take(t, "hidden_size", out.text.hiddenSize);
    take(t, "num_hidden_layers", out.text.numLayers);
    take(t, "num_attention_heads", out.text.numHeads);
    take(t, "num_key_value_heads", out.text.numKVHeads);
    take(t, "head_dim", out.text.headDim);
    take(t, "intermediate_size", out.text.intermediateSize);
    take(t, "rms_norm_eps", out.text.rmsNormEps);
    take(t, "rope_theta", out.text.ropeTheta);
  }

  if (const json* q = quantizationRecord(config)) {
    // A record means the weights are quantised, so a width of 16 falls back to 4 with group 64;
    // the record's own values then replace the text config's bits and group size.
    const ml::AffineSpec spec = readSpec(*q, {int(out.text.bits == 16 ? 4 : out.text.bits), 64}, "quantization");
    out.text.groupSize = spec.groupSize;
    out.text.bits = spec.bits;
    out.quantization.defaults = spec;
    // An object entry becomes a per-module spec that inherits missing keys from the defaults, and
    // an entry set to false maps its key to no spec. Scalar entries such as "bits" and
    // "group_size" are neither, so they are skipped.
    for (const auto& [key, value] : q->items()) {
      if (value.is_object()) out.quantization.overrides[key] = readSpec(value, spec, key);
      else if (value.is_boolean() && !value.get<bool>()) out.quantization.overrides[key] = std::nullopt;
    }
  } else if (out.text.bits != 16) {
    // A quantised id without a record: the width guessed from the id, MLX's default group.
    if (!ml::isSupportedAffineBits(int(out.text.bits)))
      unsupported(QStringLiteral("Unsupported quantization width of %1 bits").arg(out.text.bits));
    // The group size keeps the text config's current value.
    out.quantization.defaults = ml::AffineSpec{int(out.text.bits), int(out.text.groupSize)};
  }
  return out;
}

}  // namespace parlwise
