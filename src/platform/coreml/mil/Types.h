#pragma once
// Element types, tensor types and host-side tensor values of ML programs.
#include <cstdint>
#include <string>
#include <vector>

namespace parlwise::coreml::mil {

enum class DataType {
  Bool, String, Float16, Float32, Float64, BFloat16,
  Int4, Int8, Int16, Int32, Int64,
  UInt1, UInt2, UInt3, UInt4, UInt6, UInt8, UInt16, UInt32, UInt64,
};

// The text spelling ("fp16", "int32", ...), and the reverse (false when unknown).
const char* dataTypeName(DataType type);
bool dataTypeFromName(const std::string& name, DataType& out);
// Bits per element (sub-byte types pack densely); 0 for strings.
int dataTypeBits(DataType type);
bool isFloatType(DataType type);

// Shape dimensions; -1 marks an unknown (flexible) dimension.
using Shape = std::vector<int64_t>;
int64_t elementCount(const Shape& shape);
std::string shapeText(const Shape& shape);
// Whether `shape` is one a declaration admits: the same rank, each size as declared or free.
bool fitsDeclared(const Shape& shape, const Shape& declared);

struct TensorType {
  DataType dtype = DataType::Float32;
  Shape shape;
  bool isState = false;  // state<tensor<...>>
  bool known() const;    // no flexible dimension
};
std::string typeText(const TensorType& type);

// The sizes a flexible input accepts: a range per axis (upper -1: no limit), or one of a
// list of shapes. Empty: any size where the type leaves one open.
struct ShapeBounds {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<Shape> enumerated;
  bool empty() const { return ranges.empty() && enumerated.empty(); }
  bool admits(const Shape& shape) const;
  std::string text() const;
};

// The packed element bytes of a constant: its own, or a read-only view of memory that outlives
// every copy (a weight file mapped for the model's lifetime), so weights are never duplicated.
// Copies of a view are views; writing through a view first gives it bytes of its own.
class ElementBytes {
 public:
  ElementBytes() = default;
  static ElementBytes view(const uint8_t* data, size_t size) {
    ElementBytes b;
    b.view_ = data;
    b.viewSize_ = size;
    return b;
  }
  bool isView() const { return view_ != nullptr; }
  size_t size() const { return view_ ? viewSize_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return view_ ? view_ : owned_.data(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t operator[](size_t i) const { return data()[i]; }

  uint8_t* data() { return own().data(); }
  uint8_t& operator[](size_t i) { return own()[i]; }
  void resize(size_t n) { own().resize(n); }
  void assign(size_t n, uint8_t value) { drop().assign(n, value); }
  template <typename It>
  void assign(It first, It last) { drop().assign(first, last); }

 private:
  std::vector<uint8_t>& own() {
    if (view_) owned_.assign(view_, view_ + viewSize_);
    view_ = nullptr;
    return owned_;
  }
  std::vector<uint8_t>& drop() {
    view_ = nullptr;
    return owned_;
  }
  std::vector<uint8_t> owned_;
  const uint8_t* view_ = nullptr;
  size_t viewSize_ = 0;
};

// A value known when the program is loaded: literals, weights, decoded constants.
struct HostTensor {
  DataType dtype = DataType::Float32;
  Shape shape;
  ElementBytes bytes;                 // packed element data (all but strings)
  std::vector<std::string> strings;   // string elements

  int64_t count() const { return elementCount(shape); }
  // Element i converted to float / integer (numeric and bool types).
  float floatAt(int64_t i) const;
  int64_t intAt(int64_t i) const;
  std::vector<float> toFloats() const;
  std::vector<int64_t> toInts() const;
  const std::string& stringValue() const;  // the single string of a string scalar

  static HostTensor fromFloats(DataType dtype, Shape shape, const std::vector<float>& values);
  static HostTensor fromInts(DataType dtype, Shape shape, const std::vector<int64_t>& values);
};

uint16_t floatToHalf(float value);
float halfToFloat(uint16_t bits);

}  // namespace parlwise::coreml::mil
