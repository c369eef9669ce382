/*
 * Builds the talker and its code predictor from a checkpoint and serves the embedding lookups and
 * forward passes used by the generation loops. The constructor maps each checkpoint key to a
 * module path, checks the configuration against the mapped tensors, and rejects tensors that name
 * no parameter. It then reads tables and matrices from a weight store and builds both decoder
 * stacks on one backend. Text ids go through a small graph (table row, linear, SiLU, linear) to
 * the talker's width, while codec rows are read straight from table memory.
 */
#include "tts/qwen3/Qwen3TTSLM.h"

#include <cstring>
#include <set>

#include "ml/CheckpointChecks.h"
#include "tts/qwen3/Qwen3TTSLog.h"

namespace parlwise {

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Talker and predictor share the head layout, norm epsilon and rotary theta; only vocabulary,
// width, layer count and feed-forward size differ.
Qwen3TextDecoderConfig stackConfig(const Qwen3TTSLMConfig& c, bool predictor) {
  Qwen3TextDecoderConfig s;
  s.vocabSize = predictor ? c.predictorVocabSize : c.codecVocabSize;
  s.hiddenSize = predictor ? c.predictorHiddenSize : c.hiddenSize;
  s.numLayers = predictor ? c.predictorLayers : c.numLayers;
  s.numHeads = c.numHeads;
  s.numKVHeads = c.numKVHeads;
  s.headDim = c.headDim;
  s.intermediateSize = predictor ? c.predictorIntermediateSize : c.intermediateSize;
  s.rmsNormEps = c.rmsNormEps;
  s.ropeTheta = c.ropeTheta;
  return s;
}

// Adds the eleven per-layer parameter paths for layers 0 to layers - 1 under prefix.
void layerParameters(std::set<std::string>& names, const std::string& prefix, int64_t layers) {
  static const char* kParts[] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                                 "self_attn.o_proj.weight", "self_attn.q_norm.weight", "self_attn.k_norm.weight",
                                 "mlp.gate_proj.weight",    "mlp.up_proj.weight",      "mlp.down_proj.weight",
                                 "input_layernorm.weight",  "post_attention_layernorm.weight"};
  for (int64_t i = 0; i < layers; ++i)
    for (const char* part : kParts) names.insert(prefix + "layers." + std::to_string(i) + "." + part);
}

// Every parameter path of the module tree.
std::set<std::string> parameterNames(const Qwen3TTSLMConfig& c) {
  std::set<std::string> n{"text_embedding.weight",
                          "text_projection.linear_fc1.weight",
                          "text_projection.linear_fc1.bias",
                          "text_projection.linear_fc2.weight",
                          "text_projection.linear_fc2.bias",
                          "codec_embedding.weight",
                          "norm.weight",
                          "codec_head.weight",
                          "code_predictor.small_to_mtp_projection.weight",
                          "code_predictor.small_to_mtp_projection.bias",
                          "code_predictor.norm.weight"};
  layerParameters(n, "", c.numLayers);
  layerParameters(n, "code_predictor.", c.predictorLayers);
  for (int64_t i = 0; i < c.numPredictorCodebooks; ++i) {
    n.insert("code_predictor.codec_embeddings." + std::to_string(i) + ".weight");
    n.insert("code_predictor.lm_heads." + std::to_string(i) + ".weight");
  }
  return n;
}

// Every number the talker and the code predictor are sized from, against the tensors present,
// before a name list or a layer is made from it.
void checkConfig(const Qwen3TTSLMConfig& c, const std::map<std::string, ml::TensorView>& mapped) {
  const ml::ConfigChecks checks;
  checks.positive("text_vocab_size", c.textVocabSize);
  checks.positive("text_hidden_size", c.textEmbedDim);
  checks.positive("hidden_size", c.hiddenSize);
  checks.positive("intermediate_size", c.intermediateSize);
  checks.positive("vocab_size", c.codecVocabSize);
  checks.layerCount("num_hidden_layers", c.numLayers, mapped, "layers.");
  checks.layerCount("code_predictor_config.num_hidden_layers", c.predictorLayers, mapped, "code_predictor.layers.");
  checks.positive("head_dim", c.headDim, 4096);
  if (c.headDim % 2) checks.fail("head_dim", "must be even (rotary positions)");
  checks.positive("num_attention_heads", c.numHeads, 4096);
  checks.divides("num_key_value_heads", c.numKVHeads, "num_attention_heads", c.numHeads);
  checks.positive("max_position_embeddings", c.maxPositionEmbeddings);
  checks.positive("code_predictor_config.hidden_size", c.predictorHiddenSize);
  checks.positive("code_predictor_config.intermediate_size", c.predictorIntermediateSize);
  checks.positive("code_predictor_config.vocab_size", c.predictorVocabSize);
  // The predictor's codebook count is read from the tensors. The error states both counts as code
  // groups, one more than the predictor's tables, so a config of 15 against 14 tables reads "is
  // 16, but the weights hold 15".
  const int64_t codebooks = ml::countIndexedLayers(mapped, "code_predictor.codec_embeddings.");
  if (c.numPredictorCodebooks != codebooks)
    checks.fail("num_code_groups", "is " + std::to_string(c.numPredictorCodebooks + 1) + ", but the weights hold " +
                                       std::to_string(codebooks + 1) + " code groups");
}

