#include "platform/coreml/package/ProtoReader.h"

#include <cstring>

#include "platform/coreml/CoreMLError.h"

namespace parlwise::coreml::package {

namespace {
[[noreturn]] void truncated(const char* what) {
  throw CoreMLError(CoreMLErrorCode::invalidPackage, std::string("model specification is corrupt: ") + what);
}
}  // namespace

uint64_t ProtoReader::varint() {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) truncated("varint runs past the end");
    const uint8_t b = uint8_t(data_[pos_++]);
    value |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
  truncated("varint too long");
}

bool ProtoReader::next(ProtoField& field) {
  if (pos_ >= data_.size()) return false;
  const uint64_t key = varint();
  field.number = uint32_t(key >> 3);
  field.wireType = int(key & 7);
  field.bytes = {};
  field.varint = 0;
  switch (field.wireType) {
    case 0: field.varint = varint(); break;
    case 1:
    case 5: {
      const size_t n = field.wireType == 1 ? 8 : 4;
      if (data_.size() - pos_ < n) truncated("fixed field runs past the end");
      std::memcpy(&field.varint, data_.data() + pos_, n);
      pos_ += n;
      break;
    }
    case 2: {
      const uint64_t n = varint();
      if (n > data_.size() - pos_) truncated("length-delimited field runs past the end");
      field.bytes = data_.substr(pos_, size_t(n));
      pos_ += size_t(n);
      break;
    }
    default: truncated("unknown wire type");
  }
  return true;
}

}  // namespace parlwise::coreml::package
