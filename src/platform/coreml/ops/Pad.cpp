// pad(x, pad, mode, constant_val) over the last pad.size()/2 axes: zeros through ggml, the
// other constants and the reflect, replicate and symmetric modes in plain C++.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

enum class Mode { Constant, Reflect, Replicate, Symmetric };

// The source coordinate of output coordinate i on an axis of size n with `before` added.
int64_t source(Mode mode, int64_t i, int64_t before, int64_t n) {
  int64_t j = i - before;
  if (j >= 0 && j < n) return j;
  switch (mode) {
    case Mode::Constant: return -1;
    case Mode::Replicate: return j < 0 ? 0 : n - 1;
    case Mode::Reflect: return j < 0 ? -j : 2 * (n - 1) - j;
    case Mode::Symmetric: return j < 0 ? -j - 1 : 2 * n - 1 - j;
  }
  return -1;
}

}  // namespace

void registerPad(exec::OpRegistry& r) {
  r.add({"pad", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const auto pad = c.ints("pad");
           if (pad.size() % 2 || pad.size() / 2 > xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "pad length does not fit x");
           const std::string name = c.string("mode", "constant");
           const Mode mode = name == "constant" ? Mode::Constant : name == "reflect" ? Mode::Reflect
                             : name == "replicate" ? Mode::Replicate : name == "symmetric" ? Mode::Symmetric
                             : (c.fail(CoreMLErrorCode::unsupportedOperation, "pad mode '" + name + "' is not supported"), Mode::Constant);
           const float value = c.number("constant_val", 0);
           std::vector<int64_t> before(xs.size(), 0);
           mil::Shape out = xs;
           const size_t first = xs.size() - pad.size() / 2;
           for (size_t i = 0; i < pad.size() / 2; ++i) {
             const int64_t b = pad[2 * i], a = pad[2 * i + 1], n = xs[first + i];
             if (b < 0 || a < 0) c.fail(CoreMLErrorCode::unsupportedOperation, "negative padding");
             if (mode == Mode::Reflect && (b >= n || a >= n)) c.fail(CoreMLErrorCode::shapeMismatch, "reflect padding must be shorter than the axis");
             if (mode == Mode::Symmetric && (b > n || a > n)) c.fail(CoreMLErrorCode::shapeMismatch, "symmetric padding exceeds the axis");
             before[first + i] = b;
             out[first + i] = n + b + a;
           }
           if (mode == Mode::Constant && value == 0.0f && exec::fitsGgml(xs) && xs.size() <= 4) {
             int p[8] = {};
             for (size_t a = 0; a < xs.size(); ++a) {
               const int g = exec::ggmlAxis(int64_t(a), xs);
               p[2 * g] = int(before[a]);
               p[2 * g + 1] = int(out[a] - xs[a] - before[a]);
             }
             return c.setOutput(0, ggml_pad_ext(c.ctx(), dense(c, "x"), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), out);
           }
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, out, [mode, value, before](const KernelArgs& k) {
                         const mil::Shape& in = k.inShapes[0];
                         const auto inStrides = rowStrides(in), outStrides = rowStrides(k.outShape);
                         for (int64_t i = 0; i < mil::elementCount(k.outShape); ++i) {
                           int64_t src = 0;
                           for (size_t a = 0; a < in.size() && src >= 0; ++a) {
                             const int64_t j = source(mode, (i / outStrides[a]) % k.outShape[a], before[a], in[a]);
                             src = j < 0 ? -1 : src + j * inStrides[a];
                           }
                           k.out[i] = src < 0 ? value : k.in[0][src];
                         }
                       }), out);
         }, true});
}

}  // namespace parlwise::coreml::ops
