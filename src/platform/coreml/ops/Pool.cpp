// avg_pool, max_pool and l2_pool over one to three spatial axes. Padding never counts as a
// value: max and l2 see only the input, and the average divides by the elements inside the
// input when exclude_padding_from_average is set, else by the window's part inside the padding.
#include <cmath>
#include <limits>

#include "platform/coreml/ops/Window.h"

namespace parlwise::coreml::ops {

namespace {

enum class Pool { average, maximum, l2 };

void lowerPool(OpContext& c, Pool kind) {
  const mil::Shape& xs = c.shape("x");
  if (!c.has("kernel_sizes")) c.fail(CoreMLErrorCode::malformedProgram, "missing parameter 'kernel_sizes'");
  // l2 pooling ignores ceil_mode and passes false; only average and max pooling read it.
  const Window win = forwardWindow(c, xs, c.ints("kernel_sizes"), kind != Pool::l2 && c.boolean("ceil_mode", false));
  const bool excludePadding = c.boolean("exclude_padding_from_average", false);
  const mil::Shape out = win.outShape(xs[0], xs[1]);
  c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, out, [win, kind, excludePadding](const KernelArgs& a) {
                // Each plane is one (batch, channel) pair of win.inCount() inputs. Outputs are
                // written in the order plane, z, y, x, which is the row-major order of out.
                const int64_t planes = a.outShape[0] * a.outShape[1], inCount = win.inCount();
                float* dst = a.out;
                for (int64_t p = 0; p < planes; ++p) {
                  const float* plane = a.in[0] + p * inCount;
                  for (int64_t z = 0; z < win.out[0]; ++z)
                    for (int64_t y = 0; y < win.out[1]; ++y)
                      for (int64_t x = 0; x < win.out[2]; ++x) {
                        const std::array<int64_t, 3> at{z, y, x};
                        std::array<int64_t, 3> lo{}, hi{};
                        int64_t padded = 1;
                        for (size_t s = 0; s < 3; ++s) {
                          const int64_t start = at[s] * win.stride[s] - win.before[s];
                          const int64_t end = start + win.kernel[s];
                          // padded counts the window's cells inside the padded input [-before, in
                          // + after), while lo and hi bound its cells inside x. E.g. with in 4,
                          // before 1, after 1, kernel 3 and stride 2, output 2 has start 3 and end
                          // 6, so padded = 5 - 3 = 2 and it reads only x index 3.
                          padded *= std::min(end, win.in[s] + win.after[s]) - std::max(start, -win.before[s]);
                          lo[s] = std::max<int64_t>(start, 0);
                          hi[s] = std::min(end, win.in[s]);
                        }
                        // Max starts at -infinity, so a max window with no input cell yields
                        // -infinity; average and l2 give 0 for such a window.
                        double acc = kind == Pool::maximum ? -std::numeric_limits<double>::infinity() : 0.0;
                        int64_t inside = 0;
                        for (int64_t iz = lo[0]; iz < hi[0]; ++iz)
                          for (int64_t iy = lo[1]; iy < hi[1]; ++iy)
                            for (int64_t ix = lo[2]; ix < hi[2]; ++ix) {
                              const double v = plane[(iz * win.in[1] + iy) * win.in[2] + ix];
                              acc = kind == Pool::maximum ? std::max(acc, v) : acc + (kind == Pool::l2 ? v * v : v);
                              ++inside;
                            }
                        // In the example's window of two padded cells with one input, the average
                        // divides by 1 when padding is excluded, else by 2.
                        if (kind == Pool::average) acc = inside ? acc / double(excludePadding ? inside : padded) : 0.0;
                        if (kind == Pool::l2) acc = std::sqrt(acc);
                        *dst++ = float(acc);
                      }
                }
              }), out);
}

}  // namespace

void registerPool(exec::OpRegistry& r) {
  r.add({"avg_pool", [](OpContext& c) { lowerPool(c, Pool::average); }});
  r.add({"max_pool", [](OpContext& c) { lowerPool(c, Pool::maximum); }, true});
  r.add({"l2_pool", [](OpContext& c) { lowerPool(c, Pool::l2); }});
}

}  // namespace parlwise::coreml::ops
