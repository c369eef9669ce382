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
  // Outside the axis, Constant gives -1 for the fill value and Replicate clamps to an edge.
  // Reflect mirrors about the edge element without repeating it, and Symmetric mirrors with it
  // repeated. With n = 4 and j = -2, Reflect reads 2 and Symmetric reads 1; with j = 5, Reflect
  // reads 1 and Symmetric reads 2.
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
           // pad holds a (before, after) pair for each padded axis, and the pairs line up with x's
           // last pad.size() / 2 axes. An odd length, or more pairs than axes, is rejected.
           if (pad.size() % 2 || pad.size() / 2 > xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "pad length does not fit x");
           const std::string name = c.string("mode", "constant");
           // An unknown mode fails; the trailing Mode::Constant only gives the conditional
           // expression its type.
           const Mode mode = name == "constant" ? Mode::Constant : name == "reflect" ? Mode::Reflect
                             : name == "replicate" ? Mode::Replicate : name == "symmetric" ? Mode::Symmetric
                             : (c.fail(CoreMLErrorCode::unsupportedOperation, "pad mode '" + name + "' is not supported"), Mode::Constant);
           const float value = c.number("constant_val", 0);
           std::vector<int64_t> before(xs.size(), 0);
           mil::Shape out = xs;
           // This is the index of the first padded axis: rank 4 with a pad of length 4 pads axes 2
           // and 3, so first = 2.
           const size_t first = xs.size() - pad.size() / 2;
           for (size_t i = 0; i < pad.size() / 2; ++i) {
             const int64_t b = pad[2 * i], a = pad[2 * i + 1], n = xs[first + i];
             if (b < 0 || a < 0) c.fail(CoreMLErrorCode::unsupportedOperation, "negative padding");
             // These bounds keep source() inside the axis. A reflect pad of b reads index b, so it
             // needs b < n; a symmetric pad of b reads index b - 1, so it allows b <= n.
             if (mode == Mode::Reflect && (b >= n || a >= n)) c.fail(CoreMLErrorCode::shapeMismatch, "reflect padding must be shorter than the axis");
             if (mode == Mode::Symmetric && (b > n || a > n)) c.fail(CoreMLErrorCode::shapeMismatch, "symmetric padding exceeds the axis");
             before[first + i] = b;
             out[first + i] = n + b + a;
           }
           // A zero fill of a tensor of rank at most 4 goes to ggml_pad_ext, which takes a
           // (before, after) count per ggml axis. Unpadded axes get 0, 0 because out equals xs
           // there.
           if (mode == Mode::Constant && value == 0.0f && exec::fitsGgml(xs) && xs.size() <= 4) {
             int p[8] = {};
             for (size_t a = 0; a < xs.size(); ++a) {
               const int g = exec::ggmlAxis(int64_t(a), xs);
               p[2 * g] = int(before[a]);
               p[2 * g + 1] = int(out[a] - xs[a] - before[a]);
             }
             return c.setOutput(0, ggml_pad_ext(c.ctx(), dense(c, "x"), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), out);
           }
           // A scalar has no axis to pad, so x passes through.
           if (xs.empty()) return c.setOutput(0, dense(c, "x"), out);
           // Where each output coordinate reads from, per axis (an element offset, or -1 for
           // the constant), worked out once; a run then copies rows.
           const auto inStrides = rowStrides(xs);
           // from[a][i] is the input element offset for output coordinate i on axis a, so an
           // output element's source is the sum of its coordinates' offsets. E.g. x [2, 3] padded
           // by 1, 1 on its last axis gives from[0] = {0, 3} and from[1] = {-1, 0, 1, 2, -1}.
           std::vector<std::vector<int64_t>> from(xs.size());
           for (size_t a = 0; a < xs.size(); ++a)
             for (int64_t i = 0; i < out[a]; ++i) {
               const int64_t j = source(mode, i, before[a], xs[a]);
               from[a].push_back(j < 0 ? -1 : j * inStrides[a]);
             }
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, out, [value, from = std::move(from)](const KernelArgs& k) {
                         const size_t last = from.size() - 1;
                         // Rows run along the last axis. The max guards the division when that
                         // axis is empty, and rows is then 0.
                         const int64_t width = k.outShape[last], rows = mil::elementCount(k.outShape) / std::max<int64_t>(1, width);
                         const std::vector<int64_t>& columns = from[last];
                         for (int64_t r = 0; r < rows; ++r) {
                           int64_t base = 0;
                           // Decodes r into its leading-axis coordinates, innermost first, and
                           // adds their offsets. A -1 on any axis makes the whole row fill and
                           // stops the loop.
                           for (size_t a = last, rest = size_t(r); a-- > 0 && base >= 0;) {
                             const int64_t j = from[a][rest % size_t(k.outShape[a])];
                             rest /= size_t(k.outShape[a]);
                             base = j < 0 ? -1 : base + j;
                           }
                           float* row = k.out + r * width;
                           if (base < 0) {
                             std::fill_n(row, width, value);
                             continue;
                           }
                           const float* in = k.in[0] + base;
                           // In the example, row 1 has base 3 and becomes {v, x[3], x[4], x[5],
                           // v}.
                           for (int64_t i = 0; i < width; ++i) row[i] = columns[size_t(i)] < 0 ? value : in[columns[size_t(i)]];
                         }
                       }), out);
         }, true});
}

}  // namespace parlwise::coreml::ops
