/*
 * Maps each model size to its name and repository id, reads the talker's and the codec's
 * config.json into records, and turns records into and out of a flat keyed JSON form. The readers
 * start from a fallback and use tolerant read helpers: a key that is absent, or holds the wrong
 * kind of value, leaves its fallback value in place. The keyed form goes through one table per
 * record of key, getter and setter, so encoding and decoding walk the same keys. Decoding is
 * strict and rejects the whole object when any key is missing or malformed. Integers are accepted
 * only as finite whole doubles no larger than 9e15 in magnitude.
 */
#include "tts/qwen3/Qwen3TTSConfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

#include "tts/qwen3/Qwen3TTSLog.h"

namespace parlwise {

namespace qwen3_tts_model_size {

// fromRawValue finds a size by comparing against these strings, so each one must stay distinct.
QString rawValue(Qwen3TTSModelSize size) {
  switch (size) {
    case Qwen3TTSModelSize::small: return "small";
    case Qwen3TTSModelSize::large: return "large";
    case Qwen3TTSModelSize::baseLarge: return "baseLarge";
    case Qwen3TTSModelSize::voiceDesignLarge: return "voiceDesignLarge";
  }
  // This is reached only for a value outside the four cases, for example one cast from an integer.
  // Its empty name matches no size in fromRawValue.
  return {};
}

// A linear scan over allCases with an exact comparison, so "Large" gives nullopt.
std::optional<Qwen3TTSModelSize> fromRawValue(const QString& raw) {
  for (Qwen3TTSModelSize s : allCases())
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

// Built once on first call. Any new size must be added here too, or fromRawValue can never return
// it.
const std::vector<Qwen3TTSModelSize>& allCases() {
  static const std::vector<Qwen3TTSModelSize> all{Qwen3TTSModelSize::small, Qwen3TTSModelSize::large,
                                                  Qwen3TTSModelSize::baseLarge, Qwen3TTSModelSize::voiceDesignLarge};
  return all;
}

QString repoID(Qwen3TTSModelSize size) {
  switch (size) {
    case Qwen3TTSModelSize::small: return "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";
    case Qwen3TTSModelSize::large: return "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice";
    case Qwen3TTSModelSize::baseLarge: return "Qwen/Qwen3-TTS-12Hz-1.7B-Base";
    case Qwen3TTSModelSize::voiceDesignLarge: return "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign";
  }
  // An empty id for a value outside the enum, as in rawValue.
  return {};
}

}  // namespace qwen3_tts_model_size

namespace {

// A JSON number that is a whole number fits an integer field.
std::optional<int64_t> wholeNumber(const QJsonValue& v) {
  // QJsonValue keeps every JSON number as a double, so integers written in the file also pass
  // isDouble.
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // 9e15 lies below 2^53, and every integer up to that bound is exact in a double, so the cast
  // loses nothing. For example, 3.0 passes, while 3.5, infinity and 1e16 are rejected.
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
  return int64_t(d);
}

// On no value the field is not touched, which is how the caller's fallback survives a missing or
// malformed key.
void readInt(const QJsonObject& o, const char* key, int64_t& field) {
  if (auto n = wholeNumber(o.value(key))) field = *n;
}

// Ids outside the 32-bit range keep the fallback rather than wrapping.
std::optional<int32_t> idValue(const QJsonValue& v) {
  auto n = wholeNumber(v);
  // 4294967295 is a whole number but above INT32_MAX, so it is rejected and the id keeps its
  // fallback.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return int32_t(*n);
}

void readId(const QJsonObject& o, const char* key, int32_t& field) {
  if (auto n = idValue(o.value(key))) field = *n;
}

// Any finite number is taken, integral or not, narrowed to the nearest float.
void readReal(const QJsonObject& o, const char* key, float& field) {
  const QJsonValue v = o.value(key);
  if (v.isDouble() && std::isfinite(v.toDouble())) field = float(v.toDouble());
}

void readBool(const QJsonObject& o, const char* key, bool& field) {
  const QJsonValue v = o.value(key);
  if (v.isBool()) field = v.toBool();
}

// An array is taken only when every element is an integer.
std::optional<std::vector<int64_t>> intArrayValue(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  std::vector<int64_t> out;
  for (const QJsonValue& e : v.toArray()) {
    auto n = wholeNumber(e);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

void readIntArray(const QJsonObject& o, const char* key, std::vector<int64_t>& field) {
  if (auto a = intArrayValue(o.value(key))) field = std::move(*a);
}

// A missing or non-object value gives an empty object, so every read on it misses and all its
// fields keep their fallbacks.
QJsonObject objectAt(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(key);
  return v.isObject() ? v.toObject() : QJsonObject{};
}

// Returns nullopt for a file that cannot be opened, a parse error, or a top-level value that is
// not an object. Both readers then log and return the fallback.
std::optional<QJsonObject> readRoot(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// Values are written back as doubles because that is how QJsonValue holds numbers.
QJsonArray intArray(const std::vector<int64_t>& values) {
  QJsonArray a;
  for (int64_t v : values) a.append(double(v));
  return a;
}

// The keyed form: every field under its own name. Decoding walks the same table.
template <typename Record>
struct KeyedField {
  const char* key;
  QJsonValue (*get)(const Record&);
  bool (*set)(Record&, const QJsonValue&);
};

// Unlike the read helpers, the set helpers report failure, so decodeFields can reject the whole
// object instead of keeping a fallback.
bool setInt(int64_t& f, const QJsonValue& v) {
  auto n = wholeNumber(v);
  if (n) f = *n;
  return n.has_value();
}
bool setId(int32_t& f, const QJsonValue& v) {
  auto n = idValue(v);
  if (n) f = *n;
  return n.has_value();
}
bool setReal(float& f, const QJsonValue& v) {
  if (!v.isDouble()) return false;
  f = float(v.toDouble());
  return true;
}
bool setBool(bool& f, const QJsonValue& v) {
  if (!v.isBool()) return false;
  f = v.toBool();
  return true;
}
bool setIntArray(std::vector<int64_t>& f, const QJsonValue& v) {
  auto a = intArrayValue(v);
  if (a) f = std::move(*a);
  return a.has_value();
}

// #name makes the key the member's own spelling, such as "hiddenSize", not the config.json key.
// The lambdas capture nothing, so they convert to KeyedField's function pointers.
#define INT_FIELD(R, name) \
  {#name, [](const R& r) { return QJsonValue(double(r.name)); }, [](R& r, const QJsonValue& v) { return setInt(r.name, v); }}
#define ID_FIELD(R, name) \
  {#name, [](const R& r) { return QJsonValue(double(r.name)); }, [](R& r, const QJsonValue& v) { return setId(r.name, v); }}
#define REAL_FIELD(R, name) \
  {#name, [](const R& r) { return QJsonValue(double(r.name)); }, [](R& r, const QJsonValue& v) { return setReal(r.name, v); }}
#define BOOL_FIELD(R, name) \
  {#name, [](const R& r) { return QJsonValue(r.name); }, [](R& r, const QJsonValue& v) { return setBool(r.name, v); }}
#define ARRAY_FIELD(R, name) \
  {#name, [](const R& r) { return QJsonValue(intArray(r.name)); }, [](R& r, const QJsonValue& v) { return setIntArray(r.name, v); }}

// Lists all 23 members of Qwen3TTSLMConfig in declaration order. A member left out would be
// dropped by toJson and kept at the seed's value by fromJson.
const std::vector<KeyedField<Qwen3TTSLMConfig>>& lmFields() {
  using R = Qwen3TTSLMConfig;
  static const std::vector<KeyedField<R>> fields{
      INT_FIELD(R, textVocabSize), INT_FIELD(R, textEmbedDim), INT_FIELD(R, hiddenSize), INT_FIELD(R, numLayers),
      INT_FIELD(R, numHeads), INT_FIELD(R, numKVHeads), INT_FIELD(R, headDim), INT_FIELD(R, intermediateSize),
      REAL_FIELD(R, rmsNormEps), REAL_FIELD(R, ropeTheta), INT_FIELD(R, maxPositionEmbeddings),
      INT_FIELD(R, predictorLayers), INT_FIELD(R, numPredictorCodebooks), INT_FIELD(R, predictorVocabSize),
      INT_FIELD(R, predictorHiddenSize), INT_FIELD(R, predictorIntermediateSize), INT_FIELD(R, codecVocabSize),
      INT_FIELD(R, groupSize), INT_FIELD(R, bits), ID_FIELD(R, codecBOSID), ID_FIELD(R, codecEOSID),
      ID_FIELD(R, codecPadID), INT_FIELD(R, positionIDPerSecond)};
  return fields;
}

// Lists all 23 members of Qwen3TTSTokenizerConfig. As with lmFields, a new member must be added
// here to round-trip.
const std::vector<KeyedField<Qwen3TTSTokenizerConfig>>& tokenizerFields() {
  using R = Qwen3TTSTokenizerConfig;
  static const std::vector<KeyedField<R>> fields{
      INT_FIELD(R, inputSampleRate), INT_FIELD(R, outputSampleRate), INT_FIELD(R, upsampleRate),
      INT_FIELD(R, encoderHiddenSize), INT_FIELD(R, encoderNumLayers), INT_FIELD(R, encoderNumFilters),
      INT_FIELD(R, encoderValidQuantizers), ARRAY_FIELD(R, encoderStrides), INT_FIELD(R, encoderCompress),
      BOOL_FIELD(R, encoderUseCausalConv), INT_FIELD(R, decoderLatentDim), INT_FIELD(R, decoderCodebookSize),
      INT_FIELD(R, decoderCodebookDim), INT_FIELD(R, decoderNumQuantizers), INT_FIELD(R, decoderNumSemanticQuantizers),
      INT_FIELD(R, decoderSemanticCodebookSize), INT_FIELD(R, decoderHiddenSize), INT_FIELD(R, decoderNumLayers),
      INT_FIELD(R, decoderNumHeads), INT_FIELD(R, decoderIntermediateSize), ARRAY_FIELD(R, decoderUpsampleRates),
      ARRAY_FIELD(R, decoderUpsamplingRatios), INT_FIELD(R, decoderSlidingWindow)};
  return fields;
}

template <typename R>
QJsonObject encodeFields(const R& r, const std::vector<KeyedField<R>>& fields) {
  QJsonObject o;
  for (const auto& f : fields) o.insert(f.key, f.get(r));
  return o;
}

template <typename R>
std::optional<R> decodeFields(R r, const QJsonObject& o, const std::vector<KeyedField<R>>& fields) {
  // Keys that are not in the table are ignored. On success every member has been overwritten, so
  // the seed only gives a starting record.
  for (const auto& f : fields)
    if (!o.contains(f.key) || !f.set(r, o.value(f.key))) return std::nullopt;
  return r;
}

}  // namespace

Qwen3TTSLMConfig Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize size) {
  const bool small = size == Qwen3TTSModelSize::small;
  // Aggregate initialisation is positional, so these values must follow the declaration order;
  // inserting a member shifts every later value. small gives hiddenSize 1024 and intermediateSize
  // 3072, and every other size gives 2048 and 6144.
  return {151936, 2048, small ? 1024 : 2048, 28, 16, 8, 128, small ? 3072 : 6144, 1e-6f, 1000000.0f, 32768,
          5, 15, 2048, 1024, 3072, 3072, 64, 16, 2149, 2150, 2148, 13};
}

QJsonObject Qwen3TTSLMConfig::toJson() const { return encodeFields(*this, lmFields()); }
std::optional<Qwen3TTSLMConfig> Qwen3TTSLMConfig::fromJson(const QJsonObject& o) {
  // The seed is the large fallback because Qwen3TTSLMConfig has no member initialisers; its values
  // never survive a successful decode.
  return decodeFields(fallback(Qwen3TTSModelSize::large), o, lmFields());
}
QJsonObject Qwen3TTSTokenizerConfig::toJson() const { return encodeFields(*this, tokenizerFields()); }
std::optional<Qwen3TTSTokenizerConfig> Qwen3TTSTokenizerConfig::fromJson(const QJsonObject& o) {
  return decodeFields(Qwen3TTSTokenizerConfig{}, o, tokenizerFields());
}

Qwen3TTSLMConfig readQwen3TTSLMConfig(const QString& folder, const Qwen3TTSLMConfig& fallback) {
  const QString path = folder + "/config.json";
  const auto root = readRoot(path);
  if (!root) {
    qCCritical(lcQwen3TTSPipeline).noquote() << QString("config.json not readable at %1, using fallback").arg(path);
    return fallback;
  }
  const QJsonValue talkerValue = root->value("talker_config");
  // Takes a nested talker_config when there is one, else reads the keys from the root itself.
  const QJsonObject talker = talkerValue.isObject() ? talkerValue.toObject() : *root;
  const QJsonValue rootQuant = root->value("quantization_config");
  // A root-level quantization_config wins over one inside the talker object. With neither, quant
  // is empty and bits and groupSize keep their fallbacks.
  const QJsonObject quant = rootQuant.isObject() ? rootQuant.toObject() : objectAt(talker, "quantization_config");

  Qwen3TTSLMConfig c = fallback;
  readInt(talker, "text_vocab_size", c.textVocabSize);
  readInt(talker, "text_hidden_size", c.textEmbedDim);
  readInt(talker, "hidden_size", c.hiddenSize);
  readInt(talker, "num_hidden_layers", c.numLayers);
  readInt(talker, "num_attention_heads", c.numHeads);
  readInt(talker, "num_key_value_heads", c.numKVHeads);
  readInt(talker, "head_dim", c.headDim);
  readInt(talker, "intermediate_size", c.intermediateSize);
  readReal(talker, "rms_norm_eps", c.rmsNormEps);
  readReal(talker, "rope_theta", c.ropeTheta);
  readInt(talker, "max_position_embeddings", c.maxPositionEmbeddings);
  // The file counts code 0 as a group of its own.
  if (auto groups = wholeNumber(talker.value("num_code_groups"))) c.numPredictorCodebooks = std::max<int64_t>(0, *groups - 1);
  readInt(talker, "vocab_size", c.codecVocabSize);
  readInt(talker, "position_id_per_seconds", c.positionIDPerSecond);
  readId(talker, "codec_bos_id", c.codecBOSID);
  // The file names the end id codec_eos_token_id, unlike codec_bos_id and codec_pad_id.
  readId(talker, "codec_eos_token_id", c.codecEOSID);
  readId(talker, "codec_pad_id", c.codecPadID);
  // The predictor's four fields come only from this nested object; without it they keep their
  // fallbacks.
  if (talker.value("code_predictor_config").isObject()) {
    const QJsonObject p = talker.value("code_predictor_config").toObject();
    readInt(p, "hidden_size", c.predictorHiddenSize);
    readInt(p, "intermediate_size", c.predictorIntermediateSize);
    readInt(p, "num_hidden_layers", c.predictorLayers);
    readInt(p, "vocab_size", c.predictorVocabSize);
  }
  readInt(quant, "bits", c.bits);
  readInt(quant, "group_size", c.groupSize);
  return c;
}

// Unlike the talker reader, the top-level keys are read straight from the root, and the log line
// carries no path.
Qwen3TTSTokenizerConfig readQwen3TTSTokenizerConfig(const QString& folder, const Qwen3TTSTokenizerConfig& fallback) {
  const auto root = readRoot(folder + "/config.json");
  if (!root) {
    qCCritical(lcQwen3TTSPipeline).noquote() << "tokenizer config.json not readable, using fallback";
    return fallback;
  }
  Qwen3TTSTokenizerConfig c = fallback;
  readInt(*root, "input_sample_rate", c.inputSampleRate);
  readInt(*root, "output_sample_rate", c.outputSampleRate);
  readInt(*root, "decode_upsample_rate", c.upsampleRate);
  readInt(*root, "encoder_valid_num_quantizers", c.encoderValidQuantizers);
  if (root->value("encoder_config").isObject()) {
    const QJsonObject e = root->value("encoder_config").toObject();
    readInt(e, "hidden_size", c.encoderHiddenSize);
    readInt(e, "num_hidden_layers", c.encoderNumLayers);
    readInt(e, "num_filters", c.encoderNumFilters);
    // The encoder's "upsampling_ratios" fills encoderStrides, while the same key under
    // decoder_config fills decoderUpsamplingRatios.
    readIntArray(e, "upsampling_ratios", c.encoderStrides);
    readInt(e, "compress", c.encoderCompress);
    readBool(e, "use_causal_conv", c.encoderUseCausalConv);
  }
  if (root->value("decoder_config").isObject()) {
    const QJsonObject d = root->value("decoder_config").toObject();
    readInt(d, "latent_dim", c.decoderLatentDim);
    readInt(d, "codebook_size", c.decoderCodebookSize);
    readInt(d, "codebook_dim", c.decoderCodebookDim);
    readInt(d, "num_quantizers", c.decoderNumQuantizers);
    readInt(d, "num_semantic_quantizers", c.decoderNumSemanticQuantizers);
    readInt(d, "semantic_codebook_size", c.decoderSemanticCodebookSize);
    readInt(d, "hidden_size", c.decoderHiddenSize);
    readInt(d, "num_hidden_layers", c.decoderNumLayers);
    readInt(d, "num_attention_heads", c.decoderNumHeads);
    readInt(d, "intermediate_size", c.decoderIntermediateSize);
    readIntArray(d, "upsample_rates", c.decoderUpsampleRates);
    readIntArray(d, "upsampling_ratios", c.decoderUpsamplingRatios);
    readInt(d, "sliding_window", c.decoderSlidingWindow);
  }
  return c;
}

}  // namespace parlwise
