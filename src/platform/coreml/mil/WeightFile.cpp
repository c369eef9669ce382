/*
 * Reads weight blobs from a mapped file or from bytes already in memory. locate checks the record
 * at an offset, then its data range, declared type and byte count, against the file. read wraps
 * the checked data in a HostTensor view without copying, so the WeightFile must outlive those
 * tensors. WeightStore opens blob files under the model folder on first use and caches them by
 * blob path.
 */
#include "platform/coreml/mil/WeightFile.h"

#include <cstring>

#include "platform/coreml/CoreMLError.h"

namespace parlwise::coreml::mil {

namespace {
// Blob data type codes of the record.
bool blobTypeMatches(uint32_t code, DataType declared) {
  // Fixed codes need the matching declared type; code 3 and unlisted codes also accept any
  // declared type narrower than 8 bits.
  switch (code) {
    case 1: return declared == DataType::Float16;
    case 2: return declared == DataType::Float32;
    case 3: return declared == DataType::UInt8 || dataTypeBits(declared) < 8;
    case 4: return declared == DataType::Int8;
    case 5: return declared == DataType::BFloat16;
    case 6: return declared == DataType::Int16;
    case 7: return declared == DataType::UInt16;
    default: return dataTypeBits(declared) < 8;  // sub-byte codes vary between versions
  }
}

template <typename T>
T field(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
}  // namespace

// The QFile is kept open in file_ for as long as the mapping is used; an empty file leaves data_
// null, and locate then rejects it as truncated.
WeightFile::WeightFile(const std::string& path) : file_(std::make_unique<QFile>(QString::fromStdString(path))), label_(path) {
  if (!file_->open(QIODevice::ReadOnly))
    throw CoreMLError(CoreMLErrorCode::io, "cannot open weight file " + path + ": " + file_->errorString().toStdString());
  size_ = size_t(file_->size());
  if (size_ > 0) {
    data_ = file_->map(0, file_->size());
    if (!data_) throw CoreMLError(CoreMLErrorCode::io, "cannot map weight file " + path);
  }
}

// Does not own the bytes; the caller keeps them alive.
WeightFile::WeightFile(const uint8_t* data, size_t size, std::string label)
    : data_(data), size_(size), label_(std::move(label)) {}

WeightFile::~WeightFile() = default;

const uint8_t* WeightFile::locate(uint64_t offset, const TensorType& declared, const std::string& valueName) const {
  auto corrupt = [&](const std::string& what) {
    return CoreMLError(CoreMLErrorCode::corruptWeights,
                       "weight '" + valueName + "' at offset " + std::to_string(offset) + " of " + label_ + ": " + what);
  };
  if (size_ < 64) throw corrupt("file is truncated (no header)");
  // offset > size_ is tested first so size_ - offset cannot wrap: with 200 bytes, offset 150
  // leaves 50 < 64 and is rejected.
  if (offset < 64 || offset > size_ || size_ - offset < 64) throw corrupt("record lies outside the file");
  const uint8_t* rec = data_ + offset;
  if (field<uint32_t>(rec) != kSentinel) throw corrupt("wrong sentinel");
  const uint32_t code = field<uint32_t>(rec + 4);
  const uint64_t byteSize = field<uint64_t>(rec + 8);
  const uint64_t dataOffset = field<uint64_t>(rec + 16);
  // Compares against size_ - dataOffset so dataOffset + byteSize cannot overflow.
  if (dataOffset > size_ || byteSize > size_ - dataOffset) throw corrupt("data lies outside the file (truncated?)");
  // A fixed shape is required because elementCount gives 0 for unknown sizes.
  if (!declared.known()) throw corrupt("declared shape is not fixed");
  if (!blobTypeMatches(code, declared.dtype))
    throw corrupt("stored type code " + std::to_string(code) + " does not match declared " + dataTypeName(declared.dtype));
  const int64_t count = elementCount(declared.shape);
  // Bits rounded up to bytes: uint4 [3, 5] is 60 bits, so 8 bytes, and fp16 [2, 3] is 12 bytes.
  const uint64_t expected = (uint64_t(count) * uint64_t(dataTypeBits(declared.dtype)) + 7) / 8;
  if (byteSize != expected)
    throw corrupt("holds " + std::to_string(byteSize) + " bytes, " + typeText(declared) + " needs " +
                  std::to_string(expected));
  return data_ + dataOffset;
}

HostTensor WeightFile::read(uint64_t offset, const TensorType& declared, const std::string& valueName) const {
  const uint8_t* data = locate(offset, declared, valueName);
  HostTensor t;
  t.dtype = declared.dtype;
  t.shape = declared.shape;
  // The same byte count that locate matched against the record's size.
  t.bytes = ElementBytes::view(data, (uint64_t(elementCount(declared.shape)) * uint64_t(dataTypeBits(declared.dtype)) + 7) / 8);
  return t;
}

const WeightFile& WeightStore::file(const std::string& blobPath) const {
  auto found = files_.find(blobPath);
  if (found != files_.end()) return *found->second;
  const std::string prefix = "@model_path/";
  // Paths without the "@model_path/" prefix leave relative empty and are rejected.
  const std::string relative = blobPath.rfind(prefix, 0) == 0 ? blobPath.substr(prefix.size()) : std::string();
  // Absolute paths and any ".." anywhere in the path count as escaping the folder.
  const bool escapes = relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos;
  // With no folder, only files registered through add can be found.
  if (escapes || folder_.empty())
    throw CoreMLError(CoreMLErrorCode::corruptWeights, "weight file path '" + blobPath + "' is not inside the model folder");
  auto file = std::make_unique<WeightFile>(folder_ + "/" + relative);
  // Cached under the path as written; the map holds the unique_ptr, so the returned reference
  // stays valid.
  return *(files_[blobPath] = std::move(file));
}

}  // namespace parlwise::coreml::mil
