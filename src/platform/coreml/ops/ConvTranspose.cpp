// conv_transpose over one to three spatial axes: x [N, Cin, *D], weight [Cin, Cout / groups, *K].
// Every input element spreads over the full output (in - 1) * stride + (K - 1) * dilation + 1,
// of which the window starting at the leading padding is kept; an output_shape beyond the
// full extent reads zeros there.
#include "platform/coreml/ops/Window.h"

namespace parlwise::coreml::ops {

namespace {

Window transposedWindow(OpContext& c, const mil::Shape& xs, const mil::Shape& ws) {
  if (ws.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "weight must have the rank of x");
  const auto [window, padType, pad] = windowParams(c, xs, std::vector<int64_t>(ws.begin() + 2, ws.end()));
  Window w = window;
  std::vector<int64_t> requested;
  if (c.has("output_shape")) {
    requested = c.ints("output_shape");
    if (requested.size() == xs.size()) requested.erase(requested.begin(), requested.begin() + 2);
    if (requested.size() != w.dims) c.fail(CoreMLErrorCode::shapeMismatch, "output_shape must give every spatial axis");
  }
  for (size_t a = 0; a < w.dims; ++a) {
    const size_t s = w.slot(a);
    const int64_t full = (w.in[s] - 1) * w.stride[s] + (w.kernel[s] - 1) * w.dilation[s] + 1;
    int64_t out = full;
    if (padType == "custom") {
      w.before[s] = pad[2 * a];
      out = full - pad[2 * a] - pad[2 * a + 1];
    } else if (padType != "valid") {
      out = w.in[s] * w.stride[s];
      const int64_t total = std::max<int64_t>(0, full - out);
      w.before[s] = padType == "same" ? total / 2 : total - total / 2;
    }
    if (!requested.empty()) out = requested[a];
    if (w.before[s] < 0 || out < 1) c.fail(CoreMLErrorCode::shapeMismatch, "conv_transpose computes an empty output");
    w.out[s] = out;
  }
  return w;
}

}  // namespace

void registerConvTranspose(exec::OpRegistry& r) {
  r.add({"conv_transpose", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& ws = c.shape("weight");
           const Window win = transposedWindow(c, xs, ws);
           const int64_t groups = c.integer("groups", 1);
           if (groups < 1 || xs[1] % groups || ws[0] != xs[1])
             c.fail(CoreMLErrorCode::shapeMismatch, "weight expects " + std::to_string(ws[0]) + " input channels in " + std::to_string(groups) +
                                                        " groups, x has " + std::to_string(xs[1]));
           const mil::Shape out = win.outShape(xs[0], ws[1] * groups);
           std::vector<ggml_tensor*> args = {dense(c, "x"), dense(c, "weight")};
           std::vector<mil::Shape> shapes = {xs, ws};
           if (c.has("bias")) {
             if (mil::elementCount(c.shape("bias")) != out[1]) c.fail(CoreMLErrorCode::shapeMismatch, "bias must hold one value per output channel");
             args.push_back(dense(c, "bias"));
             shapes.push_back(c.shape("bias"));
           }
           c.setOutput(0, kernelNode(c, args, shapes, out, [win, groups](const KernelArgs& a) {
                         const int64_t n = a.outShape[0], cout = a.outShape[1], cin = a.inShapes[0][1];
                         const int64_t inPerGroup = cin / groups, outPerGroup = cout / groups;
                         const int64_t inCount = win.inCount(), outCount = win.outCount(), kCount = win.kernelCount();
                         for (int64_t b = 0; b < n; ++b)
                           for (int64_t o = 0; o < cout; ++o)
                             std::fill_n(a.out + (b * cout + o) * outCount, outCount, a.in.size() > 2 ? a.in[2][o] : 0.0f);
                         for (int64_t b = 0; b < n; ++b)
                           for (int64_t i = 0; i < cin; ++i) {
                             const int64_t g = i / inPerGroup;
                             const float* plane = a.in[0] + (b * cin + i) * inCount;
                             for (int64_t col = 0; col < outPerGroup; ++col) {
                               const int64_t o = g * outPerGroup + col;
                               const float* kern = a.in[1] + (i * outPerGroup + col) * kCount;
                               float* dst = a.out + (b * cout + o) * outCount;
                               for (int64_t z = 0; z < win.in[0]; ++z)
                                 for (int64_t y = 0; y < win.in[1]; ++y)
                                   for (int64_t x = 0; x < win.in[2]; ++x) {
                                     const float v = plane[(z * win.in[1] + y) * win.in[2] + x];
                                     for (int64_t kz = 0; kz < win.kernel[0]; ++kz) {
                                       const int64_t oz = z * win.stride[0] + kz * win.dilation[0] - win.before[0];
                                       if (oz < 0 || oz >= win.out[0]) continue;
                                       for (int64_t ky = 0; ky < win.kernel[1]; ++ky) {
                                         const int64_t oy = y * win.stride[1] + ky * win.dilation[1] - win.before[1];
                                         if (oy < 0 || oy >= win.out[1]) continue;
                                         float* row = dst + (oz * win.out[1] + oy) * win.out[2];
                                         const float* krow = kern + (kz * win.kernel[1] + ky) * win.kernel[2];
                                         for (int64_t kx = 0; kx < win.kernel[2]; ++kx) {
                                           const int64_t ox = x * win.stride[2] + kx * win.dilation[2] - win.before[2];
                                           if (ox >= 0 && ox < win.out[2]) row[ox] += v * krow[kx];
                                         }
                                       }
                                     }
                                   }
                             }
                           }
                       }), out);
         }});
}

}  // namespace parlwise::coreml::ops
