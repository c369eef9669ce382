#pragma once
// Row i of a tensor over ne1..ne3 as one flat index, for operations that treat every row alike.
#include <ggml.h>

#include <cstdint>

namespace parlwise::ml {

inline const float* flatRow(const ggml_tensor* t, int64_t i) {
  const int64_t i1 = i % t->ne[1], i2 = (i / t->ne[1]) % t->ne[2], i3 = i / (t->ne[1] * t->ne[2]);
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

}  // namespace parlwise::ml
