/*
 * Checks a checkpoint's JSON configuration before anything is sized from it. readCheckpointJson
 * loads the file and requires a JSON object. ConfigChecks then reads integer members and tests
 * ranges, divisibility, equality, layer counts and tensor shapes. Every config failure goes
 * through fail, which throws ModelWeightsError (badConfig) with the file name and field in the
 * message. A shape mismatch throws badShape instead. countIndexedLayers derives a layer count from
 * tensor names, and layerCount compares the configured count against it.
 */
#include "ml/CheckpointChecks.h"

#include <cmath>
#include <fstream>
#include <limits>

namespace parlwise::ml {

namespace {

// Formats a shape for error text, e.g. {1024, 64} becomes "[1024, 64]" and an empty shape becomes
// "[]".
std::string describe(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

nlohmann::json readCheckpointJson(const std::filesystem::path& file) {
  // Used only so that errors name the file, e.g. "config.json: not valid JSON".
  const ConfigChecks checks(file.filename().string());
  std::error_code ec;
  // The error_code overload does not throw, so a missing path, a directory or a stat failure all
  // end here with the parent directory named.
  if (!std::filesystem::is_regular_file(file, ec)) checks.fail("", "missing in " + file.parent_path().string());
  std::ifstream in(file, std::ios::binary);
  if (!in) checks.fail("", "unreadable");
  // With exceptions off, bad JSON yields a discarded value instead of a parse_error.
  nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
  if (root.is_discarded()) checks.fail("", "not valid JSON");
  if (!root.is_object()) checks.fail("", "not a JSON object");
  return root;
}

void ConfigChecks::fail(const std::string& field, const std::string& why) const {
  // An empty field gives "file: why"; otherwise "file: field why".
  const std::string text = file_ + ": " + (field.empty() ? why : field + " " + why);
  throw ModelWeightsError(ModelWeightsErrorCode::badConfig, QString::fromStdString(text));
}

void ConfigChecks::readInteger(const nlohmann::json* object, const char* key, int64_t& field) const {
  // A null object, a non-object, an absent key or a JSON null all leave `field` at its default.
  if (!object || !object->is_object()) return;
  auto it = object->find(key);
  if (it == object->end() || it->is_null()) return;
  if (it->is_number_integer()) {
    // An unsigned value above the int64 maximum, e.g. 2^63, fails here instead of wrapping to a
    // negative number.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      fail(key, "is out of range");
    field = it->get<int64_t>();
    return;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Whole finite floats are accepted, e.g. 12.0 becomes 12 while 12.5 fails. The 9e15 bound
    // stays below 2^53, where doubles stop holding every integer exactly.
    if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9.0e15) {
      field = int64_t(v);
      return;
    }
  }
  fail(key, "must be an integer");
}

void ConfigChecks::readInteger(const nlohmann::json* object, const char* key, int& field) const {
  // Starts from the current value so an absent key keeps it, then narrows; e.g. 3000000000 passes
  // the 64-bit read but fails here.
  int64_t v = field;
  readInteger(object, key, v);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) fail(key, "is out of range");
  field = int(v);
}

void ConfigChecks::inRange(const std::string& field, int64_t value, int64_t lo, int64_t hi) const {
  if (value < lo || value > hi)
    fail(field, "must be between " + std::to_string(lo) + " and " + std::to_string(hi) + " (is " +
                    std::to_string(value) + ")");
}

void ConfigChecks::divides(const std::string& field, int64_t value, const std::string& widthField,
                           int64_t width) const {
  // Testing value <= 0 first keeps the modulus from dividing by zero; e.g. 16 heads into width
  // 1024 passes, 0 or 24 fails.
  if (value <= 0 || width % value != 0)
    fail(field, "must divide " + widthField + " (" + std::to_string(width) + ")");
}

void ConfigChecks::equals(const std::string& field, int64_t value, int64_t expected, const std::string& why) const {
  if (value != expected)
    fail(field, "must be " + std::to_string(expected) + " (is " + std::to_string(value) + "): " + why);
}

void ConfigChecks::layerCount(const std::string& field, int64_t value, const std::map<std::string, TensorView>& tensors,
                              const std::string& prefix) const {
  const int64_t found = countIndexedLayers(tensors, prefix);
  if (value != found)
    fail(field, "is " + std::to_string(value) + ", but the weights hold " + std::to_string(found) + " layers");
}

void ConfigChecks::shape(const std::map<std::string, TensorView>& tensors, const std::string& name,
                         const std::vector<int64_t>& expected) const {
  auto it = tensors.find(name);
  // An absent tensor passes silently; only a present one with another shape throws.
  if (it == tensors.end() || it->second.shape == expected) return;
  throw ModelWeightsError(ModelWeightsErrorCode::badShape,
                          QString::fromStdString("Tensor \"" + name + "\" " + describe(it->second.shape) + " in " +
                                                 it->second.path().filename().string() + ": " + file_ +
                                                 " implies " + describe(expected)));
}

int64_t countIndexedLayers(const std::map<std::string, TensorView>& tensors, const std::string& prefix) {
  int64_t count = 0;
  // The map is sorted, so lower_bound finds the first name with the prefix and the loop ends at
  // the first name without it.
  for (auto it = tensors.lower_bound(prefix); it != tensors.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::string& name = it->first;
    size_t i = prefix.size();
    int64_t index = 0;
    size_t digits = 0;
    // At most 9 digits keeps index below 10^9, so it cannot overflow.
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 9) {
      index = index * 10 + (name[i] - '0');
      ++i;
      ++digits;
    }
    // Needs digits followed by '.'; with prefix "layers.", names "layers.0.w" and "layers.11.b"
    // give 12 (highest index plus one, gaps included), while "layers.x" is ignored.
    if (digits && i < name.size() && name[i] == '.') count = std::max(count, index + 1);
  }
  return count;
}

}  // namespace parlwise::ml
