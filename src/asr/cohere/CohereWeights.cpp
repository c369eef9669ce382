/*
 * Loads every tensor in a folder's safetensors files into one name-keyed table, then prepares it
 * for the layers. It pulls out the featurizer tensors, drops preprocessor and batch-count entries,
 * and renames the subsampling convs. It also splits fused decoder qkv tensors into row views and
 * moves axis 1 of 3-D and 4-D kernels to the end. verifyCohereWeights needs this sanitized table,
 * because the expected names and shapes are in the renamed, split and rotated form.
 * cohereTensorLayerWeights then flattens pointwise kernels and renames the position table.
 */
#include "asr/cohere/CohereWeights.h"

#include "foundation/Log.h"
#include <QStringList>

#include <algorithm>
#include <regex>

#include "ml/CheckpointChecks.h"
#include "ml/DepthwiseConv1d.h"
#include "ml/WeightStore.h"

namespace parlwise {

namespace {

PARLWISE_DEFINE_LOG(lcHub, "CohereHub")
PARLWISE_DEFINE_LOG(lcPipeline, "CoherePipeline")

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Never returns. Each use reports one error kind with its message.
[[noreturn]] void fail(ml::ModelWeightsErrorCode code, const QString& text) { throw ml::ModelWeightsError(code, text); }

// Rows [from, from + count) of a row-major tensor: a view into the same mapping.
ml::TensorView rows(const ml::TensorView& t, const std::string& name, int64_t from, int64_t count) {
  ml::TensorView v = t;
  v.name = name;
  // Only the first dimension changes, and the row size comes from the total size. For example, 600
  // bytes over shape[0] = 3 gives 200-byte rows, so from 1 and count 1 yields data + 200 and 200
  // bytes.
  const size_t rowBytes = t.shape.empty() ? 0 : t.bytes / size_t(t.shape[0]);
  v.shape[0] = count;
  v.data = t.data + size_t(from) * rowBytes;
  v.bytes = size_t(count) * rowBytes;
  return v;
}

// Moving axis 1 to the end keeps the element order when every axis it passes has size 1, or
// when it has size 1 itself: true for every kernel of this network (kernel 1, or one input
// channel per group).
bool relayoutIsFree(const std::vector<int64_t>& shape) {
  // Examples: {ch, 1, 3, 3} passes because axis 1 is 1. {2d, d, 1} passes because every later axis
  // is 1. {ch, 2, 3, 3} fails. Callers pass only 3-D or 4-D shapes.
  if (shape[1] == 1) return true;
  for (size_t i = 2; i < shape.size(); ++i)
    if (shape[i] != 1) return false;
  return true;
}

QString shapeText(const std::vector<int64_t>& shape) {
  QStringList parts;
  for (int64_t d : shape) parts << QString::number(d);
  // {1, 2, 3} is printed as "[1, 2, 3]", and an empty shape as "[]".
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

CohereDownloadError CohereDownloadError::failedToDownload(const QString& text) {
  return {Code::failedToDownload, QStringLiteral("Failed to download Cohere model: ") + text};
}

CohereDownloadError CohereDownloadError::noWeightsFound(const std::filesystem::path& folder) {
  return {Code::noWeightsFound, QStringLiteral("No safetensors files found in: ") + QString::fromStdString(folder.string())};
}

CohereWeightTable loadCohereWeights(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  try {
    files = ml::checkpointWeightFiles(folder);
  } catch (const ml::SafetensorsError& e) {
    // Only a folder with no weight files becomes a CohereDownloadError. Every other safetensors
    // error is rethrown unchanged.
    if (e.code() == ml::SafetensorsErrorCode::noWeights) throw CohereDownloadError::noWeightsFound(folder);
    throw;
  }
  CohereWeightTable table;
  for (const auto& file : files)
    for (auto& [name, view] : ml::readSafetensors(file)) table[name] = std::move(view);
  qCInfo(lcHub, "Loaded %ld weight tensors from %ld file(s)", long(table.size()), long(files.size()));
  return table;
}

PretrainedFeaturizer extractPretrainedFeaturizer(const CohereWeightTable& raw) {
  PretrainedFeaturizer out;
  // Each of the two tensors is optional. When it is absent, the matching field is left unset.
  if (auto it = raw.find("preprocessor.featurizer.fb"); it != raw.end()) {
    out.filterbank = ml::tensorFloats(it->second);
    qCInfo(lcPipeline, "Loaded pretrained filterbank: %ld values", long(out.filterbank->size()));
  }
  if (auto it = raw.find("preprocessor.featurizer.window"); it != raw.end()) {
    out.window = ml::tensorFloats(it->second);
    qCInfo(lcPipeline, "Loaded pretrained window: %ld values", long(out.window->size()));
  }
  return out;
}

CohereWeightTable sanitizeWeights(const CohereWeightTable& raw) {
  static const std::regex subsamplingConv(R"(^(encoder\.subsampling\.)conv\.(\d+)\.(.+)$)");
  CohereWeightTable out;
  for (const auto& [rawName, tensor] : raw) {
    if (rawName.rfind("preprocessor.", 0) == 0 || endsWith(rawName, "num_batches_tracked")) continue;
    std::string name = rawName;
    std::smatch m;
    // For example, "encoder.subsampling.conv.0.weight" becomes "encoder.subsampling.conv0.weight".
    if (std::regex_search(rawName, m, subsamplingConv)) name = m[1].str() + "conv" + m[2].str() + "." + m[3].str();

    const size_t fused = name.find("qkv_proj");
    // Only decoder tensors are split. The encoder's self_attn.qkv_proj stays fused, as
    // cohereParameterShapes expects. A name ending in anything but ".weight" is treated as a bias
    // and must be 1-D.
    if (name.rfind("decoder.", 0) == 0 && name.find("qkv_proj.") != std::string::npos) {
      const std::string prefix = name.substr(0, fused);
      const bool weight = endsWith(name, ".weight");
      if ((weight && tensor.shape.size() < 2) || tensor.shape.empty())
        fail(ml::ModelWeightsErrorCode::badShape,
             QStringLiteral("%1 %2 cannot be split into query, key and value")
                 .arg(QString::fromStdString(rawName), shapeText(tensor.shape)));
      // A weight must be {3b, b}. For example, {3072, 1024} gives b = 1024, and rows 0, 1024 and
      // 2048 start query_net, key_net and value_net. So "...first_sub_layer.qkv_proj.weight"
      // becomes "...first_sub_layer.query_net.weight" and its siblings.
      const int64_t b = weight ? tensor.shape[1] : tensor.shape[0] / 3;
      if (weight ? tensor.shape[0] != 3 * b : tensor.shape.size() != 1 || tensor.shape[0] != 3 * b)
        fail(ml::ModelWeightsErrorCode::badShape,
             QStringLiteral("%1 %2 cannot be split into query, key and value")
                 .arg(QString::fromStdString(rawName), shapeText(tensor.shape)));
      const std::string suffix = weight ? ".weight" : ".bias";
      const char* parts[] = {"query_net", "key_net", "value_net"};
      for (int i = 0; i < 3; ++i) out[prefix + parts[i] + suffix] = rows(tensor, prefix + parts[i] + suffix, i * b, b);
      continue;
    }

    ml::TensorView v = tensor;
    v.name = name;
    if (endsWith(name, ".weight") && (v.shape.size() == 3 || v.shape.size() == 4)) {
      if (!relayoutIsFree(v.shape))
        fail(ml::ModelWeightsErrorCode::badShape, QStringLiteral("%1 %2: channels-first kernels with several input "
                                                                 "channels and taps are not supported")
                                                      .arg(QString::fromStdString(rawName), shapeText(v.shape)));
      // Only the shape changes, and the bytes stay as they were, which is why relayoutIsFree must
      // hold first. For example, {2d, d, 1} becomes {2d, 1, d}, {ch, 1, 3, 3} becomes {ch, 3, 3,
      // 1}, and {d, 1, K} becomes {d, K, 1}.
      std::rotate(v.shape.begin() + 1, v.shape.begin() + 2, v.shape.end());
    }
    out[name] = v;
  }
  return out;
}

// Lists every tensor the sanitized table must hold, in its post-rotation shape. linear stores
// {out, in}. The subsampling output width is ch * (feat_in / subsampling_factor), so feat_in 128
// with factor 8 gives ch * 16 inputs.
std::map<std::string, std::vector<int64_t>> cohereParameterShapes(const CohereModelConfig& c) {
  std::map<std::string, std::vector<int64_t>> p;
  auto linear = [&](const std::string& path, int64_t in, int64_t out, bool bias = true) {
    p[path + ".weight"] = {out, in};
    if (bias) p[path + ".bias"] = {out};
  };
  auto norm = [&](const std::string& path, int64_t n) {
    p[path + ".weight"] = {n};
    p[path + ".bias"] = {n};
  };
  const auto& e = c.encoder;
  const int64_t d = e.dModel, ch = e.subsamplingConvChannels, dk = d / e.nHeads;
  const std::string s = "encoder.subsampling.";
  p[s + "conv0.weight"] = {ch, 3, 3, 1};
  for (const char* dw : {"conv2", "conv5"}) p[s + dw + ".weight"] = {ch, 3, 3, 1};
  for (const char* pw : {"conv3", "conv6"}) p[s + pw + ".weight"] = {ch, 1, 1, ch};
  for (const char* conv : {"conv0", "conv2", "conv3", "conv5", "conv6"}) p[s + conv + ".bias"] = {ch};
  linear(s + "out", ch * (e.featIn / e.subsamplingFactor), d);
  for (int n = 0; n < e.nLayers; ++n) {
    const std::string l = "encoder.layers." + std::to_string(n) + ".";
    for (const char* nm : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"})
      norm(l + nm, d);
    for (const char* ff : {"feed_forward1", "feed_forward2"}) {
      linear(l + ff + ".linear1", d, d * e.ffExpansionFactor);
      linear(l + ff + ".linear2", d * e.ffExpansionFactor, d);
    }
    linear(l + "self_attn.qkv_proj", d, 3 * d);
    linear(l + "self_attn.out_proj", d, d);
    linear(l + "self_attn.pos_proj", d, d, false);
    p[l + "self_attn.pos_bias_u"] = {e.nHeads, dk};
    p[l + "self_attn.pos_bias_v"] = {e.nHeads, dk};
    p[l + "conv.pointwise_conv1.weight"] = {2 * d, 1, d};
    p[l + "conv.pointwise_conv1.bias"] = {2 * d};
    p[l + "conv.depthwise_conv.weight"] = {d, e.convKernelSize, 1};
    p[l + "conv.depthwise_conv.bias"] = {d};
    norm(l + "conv.batch_norm", d);
    p[l + "conv.batch_norm.running_mean"] = {d};
    p[l + "conv.batch_norm.running_var"] = {d};
    p[l + "conv.pointwise_conv2.weight"] = {d, 1, d};
    p[l + "conv.pointwise_conv2.bias"] = {d};
  }
  const auto& dc = c.decoder;
  const int64_t h = dc.hiddenSize;
  linear("bridge_proj", d, h);
  p["decoder.embedding.token_embedding.weight"] = {c.head.numClasses, h};
  p["decoder.embedding.position_embedding.pos_enc"] = {dc.maxSequenceLength, h};
  norm("decoder.embedding.layer_norm", h);
  for (int m = 0; m < dc.numLayers; ++m) {
    const std::string l = "decoder.core.layers." + std::to_string(m) + ".";
    for (const char* nm : {"layer_norm_1", "layer_norm_2", "layer_norm_3"}) norm(l + nm, h);
    for (const char* sub : {"first_sub_layer.", "second_sub_layer."})
      for (const char* proj : {"query_net", "key_net", "value_net", "out_proj"}) linear(l + sub + proj, h, h);
    linear(l + "third_sub_layer.dense_in", h, dc.innerSize);
    linear(l + "third_sub_layer.dense_out", dc.innerSize, h);
  }
  norm("decoder.core.final_layer_norm", h);
  linear("lm_head", c.head.hiddenSize, c.head.numClasses);
  return p;
}

// This runs before the expected shapes are derived, since those divide by n_heads and by
// subsampling_factor. The layer counts are compared against the layer prefixes present in the
// table. For example, d_model 1024 with 8 heads gives an even head width of 128.
void checkCohereConfig(const CohereWeightTable& sanitized, const CohereModelConfig& c) {
  const ml::ConfigChecks checks;
  const auto& e = c.encoder;
  checks.positive("encoder.d_model", e.dModel);
  checks.divides("encoder.n_heads", e.nHeads, "encoder.d_model", e.dModel);
  if ((e.dModel / e.nHeads) % 2) checks.fail("encoder.n_heads", "must leave an even head width");
  checks.layerCount("encoder.n_layers", e.nLayers, sanitized, "encoder.layers.");
  checks.positive("encoder.ff_expansion_factor", e.ffExpansionFactor, 64);
  checks.positive("encoder.conv_kernel_size", e.convKernelSize, 1023);
  if (e.convKernelSize % 2 == 0) checks.fail("encoder.conv_kernel_size", "must be odd");
  // The subsampling is three stride-2 stages.
  checks.equals("encoder.subsampling_factor", e.subsamplingFactor, 8, "the subsampling has three stages of 2");
  checks.equals("encoder.feat_in", e.featIn, c.preprocessor.nMels, "the feature extractor's mel bins");
  checks.positive("encoder.subsampling_conv_channels", e.subsamplingConvChannels, 1 << 16);
  const auto& d = c.decoder;
  checks.positive("transf_decoder.config_dict.hidden_size", d.hiddenSize);
  checks.divides("transf_decoder.config_dict.num_attention_heads", d.numAttentionHeads,
                 "transf_decoder.config_dict.hidden_size", d.hiddenSize);
  checks.positive("transf_decoder.config_dict.inner_size", d.innerSize);
  checks.layerCount("transf_decoder.config_dict.num_layers", d.numLayers, sanitized, "decoder.core.layers.");
  checks.positive("transf_decoder.config_dict.max_sequence_length", d.maxSequenceLength, 1 << 20);
  checks.equals("head.hidden_size", c.head.hiddenSize, d.hiddenSize, "the decoder's hidden_size");
  checks.positive("head.num_classes", c.head.numClasses);
}

// The match must be exact in both directions, by name and by shape. Only one error is thrown, in
// this order of priority: missing tensors, then wrong shapes, then unexpected names, and each
// lists every offender of its kind.
void verifyCohereWeights(const CohereWeightTable& sanitized, const CohereModelConfig& config) {
  checkCohereConfig(sanitized, config);
  const auto expected = cohereParameterShapes(config);
  QStringList missing, unexpected, wrong;
  for (const auto& [name, shape] : expected) {
    auto it = sanitized.find(name);
    if (it == sanitized.end()) missing << QString::fromStdString(name);
    else if (it->second.shape != shape)
      wrong << QStringLiteral("%1 is %2, expected %3")
                   .arg(QString::fromStdString(name), shapeText(it->second.shape), shapeText(shape));
  }
  for (const auto& [name, view] : sanitized)
    if (!expected.count(name)) unexpected << QString::fromStdString(name);
  if (!missing.isEmpty())
    fail(ml::ModelWeightsErrorCode::missingTensors, QStringLiteral("Missing tensors: ") + missing.join(QStringLiteral(", ")));
  if (!wrong.isEmpty()) fail(ml::ModelWeightsErrorCode::badShape, wrong.join(QStringLiteral("; ")));
  if (!unexpected.isEmpty())
    fail(ml::ModelWeightsErrorCode::badShape,
         QStringLiteral("Unexpected tensors: ") + unexpected.join(QStringLiteral(", ")));
}

CohereWeightTable cohereTensorLayerWeights(CohereWeightTable t) {
  for (auto& [name, view] : t)
    if (view.shape.size() == 3 && view.shape[1] == 1 && name.find("pointwise_conv") != std::string::npos)
      view.shape = {view.shape[0], view.shape[2]};
  if (auto it = t.find("decoder.embedding.position_embedding.pos_enc"); it != t.end()) {
    // Map keys cannot be changed in place, so the view is copied out before the entry is erased,
    // then stored under the new name.
    ml::TensorView table = it->second;
    t.erase(it);
    table.name = "decoder.embedding.position_embedding.pos_enc.weight";
    t[table.name] = std::move(table);
  }
  return t;
}

}  // namespace parlwise
