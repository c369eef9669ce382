/*
 * sliceSpec turns the slice parameters into one AxisSlice per axis of x, with the first element,
 * the number taken, the step, and whether the axis is dropped. Both slice ops read this list
 * instead of the raw parameters.
 */
#pragma once
// The per-axis reading of slice_by_index / slice_update parameters (begin, end, stride and
// their masks), as numpy reads x[begin:end:stride].
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

struct AxisSlice {
  int64_t begin = 0, count = 0, stride = 1;
  bool squeeze = false;
};

inline std::vector<AxisSlice> sliceSpec(OpContext& c, const mil::Shape& xs) {
  const size_t rank = xs.size();
  auto list = [&](const char* p, int64_t fallback) {
    // A missing parameter becomes rank copies of its fallback; a list of any other length fails.
    std::vector<int64_t> v = c.has(p) ? c.ints(p) : std::vector<int64_t>(rank, fallback);
    if (v.size() != rank) c.fail(CoreMLErrorCode::shapeMismatch, std::string(p) + " does not match the rank of x");
    return v;
  };
  const auto begin = list("begin", 0), end = list("end", 0), stride = list("stride", 1);
  const auto beginMask = list("begin_mask", 0), endMask = list("end_mask", 0), squeezeMask = list("squeeze_mask", 0);
  std::vector<AxisSlice> spec(rank);
  for (size_t a = 0; a < rank; ++a) {
    const int64_t dim = xs[a], s = stride[a];
    if (s == 0) c.fail(CoreMLErrorCode::shapeMismatch, "stride 0 along axis " + std::to_string(a));
    int64_t b = begin[a], e = end[a];
    if (b < 0) b += dim;
    if (e < 0) e += dim;
    // A mask overrides the given bound: with a negative stride, begin becomes dim-1 and end
    // becomes -1, meaning past index 0.
    if (beginMask[a]) b = s > 0 ? 0 : dim - 1;
    if (endMask[a]) e = s > 0 ? dim : -1;
    AxisSlice& out = spec[a];
    out.stride = s;
    if (squeezeMask[a]) {
      // A squeezed axis takes the single element at begin, which must lie inside the axis.
      if (b < 0 || b >= dim) c.fail(CoreMLErrorCode::shapeMismatch, "index outside axis " + std::to_string(a));
      out.begin = b;
      out.count = 1;
      out.squeeze = true;
      continue;
    }
    if (s > 0) {
      b = std::clamp<int64_t>(b, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
      // Example: dim 10, begin 1, end 8, stride 3 gives (7+2)/3 = 3 elements: 1, 4, 7.
      out.count = e > b ? (e - b + s - 1) / s : 0;
    } else {
      b = std::clamp<int64_t>(b, -1, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
      // Example: dim 10, begin 9, end masked to -1, stride -2 gives (10+1)/2 = 5 elements: 9, 7,
      // 5, 3, 1.
      out.count = b > e ? (b - e - s - 1) / -s : 0;
    }
    out.begin = b;
    // Empty slices are rejected rather than producing a zero-sized tensor.
    if (out.count == 0) c.fail(CoreMLErrorCode::unsupportedOperation, "slice is empty along axis " + std::to_string(a));
  }
  return spec;
}

}  // namespace parlwise::coreml::ops