std::map<std::string, ml::TensorView> mapCheckpoint(const Qwen3TTSLMConfig& config,
                                                    const std::map<std::string, ml::TensorView>& checkpoint) {
  std::map<std::string, ml::TensorView> mapped;
  std::map<std::string, std::string> keys;
  // Keys that map to no path are dropped. When two keys map to one path, the later one in key
  // order is kept.
  for (const auto& [key, view] : checkpoint) {
    auto path = Qwen3TTSLM::mapCheckpointKey(key);
    if (!path) continue;
    mapped[*path] = view;
    keys[*path] = key;
  }
  // The config is checked before parameterNames uses its counts to build names.
  checkConfig(config, mapped);
  const std::set<std::string> known = parameterNames(config);
  // Any mapped tensor outside the known set stops the load, naming both the checkpoint key and its
  // path.
  for (const auto& [path, view] : mapped)
    if (!known.count(path))
      throw Qwen3TTSLMError(Qwen3TTSLMErrorCode::unknownParameter,
                            QString("checkpoint tensor %1 names no parameter of the talker (%2)")
                                .arg(QString::fromStdString(keys[path]), QString::fromStdString(path)));
  return mapped;
}

ml::Linear linearWithBias(ml::WeightStore& w, const std::string& module, int64_t out, int64_t in) {
  return {w.matrix(module, out, in), w.vector(module + ".bias", out)};
}

// One row of an embedding table ([width, rows] in ggml order) as floats.
std::vector<float> tableRow(const ggml_tensor* table, int64_t row) {
  // ne[1] is the row count and ne[0] the width, so the id is checked against the rows before any
  // read.
  if (row < 0 || row >= table->ne[1])
    throw Qwen3TTSLMError(Qwen3TTSLMErrorCode::invalidInput,
                          QString("id %1 outside an embedding table of %2 rows").arg(row).arg(table->ne[1]));
  std::vector<float> out(size_t(table->ne[0]));
  // nb[1] is the byte stride of one row, so this offset also holds for rows of other element
  // types.
  const char* src = static_cast<const char*>(table->data) + size_t(row) * table->nb[1];
  // F32 rows are copied as 4 bytes per value; other types are converted by ggml's to_float for
  // that type.
  if (table->type == GGML_TYPE_F32)
    std::memcpy(out.data(), src, out.size() * 4);
  else
    ggml_get_type_traits(table->type)->to_float(src, out.data(), table->ne[0]);
  return out;
}

}  // namespace

// Turns a checkpoint key into a module path, or nothing for keys the talker does not use.
// Predictor keys are matched first, since they also start with "talker.":
// "talker.code_predictor.lm_head.3.weight" becomes "code_predictor.lm_heads.3.weight", and a
// predictor key matching no row is dropped. Other talker keys lose "talker." and a leading
// "model.", so "talker.model.norm.weight" becomes "norm.weight".
std::optional<std::string> Qwen3TTSLM::mapCheckpointKey(const std::string& key) {
  static const std::string kPredictor = "talker.code_predictor.";
  if (startsWith(key, kPredictor)) {
    const std::string rest = key.substr(kPredictor.size());
    struct Row {
      const char* from;
      const char* to;
    };
    static const Row kRows[] = {{"model.codec_embedding.", "code_predictor.codec_embeddings."},
                                {"model.layers.", "code_predictor.layers."},
                                {"model.norm.", "code_predictor.norm."},
                                {"lm_head.", "code_predictor.lm_heads."},
                                {"small_to_mtp_projection.", "code_predictor.small_to_mtp_projection."}};
    for (const Row& r : kRows)
      if (startsWith(rest, r.from)) return std::string(r.to) + rest.substr(std::strlen(r.from));
    return std::nullopt;
  }
  if (startsWith(key, "talker.")) {
    // 7 and 6 are the lengths of "talker." and "model.".
    std::string rest = key.substr(7);
    if (startsWith(rest, "model.")) rest = rest.substr(6);
    return rest;
  }
  return std::nullopt;
}

