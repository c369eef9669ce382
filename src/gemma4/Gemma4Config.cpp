/*
 * Builds a Gemma4Config from two JSON files and checks them against each other. A Reader bound to
 * each file looks keys up by their camel-case form and throws a parse failure naming the file and
 * the dotted key path. load reads the manifest's four embedding tables, then the text settings of
 * the config, then checks each dimension, each table shape, the layer type list and the
 * shared-layer count, and last that the derived buffer sizes fit 64 bits. shortestFloatText and
 * description render the result as text.
 */
#include "gemma4/Gemma4Config.h"

#include <QFile>
#include <QFileInfo>

#include <charconv>
#include <limits>
#include <type_traits>
#include <nlohmann/json.hpp>

namespace parlwise::gemma4 {
namespace {

using nlohmann::json;

// Separator placed before the detail of a shape-mismatch message.
const QString kEmDash = QStringLiteral(" \u2014 ");

QString lastComponent(const QString& path) { return QFileInfo(path).fileName(); }

// A failed open throws fileNotReadable, naming the file's role and only the last component of its
// path.
QByteArray readWhole(const QString& path, const QString& which) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw Gemma4ConfigError::fileNotReadable(path, which, file.errorString());
  return file.readAll();
}

// Keys match after snake-case → camel-case conversion, so "vocab_size" and "vocabSize" agree.
std::string camel(const std::string& key) {
  // Each underscore is dropped and the character after it upper-cased: "audio_token_id" becomes
  // "audioTokenId"; a key already in camel case passes unchanged, and a trailing underscore just
  // vanishes.
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Reads one file's typed fields; every failure names the key path.
class Reader {
 public:
  // which_ names the file, "manifest" or "config", in every failure this reader throws.
  explicit Reader(QString which) : which_(std::move(which)) {}

  // Both the wanted key and each key of the object are converted, so either spelling matches
  // either; the first match in the object's iteration order is returned. A present but null value
  // fails like a missing one, with its own message.
  const json& member(const json& object, const std::string& path, const std::string& key) const {
    if (!object.is_object()) fail("value at '" + path + "' is not an object");
    const std::string wanted = camel(key);
    for (auto it = object.begin(); it != object.end(); ++it)
      if (camel(it.key()) == wanted) {
        if (it->is_null()) fail("key '" + join(path, key) + "' is null");
        return *it;
      }
    // fail never returns, so nothing is returned after the loop.
    fail("key '" + join(path, key) + "' not found");
  }
  const json& object(const json& parent, const std::string& path, const std::string& key) const {
    const json& v = member(parent, path, key);
    if (!v.is_object()) fail("type mismatch for '" + join(path, key) + "': expected an object");
    return v;
  }
  int64_t integer(const json& parent, const std::string& path, const std::string& key) const {
    const json& v = member(parent, path, key);
    // Only JSON integers pass, so 3.0 fails as a float; an unsigned value above the int64 maximum
    // fails instead of wrapping.
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        fail("integer out of range for '" + join(path, key) + "'");
      return v.get<int64_t>();
    }
    fail("type mismatch for '" + join(path, key) + "': expected an integer");
  }
  int32_t integer32(const json& parent, const std::string& path, const std::string& key) const {
    // Narrows the 64-bit read, failing on values outside the int32 range such as 3000000000.
    const int64_t v = integer(parent, path, key);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      fail("integer out of range for '" + join(path, key) + "'");
    return int32_t(v);
  }
  float number(const json& parent, const std::string& path, const std::string& key) const {
    const json& v = member(parent, path, key);
    // Integers and floats both pass; the value is read as double and then narrowed to float.
    if (!v.is_number()) fail("type mismatch for '" + join(path, key) + "': expected a number");
    return float(v.get<double>());
  }
  std::string string(const json& parent, const std::string& path, const std::string& key) const {
    const json& v = member(parent, path, key);
    if (!v.is_string()) fail("type mismatch for '" + join(path, key) + "': expected a string");
    return v.get<std::string>();
  }
  // An array whose every element has the JSON type `T` reads as.
  template <typename T>
  std::vector<T> list(const json& parent, const std::string& path, const std::string& key, const char* elements) const {
    const json& v = member(parent, path, key);
    if (!v.is_array()) fail("type mismatch for '" + join(path, key) + "': expected an array");
    std::vector<T> out;
    for (const json& e : v) {
      // The element test follows T: strings for std::string, JSON integers for any other T; the
      // first mismatch fails with the elements wording.
      const bool fits = std::is_same_v<T, std::string> ? e.is_string() : e.is_number_integer();
      if (!fits) fail("type mismatch in '" + join(path, key) + "': expected " + elements);
      out.push_back(e.get<T>());
    }
    return out;
  }
  json parse(const QByteArray& bytes) const {
    try {
      // A syntax error from the JSON library becomes a parse failure carrying the library's
      // message.
      return json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const json::exception& e) {
      fail(e.what());
    }
  }
  [[noreturn]] void fail(const std::string& detail) const {
    throw Gemma4ConfigError::parseFailure(which_, QString::fromStdString(detail));
  }

 private:
  // An empty path gives the bare key; "tables" and "file" give "tables.file".
  static std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
  QString which_;
};

// The two manifest fields that load compares: the declared table shape and its scale.
struct Table {
  std::vector<int64_t> shape;
  float scale = 0;
};

QString shapeText(const std::vector<int64_t>& shape) {
  QStringList parts;
  for (int64_t d : shape) parts << QString::number(d);
  return "[" + parts.join(", ") + "]";
}

// Multiplies left to right from 1 and throws shapeMismatch at the first step that overflows int64,
// so {vocab, hidden, 2} checks a table's byte count at two bytes per value.
int64_t checkedProduct(std::initializer_list<int64_t> factors, const char* what) {
  int64_t result = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(result, f, &result))
      throw Gemma4ConfigError::shapeMismatch(QString::fromUtf8(what) + QStringLiteral(" overflows 64 bits"));
  return result;
}

}  // namespace

