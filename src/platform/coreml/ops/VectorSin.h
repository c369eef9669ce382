#pragma once
// sin in single precision over arrays, in loops the compiler vectorises (the C library's sin,
// once per element, would dominate the Snake activations of audio decoders).
#include <cstdint>

namespace parlwise::coreml::ops {

void sinRange(const float* in, float* out, int64_t n);

// out = x + scale * sin(alpha * x)^2 (the Snake activation) in one pass, each step rounded to
// fp32 as the separate operations round it; out does not overlap x.
void snakeRange(const float* x, float alpha, float scale, float* out, int64_t n);

}  // namespace parlwise::coreml::ops
