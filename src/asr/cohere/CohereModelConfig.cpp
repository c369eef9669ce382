/*
 * Reads config.json from a model directory into a config that starts from its default member
 * values. A missing file, or content that fails to parse or is not an object, returns those
 * defaults unchanged. Otherwise each known key overwrites its field only when it is present with
 * the expected type. Settings come from the root and from the encoder, transf_decoder.config_dict
 * and head objects.
 */
#include "asr/cohere/CohereModelConfig.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

namespace parlwise {

namespace {

using nlohmann::json;

// An "integer" is a JSON number with an integral value (1024.0 counts, "1024" does not).
void readInt(const json& o, const char* key, int& field) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return;
  const double v = it->get<double>();
  // A non-integral or out-of-range number leaves the field as it was: 1024.5 is ignored, while
  // -3.0 sets -3.
  if (std::floor(v) == v && std::fabs(v) <= 2147483647.0) field = int(v);
}

void readFloat(const json& o, const char* key, float& field) {
  auto it = o.find(key);
  // Any JSON number is accepted and narrowed to float.
  if (it != o.end() && it->is_number()) field = float(it->get<double>());
}

const json* object(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

CohereModelConfig CohereModelConfig::load(const std::filesystem::path& dir) {
  CohereModelConfig c;
  std::ifstream in(dir / "config.json");
  if (!in) return c;
  // With exceptions off, bad input parses to a discarded value, which is not an object, so the
  // defaults are returned.
  const json root = json::parse(in, nullptr, false);
  if (!root.is_object()) return c;

  if (const json* e = object(root, "encoder")) {
    readInt(*e, "feat_in", c.encoder.featIn);
    readInt(*e, "n_layers", c.encoder.nLayers);
    readInt(*e, "d_model", c.encoder.dModel);
    readInt(*e, "n_heads", c.encoder.nHeads);
    readInt(*e, "ff_expansion_factor", c.encoder.ffExpansionFactor);
    readInt(*e, "conv_kernel_size", c.encoder.convKernelSize);
    readInt(*e, "subsampling_factor", c.encoder.subsamplingFactor);
    readInt(*e, "subsampling_conv_channels", c.encoder.subsamplingConvChannels);
    readInt(*e, "pos_emb_max_len", c.encoder.posEmbMaxLen);
  }
  // The decoder settings sit two levels deep, and a missing level skips all of them.
  if (const json* t = object(root, "transf_decoder"))
    if (const json* d = object(*t, "config_dict")) {
      readInt(*d, "hidden_size", c.decoder.hiddenSize);
      readInt(*d, "inner_size", c.decoder.innerSize);
      readInt(*d, "num_attention_heads", c.decoder.numAttentionHeads);
      readInt(*d, "num_layers", c.decoder.numLayers);
      readInt(*d, "max_sequence_length", c.decoder.maxSequenceLength);
      if (auto it = d->find("hidden_act"); it != d->end() && it->is_string()) c.decoder.hiddenAct = it->get<std::string>();
    }
  if (const json* h = object(root, "head")) {
    readInt(*h, "hidden_size", c.head.hiddenSize);
    readInt(*h, "num_classes", c.head.numClasses);
  }
  readInt(root, "vocab_size", c.vocabSize);
  readFloat(root, "max_audio_clip_s", c.maxAudioClipS);
  readFloat(root, "overlap_chunk_second", c.overlapChunkSecond);
  readInt(root, "min_energy_window_samples", c.minEnergyWindowSamples);
  if (auto it = root.find("supported_languages"); it != root.end() && it->is_array()) {
    std::vector<std::string> langs;
    bool ok = true;
    for (const auto& v : *it) {
      if (!v.is_string()) ok = false;
      else langs.push_back(v.get<std::string>());
    }
    // A single non-string entry discards the whole list and keeps the default languages.
    if (ok) c.supportedLanguages = std::move(langs);
  }
  return c;
}

}  // namespace parlwise
