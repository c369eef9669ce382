/*
 * Keeps one table that maps each element type to its text spelling and bit width, and reads and
 * writes the packed element bytes of host tensors. floatAt and intAt convert element i by dtype:
 * floatAt handles the float types and hands the rest to intAt, which handles integers, bool and
 * sub-byte types and hands floats back to floatAt. fromFloats and fromInts pack values in the same
 * layout these readers expect, with sub-byte types packed least significant bit first as
 * packedBits reads them. ShapeBounds checks concrete shapes against per-axis ranges or a list of
 * allowed shapes.
 */
#include "platform/coreml/mil/Types.h"

#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace parlwise::coreml::mil {

namespace {
struct TypeRow {
  DataType type;
  const char* name;
  int bits;
};
// Each enum value has one row; strings have width 0, and bool takes a whole byte.
constexpr TypeRow kTypes[] = {
    {DataType::Bool, "bool", 8},       {DataType::String, "string", 0},   {DataType::Float16, "fp16", 16},
    {DataType::Float32, "fp32", 32},   {DataType::Float64, "fp64", 64},   {DataType::BFloat16, "bf16", 16},
    {DataType::Int4, "int4", 4},       {DataType::Int8, "int8", 8},       {DataType::Int16, "int16", 16},
    {DataType::Int32, "int32", 32},    {DataType::Int64, "int64", 64},    {DataType::UInt1, "uint1", 1},
    {DataType::UInt2, "uint2", 2},     {DataType::UInt3, "uint3", 3},     {DataType::UInt4, "uint4", 4},
    {DataType::UInt6, "uint6", 6},     {DataType::UInt8, "uint8", 8},     {DataType::UInt16, "uint16", 16},
    {DataType::UInt32, "uint32", 32},  {DataType::UInt64, "uint64", 64},
};
const TypeRow& row(DataType type) {
  for (const auto& r : kTypes)
    if (r.type == type) return r;
  // A type missing from the table falls back to the first row (bool).
  return kTypes[0];
}

// Reads bit-packed element i (least significant bits first).
uint64_t packedBits(const ElementBytes& bytes, int64_t i, int bits) {
  uint64_t value = 0;
  // Example: uint4 element 3 starts at bit 12, which is bits 4..7 of byte 1.
  const int64_t bit0 = i * bits;
  for (int b = 0; b < bits; ++b) {
    const int64_t bit = bit0 + b;
    if ((bytes[size_t(bit / 8)] >> (bit % 8)) & 1u) value |= uint64_t(1) << b;
  }
  return value;
}

// memcpy reads elements at any alignment, in host byte order.
template <typename T>
T load(const ElementBytes& bytes, int64_t i) {
  T v;
  std::memcpy(&v, bytes.data() + size_t(i) * sizeof(T), sizeof(T));
  return v;
}
}  // namespace

const char* dataTypeName(DataType type) { return row(type).name; }

bool dataTypeFromName(const std::string& name, DataType& out) {
  for (const auto& r : kTypes)
    if (name == r.name) {
      out = r.type;
      return true;
    }
  return false;
}

int dataTypeBits(DataType type) { return row(type).bits; }

bool isFloatType(DataType type) {
  return type == DataType::Float16 || type == DataType::Float32 || type == DataType::Float64 ||
         type == DataType::BFloat16;
}

bool fitsDeclared(const Shape& shape, const Shape& declared) {
  if (shape.size() != declared.size()) return false;
  // A negative declared size admits any size: [2, 5] fits [-1, 5] but not [2, 4] or [2, 5, 1].
  for (size_t a = 0; a < shape.size(); ++a)
    if (declared[a] >= 0 && declared[a] != shape[a]) return false;
  return true;
}

int64_t elementCount(const Shape& shape) {
  // Saturates, so absurd declared shapes fail size checks instead of overflowing.
  constexpr int64_t kLimit = int64_t(1) << 48;
  int64_t n = 1;
  for (int64_t d : shape) {
    // Any zero, negative or unknown (-1) dimension gives 0 elements.
    if (d <= 0) return 0;
    // Checked before multiplying, so n never passes the limit: for [2^30, 2^30], 2^30 > 2^48 /
    // 2^30 and the count saturates at 2^48.
    if (n > kLimit / d) return kLimit;
    n *= d;
  }
  return n;
}

std::string shapeText(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    // Unknown sizes print as "?": [-1, 4] gives "[?, 4]".
    s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return s + "]";
}

bool TensorType::known() const {
  for (int64_t d : shape)
    if (d < 0) return false;
  return true;
}

std::string typeText(const TensorType& type) {
  std::string t = std::string("tensor<") + dataTypeName(type.dtype) + ", " + shapeText(type.shape) + ">";
  // State types wrap the tensor text, as "state<tensor<fp16, [1, 4]>>".
  return type.isState ? "state<" + t + ">" : t;
}

