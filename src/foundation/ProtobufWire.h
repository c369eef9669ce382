#pragma once
// A bounds-checked reader of protocol-buffer wire data, enough to walk SentencePiece
// "tokenizer.model" files without the protobuf library.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace parlwise {

// Malformed wire data: a length or field running past the end, or a broken varint.
class WireFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool atEnd() const { return p_ >= end_; }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) throw WireFormatError("truncated varint");
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw WireFormatError("overlong varint");
  }
  std::pair<const uint8_t*, size_t> block() {
    const uint64_t length = varint();
    if (length > uint64_t(end_ - p_)) throw WireFormatError("length past the end");
    const uint8_t* start = p_;
    p_ += length;
    return {start, size_t(length)};
  }
  float fixed32Float() {
    if (end_ - p_ < 4) throw WireFormatError("field past the end");
    uint32_t bits = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  void skipBytes(size_t n) {
    if (n > size_t(end_ - p_)) throw WireFormatError("field past the end");
    p_ += n;
  }
  // False for a wire type that cannot be skipped (groups and unknown types).
  bool skip(uint64_t wireType) {
    switch (wireType) {
      case 0: varint(); return true;
      case 1: skipBytes(8); return true;
      case 2: block(); return true;
      case 5: skipBytes(4); return true;
      default: return false;
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace parlwise
