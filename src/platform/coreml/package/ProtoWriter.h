#pragma once
// A writer of the protobuf wire format, the counterpart of ProtoReader: fields are appended
// in the order written; nested messages are written into their own writer first.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace parlwise::coreml::package {

class ProtoWriter {
 public:
  void varint(uint32_t number, uint64_t value) {
    tag(number, 0);
    raw(value);
  }
  void bytes(uint32_t number, std::string_view payload) {
    tag(number, 2);
    raw(payload.size());
    data_.append(payload);
  }
  void message(uint32_t number, const ProtoWriter& nested) { bytes(number, nested.data_); }
  // Packed repeated fields.
  void packedVarints(uint32_t number, const std::vector<int64_t>& values) {
    ProtoWriter p;
    for (int64_t v : values) p.raw(uint64_t(v));
    bytes(number, p.data_);
  }
  void packedFloats(uint32_t number, const std::vector<float>& values) {
    bytes(number, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  }
  const std::string& data() const { return data_; }

 private:
  void tag(uint32_t number, int wireType) { raw((uint64_t(number) << 3) | uint64_t(wireType)); }
  void raw(uint64_t v) {
    do {
      const auto byte = uint8_t(v & 0x7F);
      v >>= 7;
      data_.push_back(char(v ? byte | 0x80 : byte));
    } while (v);
  }
  std::string data_;
};

}  // namespace parlwise::coreml::package