QString layerTypeText(LayerType type) {
  return type == LayerType::sliding ? QStringLiteral("sliding_attention") : QStringLiteral("full_attention");
}

// Any other text gives nullopt, which load turns into unknownLayerType.
std::optional<LayerType> layerTypeFromText(const std::string& text) {
  if (text == "sliding_attention") return LayerType::sliding;
  if (text == "full_attention") return LayerType::full;
  return std::nullopt;
}

Gemma4ConfigError Gemma4ConfigError::fileNotReadable(const QString& path, const QString& which, const QString& reason) {
  return {Gemma4ConfigErrorCode::fileNotReadable, "Gemma4Config: cannot read " + which + " (" + lastComponent(path) + "): " + reason};
}
Gemma4ConfigError Gemma4ConfigError::parseFailure(const QString& which, const QString& detail) {
  return {Gemma4ConfigErrorCode::parseFailure, "Gemma4Config: failed to parse " + which + ": " + detail};
}
Gemma4ConfigError Gemma4ConfigError::shapeMismatch(const QString& detail) {
  return {Gemma4ConfigErrorCode::shapeMismatch, "Gemma4Config: shape mismatch" + kEmDash + detail};
}
Gemma4ConfigError Gemma4ConfigError::unknownLayerType(const QString& entry) {
  return {Gemma4ConfigErrorCode::unknownLayerType, "Gemma4Config: unknown layer_type=" + entry};
}

