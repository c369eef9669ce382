#pragma once
// A reader of the protobuf wire format, enough for the model specification of a package:
// fields are walked in order; unknown ones are skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlwise::coreml::package {

struct ProtoField {
  uint32_t number = 0;
  int wireType = 0;      // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;   // value of varint and fixed fields
  std::string_view bytes;  // payload of length-delimited fields
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}
  // Next field, or false at the end. Throws CoreMLError(invalidPackage) when truncated.
  bool next(ProtoField& field);

 private:
  uint64_t varint();
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace parlwise::coreml::package