float HostTensor::floatAt(int64_t i) const {
  switch (dtype) {
    case DataType::Float32: return load<float>(bytes, i);
    case DataType::Float16: return halfToFloat(load<uint16_t>(bytes, i));
    case DataType::Float64: return float(load<double>(bytes, i));
    case DataType::BFloat16: {
      // A bf16 value is the top half of an fp32 bit pattern, so shifting it up 16 bits gives the
      // exact float.
      const uint32_t bits = uint32_t(load<uint16_t>(bytes, i)) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    default: return float(intAt(i));
  }
}

int64_t HostTensor::intAt(int64_t i) const {
  switch (dtype) {
    case DataType::Bool:
    case DataType::UInt8: return bytes[size_t(i)];
    case DataType::Int8: return int8_t(bytes[size_t(i)]);
    case DataType::Int16: return load<int16_t>(bytes, i);
    case DataType::UInt16: return load<uint16_t>(bytes, i);
    case DataType::Int32: return load<int32_t>(bytes, i);
    case DataType::UInt32: return load<uint32_t>(bytes, i);
    case DataType::Int64: return load<int64_t>(bytes, i);
    case DataType::UInt64: return int64_t(load<uint64_t>(bytes, i));
    case DataType::Int4: {
      const auto v = int64_t(packedBits(bytes, i, 4));
      // Sign-extends the 4-bit value: 15 reads as -1 and 8 as -8.
      return v >= 8 ? v - 16 : v;
    }
    case DataType::UInt1:
    case DataType::UInt2:
    case DataType::UInt3:
    case DataType::UInt4:
    case DataType::UInt6: return int64_t(packedBits(bytes, i, dataTypeBits(dtype)));
    case DataType::String: throw std::logic_error("string tensor read as a number");
    // Float types are truncated toward zero by the int64_t conversion.
    default: return int64_t(floatAt(i));
  }
}

std::vector<float> HostTensor::toFloats() const {
  // A shape with an unknown or zero dimension counts 0, giving an empty vector.
  std::vector<float> out(static_cast<size_t>(count()));  // count() walks the shape: once
  for (size_t i = 0; i < out.size(); ++i) out[i] = floatAt(int64_t(i));
  return out;
}

std::vector<int64_t> HostTensor::toInts() const {
  std::vector<int64_t> out(static_cast<size_t>(count()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = intAt(int64_t(i));
  return out;
}

const std::string& HostTensor::stringValue() const {
  static const std::string empty;
  // A tensor with no strings reads as the empty string.
  return strings.empty() ? empty : strings.front();
}

// Only Float16 is kept; any other requested dtype is stored as Float32 and the dtype field says
// so. The number of values is not checked against the shape.
HostTensor HostTensor::fromFloats(DataType dtype, Shape shape, const std::vector<float>& values) {
  HostTensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  if (dtype == DataType::Float16) {
    t.bytes.resize(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t h = floatToHalf(values[i]);
      std::memcpy(t.bytes.data() + i * 2, &h, 2);
    }
  } else {
    t.dtype = DataType::Float32;
    t.bytes.resize(values.size() * 4);
    std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  }
  return t;
}

HostTensor HostTensor::fromInts(DataType dtype, Shape shape, const std::vector<int64_t>& values) {
  HostTensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  const int bits = dataTypeBits(dtype);
  if (bits < 8) {
    // Rounded up to whole bytes: five uint3 values are 15 bits, so 2 bytes.
    t.bytes.assign((values.size() * size_t(bits) + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i)
      for (int b = 0; b < bits; ++b)
        if ((uint64_t(values[i]) >> b) & 1u) {
          const size_t bit = i * size_t(bits) + size_t(b);
          t.bytes[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    return t;
  }
  // Takes the low width bytes of the 64-bit value: int16 -2 is stored as FE FF.
  const size_t width = size_t(bits / 8);
  t.bytes.resize(values.size() * width);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t v = uint64_t(values[i]);
    std::memcpy(t.bytes.data() + i * width, &v, width);  // little-endian host
  }
  return t;
}

uint16_t floatToHalf(float value) { return ggml_fp32_to_fp16(value); }
float halfToFloat(uint16_t bits) { return ggml_fp16_to_fp32(bits); }

bool ShapeBounds::admits(const Shape& shape) const {
  // An enumerated list overrides the ranges and needs an exact match.
  if (!enumerated.empty()) return std::find(enumerated.begin(), enumerated.end(), shape) != enumerated.end();
  if (ranges.empty()) return true;
  if (ranges.size() != shape.size()) return false;
  for (size_t a = 0; a < shape.size(); ++a)
    if (shape[a] < ranges[a].first || (ranges[a].second >= 0 && shape[a] > ranges[a].second)) return false;
  return true;
}

std::string ShapeBounds::text() const {
  std::string s;
  if (!enumerated.empty()) {
    for (const Shape& e : enumerated) s += (s.empty() ? "one of " : ", ") + shapeText(e);
    return s;
  }
  for (const auto& [lo, hi] : ranges)
    s += (s.empty() ? "[" : ", ") + std::to_string(lo) + ".." + (hi < 0 ? std::string("") : std::to_string(hi));
  return s.empty() ? "any shape" : s + "]";
}

}  // namespace parlwise::coreml::mil
