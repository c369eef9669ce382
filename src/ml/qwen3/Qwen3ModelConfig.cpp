/*
 * Builds the Qwen3 configuration for a model folder. It starts from built-in sizes, chosen by
 * whether the repository id names the 1.7B model, and from a width read from config.json or
 * guessed from the id. It then overwrites them with the integers and floats that config.json's
 * audio and text sections give, checks the dimensions, and derives the quantization defaults and
 * per-module overrides from the quantization record. checkQwen3Weights is a separate later pass
 * that compares the finished configuration with the loaded tensors.
 */
#include "ml/qwen3/Qwen3ModelConfig.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ml/CheckpointChecks.h"

namespace parlwise {

namespace {

using nlohmann::json;

// A missing file gives a null value, and bad JSON gives a discarded value because exceptions are
// off, so callers need only test is_object.
json readConfig(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.json");
  if (!in) return json();
  return json::parse(in, nullptr, false);
}

// "quantization_config" is looked at before "quantization", and the first one that is an object
// wins.
const json* quantizationRecord(const json& config) {
  if (!config.is_object()) return nullptr;
  for (const char* key : {"quantization_config", "quantization"})
    if (auto it = config.find(key); it != config.end() && it->is_object()) return &*it;
  return nullptr;
}

// A section nested under "thinker_config" is preferred; when that wrapper lacks it or holds a
// non-object, the top-level section of the same name is used.
const json* section(const json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  if (auto t = config.find("thinker_config"); t != config.end() && t->is_object())
    if (auto s = t->find(name); s != t->end() && s->is_object()) return &*s;
  if (auto s = config.find(name); s != config.end() && s->is_object()) return &*s;
  return nullptr;
}

// An absent or null key keeps the built-in default. The upper bound of 1e30 keeps the narrowing to
// float finite, and the short-circuit keeps get<double> from running on a non-number.
void takeFloat(const ml::ConfigChecks& checks, const json* s, const char* key, float& field) {
  if (!s) return;
  auto it = s->find(key);
  if (it == s->end() || it->is_null()) return;
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0 || it->get<double>() > 1e30)
    checks.fail(key, "must be a positive number");
  field = float(it->get<double>());
}

// The code's fixed numbers and every division, loop and allocation sized from the record.
void checkDimensions(const ml::ConfigChecks& checks, const Qwen3ModelConfig& c) {
  const auto& a = c.audio;
  checks.positive("d_model", a.dModel);
  checks.divides("encoder_attention_heads", a.encoderAttentionHeads, "d_model", a.dModel);
  checks.positive("encoder_ffn_dim", a.encoderFFNDim);
  checks.layers("encoder_layers", a.encoderLayers);
  checks.equals("num_mel_bins", a.numMelBins, 128, "the front end makes 128 mel bins");
  checks.positive("output_dim", a.outputDim);
  checks.positive("downsample_hidden_size", a.downsampleHiddenSize);
  // Each 100-frame chunk gives 13 tokens: the encoder's output length is built for that window.
  checks.equals("n_window", a.nWindow, 50, "the encoder's output length is built for chunks of 100 frames");
  // With n_window at 50, the window must lie in [100, 2^20] and be a multiple of 100: 800 passes
  // as eight chunks of 100 frames, while 850 fails.
  checks.inRange("n_window_infer", a.nWindowInfer, 2 * a.nWindow, 1 << 20);
  if (a.nWindowInfer % (2 * a.nWindow) != 0)
    checks.fail("n_window_infer", "must be a multiple of twice n_window (" + std::to_string(2 * a.nWindow) + ")");
  const auto& t = c.text;
  checks.positive("vocab_size", t.vocabSize);
  checks.positive("hidden_size", t.hiddenSize);
  checks.equals("output_dim", a.outputDim, t.hiddenSize, "the audio is spliced into the text decoder's hidden_size");
  checks.layers("num_hidden_layers", t.numLayers);
  checks.positive("head_dim", t.headDim, 4096);
  // Rotary positions work on pairs of dimensions, so an odd width such as 127 would leave one
  // dimension without a partner.
  if (t.headDim % 2) checks.fail("head_dim", "must be even (rotary positions)");
  checks.positive("num_attention_heads", t.numHeads, 4096);
  // Grouped-query attention shares each key/value head among numHeads / numKVHeads query heads,
  // for example 16 / 8 = 2 with the defaults.
  checks.divides("num_key_value_heads", t.numKVHeads, "num_attention_heads", t.numHeads);
  checks.positive("intermediate_size", t.intermediateSize);
}

[[noreturn]] void unsupported(const QString& what) {
  throw ml::ModelWeightsError(ml::ModelWeightsErrorCode::unsupportedQuantization, what);
}

// Starts from `fallback` and replaces bits and group_size only where they are integers; other
// value types keep the fallback silently. The result is then validated, and `where` names the
// record in the error message.
ml::AffineSpec readSpec(const json& record, ml::AffineSpec fallback, const std::string& where) {
  ml::AffineSpec spec = fallback;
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

// A plain substring test that is case-sensitive apart from the two spellings listed, so every
// other id gets the 0.6B sizes.
bool isLargeModel(const QString& repoID) {
  return repoID.contains(QStringLiteral("1.7B")) || repoID.contains(QStringLiteral("1.7b"));
}

// Widths are tried in the order 4, 5, 6, 8, and the first match wins; an id with "8bit" gives 8.
// Without any marker, a "1.7B" id gives 8 and any other id gives 4.
int64_t guessQuantizationBits(const QString& repoID) {
  const QString id = repoID.toLower();
  for (int n : {4, 5, 6, 8})
    if (id.contains(QStringLiteral("%1bit").arg(n)) || id.contains(QStringLiteral("%1-bit").arg(n))) return n;
  if (id.contains(QStringLiteral("bf16")) || id.contains(QStringLiteral("fp16"))) return 16;
  return isLargeModel(repoID) ? 8 : 4;
}

// Only "quantization_config" is read here, not "quantization". A missing or unparsable file falls
// through to the guess from the id.
int64_t detectQuantizationBits(const std::filesystem::path& modelDirectory, const QString& repoID) {
  const json config = readConfig(modelDirectory);
  if (config.is_object())
    if (auto q = config.find("quantization_config"); q != config.end() && q->is_object())
      if (auto b = q->find("bits"); b != q->end() && b->is_number_integer()) return b->get<int64_t>();
  return guessQuantizationBits(repoID);
}

// The small model uses the struct defaults unchanged; the large one changes five sizes and shares
// the rest, including the 128 mel bins and the windowing.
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

// Layer and head counts stay at the defaults for both sizes; only the hidden and intermediate
// widths grow.
Qwen3TextDecoderConfig builtInTextConfig(bool large, int64_t bits) {
  Qwen3TextDecoderConfig c;
  if (large) {
    c.hiddenSize = 2048;
    c.intermediateSize = 6144;
  }
  c.bits = bits;
  return c;
}

// The order matters: built-ins first, then the values from the file, then the checks, and only
// then the derived sizes and the quantization, so that each of these sees the final checked
// dimensions.
Qwen3ModelConfig loadQwen3ModelConfig(const std::filesystem::path& dir, const QString& repoID) {
  const bool large = isLargeModel(repoID);
  const json config = ml::readCheckpointJson(dir / "config.json");
  const ml::ConfigChecks checks;
  Qwen3ModelConfig out;
  out.audio = builtInAudioConfig(large);
  out.text = builtInTextConfig(large, detectQuantizationBits(dir, repoID));

  auto& au = out.audio;
  auto& tx = out.text;
  // Each key is paired with the field it fills, so one loop per section reads them all.
  const std::pair<const char*, int64_t*> audioKeys[] = {
      {"d_model", &au.dModel},           {"encoder_attention_heads", &au.encoderAttentionHeads},
      {"encoder_ffn_dim", &au.encoderFFNDim}, {"encoder_layers", &au.encoderLayers},
      {"num_mel_bins", &au.numMelBins},   {"max_source_positions", &au.maxSourcePositions},
      {"output_dim", &au.outputDim},     {"downsample_hidden_size", &au.downsampleHiddenSize},
      {"n_window", &au.nWindow},         {"n_window_infer", &au.nWindowInfer}};
  const std::pair<const char*, int64_t*> textKeys[] = {
      {"vocab_size", &tx.vocabSize},     {"hidden_size", &tx.hiddenSize},
      {"num_hidden_layers", &tx.numLayers}, {"num_attention_heads", &tx.numHeads},
      {"num_key_value_heads", &tx.numKVHeads}, {"head_dim", &tx.headDim},
      {"intermediate_size", &tx.intermediateSize}};
  const json* a = section(config, "audio_config");
  for (const auto& [key, field] : audioKeys) checks.readInteger(a, key, *field);
  const json* t = section(config, "text_config");
  for (const auto& [key, field] : textKeys) checks.readInteger(t, key, *field);
  takeFloat(checks, t, "rms_norm_eps", tx.rmsNormEps);
  takeFloat(checks, t, "rope_theta", tx.ropeTheta);
  checkDimensions(checks, out);
  // Rounds the mel bins up to a multiple of 8 before dividing: (128 + 7) / 8 = 16, and 480 * 16 =
  // 7680, the built-in value.
  out.audio.convOutInputDim = out.audio.downsampleHiddenSize * ((out.audio.numMelBins + 7) / 8);

  if (const json* q = quantizationRecord(config)) {
    // A float width of 16 is not an affine width, so a record that lacks "bits" falls back to 4
    // bits with groups of 64.
    const ml::AffineSpec spec = readSpec(*q, {int(out.text.bits == 16 ? 4 : out.text.bits), 64}, "quantization");
    out.text.groupSize = spec.groupSize;
    out.text.bits = spec.bits;
    out.quantization.defaults = spec;
    // Each entry that is an object becomes an override for the module it is named after,
    // inheriting the record's spec for any key it lacks; a `false` marks that module as
    // unquantised. Integer entries such as "bits" and "group_size" match neither branch.
    for (const auto& [key, value] : q->items()) {
      if (value.is_object()) out.quantization.overrides[key] = readSpec(value, spec, key);
      else if (value.is_boolean() && !value.get<bool>()) out.quantization.overrides[key] = std::nullopt;
    }
  } else if (out.text.bits != 16) {
    // A quantised id without a record: the width guessed from the id, MLX's default group.
    if (!ml::isSupportedAffineBits(int(out.text.bits)))
      unsupported(QStringLiteral("Unsupported quantization width of %1 bits").arg(out.text.bits));
    // groupSize here is still the built-in 64.
    out.quantization.defaults = ml::AffineSpec{int(out.text.bits), int(out.text.groupSize)};
  }
  return out;
}

}  // namespace parlwise

namespace parlwise {

// The layer counts are compared with the layers found under each tensor-name prefix.
void checkQwen3Weights(const Qwen3ModelConfig& c, const std::map<std::string, ml::TensorView>& tensors) {
  const ml::ConfigChecks checks;
  checks.layerCount("encoder_layers", c.audio.encoderLayers, tensors, "audio_tower.layers.");
  checks.layerCount("num_hidden_layers", c.text.numLayers, tensors, "model.layers.");
  // The convolutions' kernels, stored channels-last: what the biases and conv_out do not pin down.
  const int64_t ch = c.audio.downsampleHiddenSize;
  // The first kernel takes a single input channel and the next two take ch, so a mismatch between
  // configuration and weights shows up here rather than at graph time.
  checks.shape(tensors, "audio_tower.conv2d1.weight", {ch, 3, 3, 1});
  checks.shape(tensors, "audio_tower.conv2d2.weight", {ch, 3, 3, ch});
  checks.shape(tensors, "audio_tower.conv2d3.weight", {ch, 3, 3, ch});
}

}  // namespace parlwise
