#pragma once
// What each supported MLX language-model architecture becomes in GGUF: the llama.cpp
// architecture name, its hyperparameter keys, and the checkpoint tensor behind every GGUF tensor.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct gguf_context;

namespace parlwise::refinement::mlx {

// One GGUF tensor and where its data comes from.
struct PlannedTensor {
  std::string name;    // GGUF name, e.g. "blk.0.attn_q.weight"
  std::string source;  // checkpoint module path, e.g. "model.layers.0.self_attn.q_proj"
  // norm: a float vector written as F32; conv: a depthwise kernel [channels, width, 1] written
  // as F32 [width] x channels.
  enum class Kind { matrix, norm, conv } kind = Kind::matrix;
  // Rope "normal" mode pairs neighbouring rows, checkpoints pair halves: rows reordered per head.
  int permuteHeads = 0;
  bool optional = false;
  float shift = 0;  // added to a norm's weights (Gemma stores w for a (1 + w) scale)
  std::vector<float> generated;  // F32 values computed from the config instead of a source
  bool bare = false;        // `source` is the tensor's own name, not a module with a ".weight"
  bool negatedExp = false;  // the checkpoint stores log(-a); the GGUF wants a = -exp(stored)
  // Row (vector: element) i takes source row rowOrder[i]; empty keeps the order.
  std::vector<int64_t> rowOrder;
  // Columns move in blocks of `columnBlock`: block j takes source block columnBlockOrder[j].
  int64_t columnBlock = 0;
  std::vector<int64_t> columnBlockOrder;
  // Sources joined into this one tensor: stacked along a third axis when `source` is empty,
  // else side by side along the columns in place of a missing `source` (a table some
  // checkpoints split in parts).
  std::vector<std::string> parts;
  // Rows from the source's count up to this one repeat row 0: tokens a table has no row for
  // read row 0, as the model itself does.
  int64_t padRows = 0;
  float clamp = 0;  // a float matrix written as F32 clipped to ±clamp
};

struct Architecture {
  std::string modelType;  // config.json "model_type"
  std::string ggufName;   // llama.cpp "general.architecture"
  // Hyperparameters under "<ggufName>." read from the (text) config.
  std::function<void(gguf_context*, const nlohmann::json& config)> writeHyperparameters;
  std::function<std::vector<PlannedTensor>(const nlohmann::json& config)> tensors;
};

// The architecture for a config.json "model_type"; nullptr when unknown.
const Architecture* findArchitecture(const std::string& modelType);

// The language model's own config: "text_config" when the file nests one, else the file.
const nlohmann::json& textConfig(const nlohmann::json& config);

// A required integer/float key of the text config; throws MlxConversionError (invalidConfig).
int64_t configInt(const nlohmann::json& config, const char* key);
double configFloat(const nlohmann::json& config, const char* key);

}  // namespace parlwise::refinement::mlx
