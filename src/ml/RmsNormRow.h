#pragma once
// The scale ggml's RMS norm gives one row: 1 / sqrt(mean square + eps), the squares summed in
// double as ggml sums them, so that a kernel taking the norm inside itself changes no bit.
#include <cmath>
#include <cstdint>

namespace parlwise::ml {

inline float rmsScale(const float* x, int64_t n, float eps) {
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += double(x[i] * x[i]);
  const float mean = float(sum / double(n));
  return 1.0f / std::sqrt(mean + eps);
}

}  // namespace parlwise::ml
