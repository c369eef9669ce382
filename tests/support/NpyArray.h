#pragma once
// Float32 arrays in numpy's .npy format, the exchange format of the Python references.
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace parlwise::test {

struct NpyArray {
  std::vector<int64_t> shape;
  std::vector<float> data;  // C order
};

// Reads a little-endian float32 (or float64, narrowed) C-order array; throws std::runtime_error.
NpyArray readNpy(const QString& path);
// Writes a float32 C-order array; returns success.
bool writeNpy(const QString& path, std::span<const float> data, const std::vector<int64_t>& shape);

}  // namespace parlwise::test
