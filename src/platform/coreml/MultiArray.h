#pragma once
// A multi-dimensional array of fp32, fp16 or int32 elements, the unit of model inputs,
// outputs and state. Copies share their storage, as the platform's arrays are references.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parlwise::coreml {

enum class MultiArrayDataType { Float32, Float16, Int32 };
const char* dataTypeName(MultiArrayDataType type);  // "Float32", "Float16", "Int32"
size_t elementSize(MultiArrayDataType type);

class MultiArray {
 public:
  // Zero-filled, contiguous row-major storage.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType type);
  // Over memory the caller owns and keeps alive; strides in elements.
  static MultiArray wrapping(void* data, std::vector<int64_t> shape, MultiArrayDataType type,
                             std::vector<int64_t> strides);

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  MultiArrayDataType dataType() const { return type_; }
  int64_t count() const;
  bool isContiguous() const;
  void* dataPointer() const { return data_; }

  // Element by row-major linear index, converted from or to the element type.
  float floatAt(int64_t index) const;
  void setFloat(int64_t index, float value);
  int32_t intAt(int64_t index) const { return int32_t(floatAt(index)); }
  std::vector<float> toFloats() const;
  void assignFloats(const std::vector<float>& values);  // count must match

  // True when both refer to the same storage.
  bool sharesStorageWith(const MultiArray& other) const { return data_ == other.data_; }

 private:
  MultiArray() = default;
  int64_t offsetOf(int64_t index) const;

  std::vector<int64_t> shape_, strides_;
  MultiArrayDataType type_ = MultiArrayDataType::Float32;
  std::shared_ptr<std::vector<uint8_t>> owned_;
  void* data_ = nullptr;
};

std::vector<int64_t> contiguousStrides(const std::vector<int64_t>& shape);

}  // namespace parlwise::coreml
