#pragma once
// The sliding window of convolutions and pooling over one to three spatial axes (the axes
// after batch and channel). Unused leading slots hold size 1, so kernels loop over three.
#include <array>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

struct Window {
  size_t dims = 0;  // spatial axes of the operation
  std::array<int64_t, 3> in{1, 1, 1}, kernel{1, 1, 1}, stride{1, 1, 1}, dilation{1, 1, 1}, before{0, 0, 0}, after{0, 0, 0},
      out{1, 1, 1};
  size_t slot(size_t axis) const { return 3 - dims + axis; }
  int64_t inCount() const { return in[0] * in[1] * in[2]; }
  int64_t outCount() const { return out[0] * out[1] * out[2]; }
  int64_t kernelCount() const { return kernel[0] * kernel[1] * kernel[2]; }
  mil::Shape outShape(int64_t batch, int64_t channels) const {
    mil::Shape s = {batch, channels};
    for (size_t a = 0; a < dims; ++a) s.push_back(out[slot(a)]);
    return s;
  }
};

// The named integer list with one value per spatial axis, or `fallback` for each.
inline std::vector<int64_t> perAxis(OpContext& c, const char* param, size_t dims, int64_t fallback) {
  if (!c.has(param)) return std::vector<int64_t>(dims, fallback);
  std::vector<int64_t> v = c.ints(param);
  if (v.size() != dims) c.fail(CoreMLErrorCode::shapeMismatch, std::string(param) + " must hold one value per spatial axis");
  for (int64_t e : v)
    if (e < 1) c.fail(CoreMLErrorCode::shapeMismatch, std::string(param) + " must be positive");
  return v;
}

// The window's input, kernel, stride and dilation per axis, and its pad parameters:
// pad_type, and `pad` (two values per axis, zeros unless custom).
struct WindowParams {
  Window window;
  std::string padType;
  std::vector<int64_t> pad;
};

inline WindowParams windowParams(OpContext& c, const mil::Shape& xs, const std::vector<int64_t>& kernel) {
  if (xs.size() < 3 || xs.size() > 5 || kernel.size() != xs.size() - 2)
    c.fail(CoreMLErrorCode::unsupportedOperation, "windows over 1 to 3 spatial axes of a rank 3 to 5 input are supported");
  WindowParams p;
  Window& w = p.window;
  w.dims = xs.size() - 2;
  const auto strides = perAxis(c, "strides", w.dims, 1);
  const auto dilations = perAxis(c, "dilations", w.dims, 1);
  p.padType = c.string("pad_type", "valid");
  p.pad.assign(2 * w.dims, 0);
  if (p.padType == "custom" && c.has("pad")) p.pad = c.ints("pad");
  if (p.pad.size() != 2 * w.dims) c.fail(CoreMLErrorCode::shapeMismatch, "pad must hold two values per spatial axis");
  if (p.padType != "custom" && p.padType != "valid" && p.padType != "same" && p.padType != "same_lower")
    c.fail(CoreMLErrorCode::unsupportedOperation, "pad_type '" + p.padType + "' is not supported");
  for (size_t a = 0; a < w.dims; ++a) {
    const size_t s = w.slot(a);
    w.in[s] = xs[2 + a];
    w.kernel[s] = kernel[a];
    w.stride[s] = strides[a];
    w.dilation[s] = dilations[a];
    if (kernel[a] < 1) c.fail(CoreMLErrorCode::shapeMismatch, "kernel sizes must be positive");
  }
  return p;
}

// Sizes, padding and output extent of a forward window over x (rank 3 to 5). `ceilMode`
// rounds the output up (pooling), never starting a window in the trailing padding.
inline Window forwardWindow(OpContext& c, const mil::Shape& xs, const std::vector<int64_t>& kernel, bool ceilMode = false) {
  const auto [window, padType, pad] = windowParams(c, xs, kernel);
  Window w = window;
  for (size_t a = 0; a < w.dims; ++a) {
    const size_t s = w.slot(a);
    const int64_t strides = w.stride[s];
    const int64_t span = (w.kernel[s] - 1) * w.dilation[s] + 1;
    if (padType == "custom") {
      w.before[s] = pad[2 * a];
      w.after[s] = pad[2 * a + 1];
    } else if (padType != "valid") {
      const int64_t out = (w.in[s] + strides - 1) / strides;
      const int64_t total = std::max<int64_t>(0, (out - 1) * strides + span - w.in[s]);
      w.before[s] = padType == "same" ? total / 2 : total - total / 2;
      w.after[s] = total - w.before[s];
    }
    if (w.before[s] < 0 || w.after[s] < 0) c.fail(CoreMLErrorCode::shapeMismatch, "padding must not be negative");
    const int64_t room = w.in[s] + w.before[s] + w.after[s] - span;
    if (room < 0) c.fail(CoreMLErrorCode::shapeMismatch, "input shorter than the kernel");
    w.out[s] = (ceilMode ? (room + strides - 1) / strides : room / strides) + 1;
    if (ceilMode && (w.out[s] - 1) * strides >= w.in[s] + w.before[s]) --w.out[s];
  }
  return w;
}

}  // namespace parlwise::coreml::ops