Gemma4Config Gemma4Config::load(const QString& manifestPath, const QString& configPath, int64_t contextLength) {
  const QByteArray manifestBytes = readWhole(manifestPath, QStringLiteral("manifest"));
  const QByteArray configBytes = readWhole(configPath, QStringLiteral("config"));

  const Reader m(QStringLiteral("manifest"));
  const json manifest = m.parse(manifestBytes);
  // model_id only has to exist as a string; its value is not kept.
  m.string(manifest, "", "model_id");
  const json& tables = m.object(manifest, "", "tables");
  // Reads one table under manifest.tables: file must be a string, shape a list of integers and
  // scaleKey a number; a norm table must also carry a numeric eps, whose value is discarded.
  auto table = [&](const std::string& name, const char* scaleKey, bool norm) {
    const json& t = m.object(tables, "tables", name);
    const std::string path = "tables." + name;
    m.string(t, path, "file");
    Table out{m.list<int64_t>(t, path, "shape", "integers"), m.number(t, path, scaleKey)};
    if (norm) m.number(t, path, "eps");
    return out;
  };
  const Table embedTokens = table("embed_tokens", "embed_scale", false);
  const Table embedPerLayer = table("embed_tokens_per_layer", "embed_scale", false);
  const Table projection = table("per_layer_model_projection", "scale", false);
  const Table projectionNorm = table("per_layer_projection_norm", "per_layer_input_scale", true);

  const Reader c(QStringLiteral("config"));
  const json config = c.parse(configBytes);
  const json& text = c.object(config, "", "text_config");
  const std::string tp = "text_config";
  Gemma4Config r;
  r.vocabSize = c.integer(text, tp, "vocab_size");
  r.hiddenSize = c.integer(text, tp, "hidden_size");
  r.numLayers = c.integer(text, tp, "num_hidden_layers");
  r.numQueryHeads = c.integer(text, tp, "num_attention_heads");
  r.numKVHeads = c.integer(text, tp, "num_key_value_heads");
  r.slidingHeadDim = c.integer(text, tp, "head_dim");
  r.fullHeadDim = c.integer(text, tp, "global_head_dim");
  r.perLayerInputDim = c.integer(text, tp, "hidden_size_per_layer_input");
  r.slidingWindow = c.integer(text, tp, "sliding_window");
  r.numKVSharedLayers = c.integer(text, tp, "num_kv_shared_layers");
  const std::vector<std::string> layerTypes = c.list<std::string>(text, tp, "layer_types", "strings");
  r.rmsNormEps = c.number(text, tp, "rms_norm_eps");
  r.finalLogitSoftcap = c.number(text, tp, "final_logit_softcapping");
  r.intermediateSize = c.integer(text, tp, "intermediate_size");
  r.bosTokenID = c.integer32(text, tp, "bos_token_id");
  r.eosTokenID = c.integer32(text, tp, "eos_token_id");
  r.padTokenID = c.integer32(text, tp, "pad_token_id");
  // audio_token_id is read from the top level of config.json, not from text_config.
  r.audioTokenID = c.integer32(config, "", "audio_token_id");

  // Outside files size every buffer of the model: a zero, negative or overflowing dimension
  // would pass the shape comparison and then crash an allocation or a lookup. The layer
  // count itself is judged with the shared-layer count below.
  const std::pair<const char*, int64_t> dimensions[] = {
      {"vocab_size", r.vocabSize},         {"hidden_size", r.hiddenSize},         {"hidden_size_per_layer_input", r.perLayerInputDim},
      {"head_dim", r.slidingHeadDim},      {"global_head_dim", r.fullHeadDim},    {"num_key_value_heads", r.numKVHeads},
      {"num_attention_heads", r.numQueryHeads}, {"intermediate_size", r.intermediateSize}, {"sliding_window", r.slidingWindow}};
  // Any dimension below 1 throws with its key and value, e.g. "invalid head_dim=0".
  for (const auto& [name, value] : dimensions)
    if (value < 1) throw Gemma4ConfigError::shapeMismatch(QStringLiteral("invalid %1=%2").arg(QLatin1String(name)).arg(value));
  if (contextLength < 1) throw Gemma4ConfigError::shapeMismatch(QStringLiteral("invalid context length %1").arg(contextLength));

  // lp is the per-layer embedding width L × P, e.g. 4 layers of 8 give 32; it is checked for
  // overflow before it sizes the expected shapes.
  const int64_t lp = checkedProduct({r.numLayers, r.perLayerInputDim}, "num_hidden_layers × hidden_size_per_layer_input");
  const std::pair<const char*, std::pair<const Table*, std::vector<int64_t>>> expected[] = {
      {"embed_tokens", {&embedTokens, {r.vocabSize, r.hiddenSize}}},
      {"embed_tokens_per_layer", {&embedPerLayer, {r.vocabSize, lp}}},
      {"per_layer_model_projection", {&projection, {lp, r.hiddenSize}}},
      {"per_layer_projection_norm", {&projectionNorm, {r.perLayerInputDim}}}};
  // Each table's manifest shape must equal exactly, dimension count included, the shape derived
  // from config.json: [V, H], [V, L×P], [L×P, H] and [P].
  for (const auto& [name, pair] : expected)
    if (pair.first->shape != pair.second)
      throw Gemma4ConfigError::shapeMismatch(QLatin1String(name) + ".shape=" + shapeText(pair.first->shape) + " != expected=" + shapeText(pair.second));

  // One layer type per layer; since a list size cannot be negative, this also rejects a negative
  // layer count.
  if (int64_t(layerTypes.size()) != r.numLayers)
    throw Gemma4ConfigError::shapeMismatch(QStringLiteral("layer_types.count=%1 != num_hidden_layers=%2").arg(layerTypes.size()).arg(r.numLayers));
  for (const std::string& entry : layerTypes) {
    const auto type = layerTypeFromText(entry);
    if (!type) throw Gemma4ConfigError::unknownLayerType(QString::fromStdString(entry));
    r.layerTypes.push_back(*type);
  }
  const int64_t kvComputed = r.numLayers - r.numKVSharedLayers;
  // The bound requires 0 ≤ numKVSharedLayers < numLayers, e.g. 10 layers with 4 shared give
  // kvComputed 6.
  if (kvComputed < 1 || kvComputed > r.numLayers)
    throw Gemma4ConfigError::shapeMismatch(QStringLiteral("invalid num_kv_shared_layers=%1 vs num_hidden_layers=%2").arg(r.numKVSharedLayers).arg(r.numLayers));
  // Only the first kvComputed layer types are counted, split into sliding and full KV layer
  // counts.
  for (int64_t i = 0; i < kvComputed; ++i) (r.layerTypes[size_t(i)] == LayerType::sliding ? r.numSlidingKVLayers : r.numFullKVLayers)++;

  r.contextLength = contextLength;
  // The byte sizes the store and the caches compute later.
  checkedProduct({r.vocabSize, r.hiddenSize, 2}, "embed_tokens size");
  checkedProduct({r.vocabSize, lp, 2}, "embed_tokens_per_layer size");
  checkedProduct({lp, r.hiddenSize, 4}, "per_layer_model_projection size");
  // A layer count of zero is raised to 1 so the other factors are still checked when no layer of
  // that kind exists.
  checkedProduct({std::max(r.numSlidingKVLayers, int64_t(1)), r.numKVHeads, contextLength, r.slidingHeadDim, 2}, "sliding cache size");
  checkedProduct({std::max(r.numFullKVLayers, int64_t(1)), r.numKVHeads, contextLength, r.fullHeadDim, 2}, "full cache size");

  // The scales come from the manifest tables, every other field from config.json.
  r.embedScale = embedTokens.scale;
  r.pleEmbedScale = embedPerLayer.scale;
  r.projectionScale = projection.scale;
  r.perLayerInputScale = projectionNorm.scale;
  return r;
}

