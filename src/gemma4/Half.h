#pragma once
// IEEE binary16 values as the model's tables and arrays hold them, with the compiler's own
// round-to-nearest-even conversions.
#include <cstdint>
#include <cstring>

namespace parlwise::gemma4 {

using Half = uint16_t;  // raw bits

inline float halfToFloat(Half bits) {
  _Float16 h;
  std::memcpy(&h, &bits, 2);
  return float(h);
}

inline Half floatToHalf(float value) {
  const _Float16 h = static_cast<_Float16>(value);
  Half bits;
  std::memcpy(&bits, &h, 2);
  return bits;
}

// The binary16 product of two half values: their exact single-precision product rounded once.
inline Half halfProduct(Half a, Half b) { return floatToHalf(halfToFloat(a) * halfToFloat(b)); }

}  // namespace parlwise::gemma4