// The weight store is built in the initializer list from the mapped and checked checkpoint, so a
// bad config or an unknown tensor throws before any table is read.
Qwen3TTSLM::Qwen3TTSLM(const Qwen3TTSLMConfig& c, const std::map<std::string, ml::TensorView>& checkpoint,
                       std::shared_ptr<ml::ConvertedTensorCache> converted)
    : config_(c),
      talkerConfig_(stackConfig(c, false)),
      predictorConfig_(stackConfig(c, true)),
      weights_(std::make_unique<ml::WeightStore>(mapCheckpoint(c, checkpoint), ml::QuantizationConfig{}, std::string{},
                                                 converted)),
      uniform_(systemUniformSource()) {
  ml::WeightStore& w = *weights_;
  textEmbedding_ = w.table("text_embedding", c.textVocabSize, c.textEmbedDim);
  fc1_ = linearWithBias(w, "text_projection.linear_fc1", c.textEmbedDim, c.textEmbedDim);
  fc2_ = linearWithBias(w, "text_projection.linear_fc2", c.hiddenSize, c.textEmbedDim);
  codecEmbedding_ = w.table("codec_embedding", c.codecVocabSize, c.hiddenSize);
  codecHead_ = w.matrix("codec_head", c.codecVocabSize, c.hiddenSize);
  for (int64_t i = 0; i < c.numPredictorCodebooks; ++i) {
    // Predictor embedding tables are as wide as the talker, since their rows enter the predictor
    // at the talker's width; its heads read the predictor's own width.
    predictorEmbeddings_.push_back(
        w.table("code_predictor.codec_embeddings." + std::to_string(i), c.predictorVocabSize, c.hiddenSize));
    lmHeads_.push_back(w.matrix("code_predictor.lm_heads." + std::to_string(i), c.predictorVocabSize, c.predictorHiddenSize));
  }
  // With equal widths a checkpoint may leave the projection out: it is then the identity.
  const std::string projection = "code_predictor.small_to_mtp_projection";
  ml::Linear project;
  if (needsProjection() || w.has(projection + ".weight") || w.has(projection + ".bias"))
    project = linearWithBias(w, projection, c.predictorHiddenSize, c.hiddenSize);
  // Both stacks take the talker's width as their input width; only the predictor gets the
  // projection, which stays default-constructed when not loaded.
  talker_ = std::make_unique<Qwen3TTSStack>(talkerConfig_, w, "", backend_, c.hiddenSize);
  predictor_ = std::make_unique<Qwen3TTSStack>(predictorConfig_, w, "code_predictor.", backend_, c.hiddenSize, project);
  // Runs only after both stacks are built from the store, so any weight they needed and the
  // checkpoint lacks is reported here.
  w.throwIfMissing();
  if (converted) converted->save();
  size_t used = 0;
  // Counts checkpoint keys that map to a path, for the log.
  for (const auto& entry : checkpoint) used += mapCheckpointKey(entry.first).has_value();
  qCInfo(lcQwen3TTSLM).noquote() << QString("[TTS/Qwen3 LM] weights loaded (%1 params)").arg(used);
}

Qwen3TTSLM::~Qwen3TTSLM() = default;

size_t Qwen3TTSLM::weightBytes() const { return weights_->matrixBytes(); }

// Returns hiddenSize floats per id, flat by position. An empty list gives an empty vector without
// building a graph.
std::vector<float> Qwen3TTSLM::embedText(const std::vector<int32_t>& ids) {
  if (ids.empty()) return {};
  for (int32_t id : ids)
    if (id < 0 || id >= config_.textVocabSize)
      throw Qwen3TTSLMError(Qwen3TTSLMErrorCode::invalidInput, QString("text id %1 outside the vocabulary").arg(id));
  ml::ComputeGraph g(backend_);
  ggml_context* ctx = g.ctx();
  ggml_tensor* in = g.input(GGML_TYPE_I32, int64_t(ids.size()));
  ggml_tensor* x = ggml_get_rows(ctx, textEmbedding_, in);
  // Row lookup at the text width, then fc1, SiLU and fc2 to reach the talker's width.
  x = fc2_(ctx, ggml_silu(ctx, fc1_(ctx, x)));
  g.addOutput(x);
  g.allocate();
  // 4 bytes per int32 id in, and 4 bytes per float out.
  ml::ComputeGraph::set(in, ids.data(), ids.size() * 4);
  g.compute();
  std::vector<float> out(ids.size() * size_t(config_.hiddenSize));
  ml::ComputeGraph::get(x, out.data(), out.size() * 4);
  return out;
}

std::vector<float> Qwen3TTSLM::codecEmbedding(int32_t id) const { return tableRow(codecEmbedding_, id); }

std::vector<float> Qwen3TTSLM::predictorEmbedding(int64_t table, int32_t id) const {
  return tableRow(predictorEmbeddings_.at(size_t(table)), id);
}

Qwen3TTSStack::Output Qwen3TTSLM::talkerForward(const std::vector<float>& embeds, bool allHidden) {
  // The position count is the flat length divided by the talker width; logits come from the codec
  // head.
  return talker_->run(embeds, int64_t(embeds.size()) / config_.hiddenSize, codecHead_, allHidden);
}

std::vector<float> Qwen3TTSLM::predictorForward(const std::vector<float>& input, int64_t head) {
  // The position count also uses the talker width, so predictor input arrives at that width: two
  // positions on a frame's first call and one after. head selects the lm head whose logits come
  // back.
  return predictor_->run(input, int64_t(input.size()) / config_.hiddenSize, lmHeads_.at(size_t(head))).logits;
}

}  // namespace parlwise