// to_chars without a format yields the shortest text that reads back to the same float; a bare
// integer gains ".0", so 1.0f prints "1.0" while 1e-06, inf and nan stay as they are.
QString shortestFloatText(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
  if (!text.contains('.') && !text.contains('e') && !text.contains("inf") && !text.contains("nan")) text += ".0";
  return text;
}

QString Gemma4Config::description() const {
  // One labelled line per group of fields, joined by newlines, with every float rendered through
  // shortestFloatText.
  const auto f = shortestFloatText;
  return QStringList{
      QStringLiteral("Gemma4Config[E4B]"),
      QStringLiteral("  vocab=%1 hidden=%2 layers=%3 ple_dim=%4").arg(vocabSize).arg(hiddenSize).arg(numLayers).arg(perLayerInputDim),
      QStringLiteral("  q_heads=%1 kv_heads=%2 head_dim(slide/full)=%3/%4").arg(numQueryHeads).arg(numKVHeads).arg(slidingHeadDim).arg(fullHeadDim),
      QStringLiteral("  kv_computed=%1 kv_shared=%2 sliding_kv=%3 full_kv=%4")
          .arg(numLayers - numKVSharedLayers).arg(numKVSharedLayers).arg(numSlidingKVLayers).arg(numFullKVLayers),
      QStringLiteral("  context=%1 sliding_window=%2").arg(contextLength).arg(slidingWindow),
      "  embed_scale=" + f(embedScale) + " ple_embed_scale=" + f(pleEmbedScale),
      "  projection_scale=" + f(projectionScale) + " ple_input_scale=" + f(perLayerInputScale),
      "  rms_eps=" + f(rmsNormEps) + " logit_softcap=" + f(finalLogitSoftcap),
      QStringLiteral("  tokens bos=%1 eos=%2 pad=%3 audio=%4").arg(bosTokenID).arg(eosTokenID).arg(padTokenID).arg(audioTokenID)}
      .join('\n');
}

}  // namespace parlwise::gemma4
