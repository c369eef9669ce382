#pragma once
// Checks on the numbers a checkpoint's configuration gives before anything is sized from
// them: every failure is a ModelWeightsError (badConfig) naming the file and the field,
// "config.json: encoder_attention_heads must divide d_model (1024)".
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ml/Safetensors.h"
#include "ml/WeightStore.h"

namespace parlwise::ml {

// Far above any real model's width or vocabulary, far below what overflows a product of two.
inline constexpr int64_t kMaxCheckpointDimension = int64_t(1) << 24;
// Far above any real model's depth: a layer count is also checked against the weights.
inline constexpr int64_t kMaxCheckpointLayers = 4096;

// A checkpoint's JSON file as an object. Absent, unreadable, not JSON or not an object: the
// error names the file ("config.json: not valid JSON").
nlohmann::json readCheckpointJson(const std::filesystem::path& file);

class ConfigChecks {
 public:
  explicit ConfigChecks(std::string file = "config.json") : file_(std::move(file)) {}

  // An integer member of `object` (an integral JSON number); absent keeps `field`, any other
  // kind or a value beyond 64 bits fails.
  void readInteger(const nlohmann::json* object, const char* key, int64_t& field) const;
  void readInteger(const nlohmann::json* object, const char* key, int& field) const;

  // lo <= value <= hi.
  void inRange(const std::string& field, int64_t value, int64_t lo, int64_t hi) const;
  void positive(const std::string& field, int64_t value, int64_t max = kMaxCheckpointDimension) const {
    inRange(field, value, 1, max);
  }
  void layers(const std::string& field, int64_t value) const { inRange(field, value, 0, kMaxCheckpointLayers); }
  // `value` > 0 and divides `width`.
  void divides(const std::string& field, int64_t value, const std::string& widthField, int64_t width) const;
  void equals(const std::string& field, int64_t value, int64_t expected, const std::string& why) const;
  // The layer count given equals the layers the weights hold ("<prefix><i>." names).
  void layerCount(const std::string& field, int64_t value, const std::map<std::string, TensorView>& tensors,
                  const std::string& prefix) const;
  // A present tensor has exactly this shape (row-major, as stored); an absent one is left to
  // the loader's list of missing tensors.
  void shape(const std::map<std::string, TensorView>& tensors, const std::string& name,
             const std::vector<int64_t>& expected) const;

  [[noreturn]] void fail(const std::string& field, const std::string& why) const;

 private:
  std::string file_;
};

// Layers "<prefix><i>." present among the names: the highest index plus one, 0 for none.
int64_t countIndexedLayers(const std::map<std::string, TensorView>& tensors, const std::string& prefix);

}  // namespace parlwise::ml
