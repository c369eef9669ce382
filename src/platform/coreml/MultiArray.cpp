/*
 * Implements MultiArray storage, which is either owned through a shared byte vector or borrowed
 * from caller memory, and is addressed through per-dimension strides counted in elements. Every
 * element access takes a row-major linear index, which offsetOf turns into a storage offset, and
 * converts between float and the element type. Bulk conversion is a single memcpy when the array
 * is contiguous Float32; otherwise it goes element by element.
 */
#include "platform/coreml/MultiArray.h"

#include <cstring>
#include <stdexcept>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/mil/Types.h"

namespace parlwise::coreml {

const char* dataTypeName(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::Float32: return "Float32";
    case MultiArrayDataType::Float16: return "Float16";
    case MultiArrayDataType::Int32: return "Int32";
  }
  return "?";
}

// Float16 elements take two bytes; Float32 and Int32 elements take four.
size_t elementSize(MultiArrayDataType type) { return type == MultiArrayDataType::Float16 ? 2 : 4; }

std::vector<int64_t> contiguousStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // Walks back from the last dimension, whose stride stays 1; for example, shape {2,3,4} gives
  // strides {12,4,1}, and an empty shape gives empty strides.
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType type)
    : shape_(std::move(shape)), strides_(contiguousStrides(shape_)), type_(type) {
  for (int64_t d : shape_)
    if (d < 0) throw CoreMLError(CoreMLErrorCode::shapeMismatch, "multi-array dimension must not be negative");
  // Every copy of the array shares owned_, so the bytes live as long as any copy; a zero dimension
  // gives an empty buffer.
  owned_ = std::make_shared<std::vector<uint8_t>>(size_t(count()) * elementSize(type), 0);
  data_ = owned_->data();
}

MultiArray MultiArray::wrapping(void* data, std::vector<int64_t> shape, MultiArrayDataType type,
                                std::vector<int64_t> strides) {
  if (strides.size() != shape.size())
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, "multi-array strides and shape differ in rank");
  // owned_ stays null, so the array never frees data; the strides are taken as given and are not
  // checked against the shape.
  MultiArray a;
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  a.type_ = type;
  a.data_ = data;
  return a;
}

int64_t MultiArray::count() const {
  // An empty shape counts as a scalar of one element.
  int64_t n = 1;
  for (int64_t d : shape_) n *= d;
  return n;
}

bool MultiArray::isContiguous() const { return strides_ == contiguousStrides(shape_); }

int64_t MultiArray::offsetOf(int64_t index) const {
  if (index < 0 || index >= count()) throw std::out_of_range("multi-array index out of range");
  int64_t offset = 0;
  // Peels dimensions off the linear index, starting from the last. For example, shape {2,3} with
  // column-major strides {1,2} maps index 4 to position (1,1), giving element offset 1*1+1*2=3.
  for (size_t i = shape_.size(); i-- > 0;) {
    offset += (index % shape_[i]) * strides_[i];
    index /= shape_[i];
  }
  return offset;
}

float MultiArray::floatAt(int64_t index) const {
  const int64_t off = offsetOf(index);
  switch (type_) {
    case MultiArrayDataType::Float32: return static_cast<const float*>(data_)[off];
    case MultiArrayDataType::Float16: return mil::halfToFloat(static_cast<const uint16_t*>(data_)[off]);
    // Int32 values are converted to float, so magnitudes above 2^24 lose precision.
    case MultiArrayDataType::Int32: return float(static_cast<const int32_t*>(data_)[off]);
  }
  return 0;
}

void MultiArray::setFloat(int64_t index, float value) {
  const int64_t off = offsetOf(index);
  switch (type_) {
    case MultiArrayDataType::Float32: static_cast<float*>(data_)[off] = value; break;
    case MultiArrayDataType::Float16: static_cast<uint16_t*>(data_)[off] = mil::floatToHalf(value); break;
    // Stores into Int32 truncate toward zero; for example, 2.7 becomes 2.
    case MultiArrayDataType::Int32: static_cast<int32_t*>(data_)[off] = int32_t(value); break;
  }
}

std::vector<float> MultiArray::toFloats() const {
  std::vector<float> out(static_cast<size_t>(count()));
  if (type_ == MultiArrayDataType::Float32 && isContiguous()) {
    // The fast path copies count×4 bytes straight from data_, with no per-element offset work.
    std::memcpy(out.data(), data_, out.size() * 4);
    return out;
  }
  for (int64_t i = 0; i < count(); ++i) out[size_t(i)] = floatAt(i);
  return out;
}

void MultiArray::assignFloats(const std::vector<float>& values) {
  if (int64_t(values.size()) != count())
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, "multi-array of " + std::to_string(count()) + " elements given " +
                                                          std::to_string(values.size()) + " values");
  if (type_ == MultiArrayDataType::Float32 && isContiguous()) {
    std::memcpy(data_, values.data(), values.size() * 4);
    return;
  }
  for (int64_t i = 0; i < count(); ++i) setFloat(i, values[size_t(i)]);
}

}  // namespace parlwise::coreml
