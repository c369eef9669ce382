// scatter, scatter_nd and scatter_along_axis: a copy of data with updates combined in at the
// indexed places, in order (a repeated index combines each of its updates). Negative indices
// count from the end; out-of-range ones are skipped.
#include <algorithm>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

enum class Mode { update, add, sub, mul, div, max, min };

// Reads the mode parameter (add when absent) and matches it exactly against the table; any other
// name goes to c.fail.
Mode scatterMode(OpContext& c) {
  const std::string mode = c.string("mode", "add");
  static const std::pair<const char*, Mode> modes[] = {{"update", Mode::update}, {"add", Mode::add}, {"sub", Mode::sub},
                                                       {"mul", Mode::mul},       {"div", Mode::div}, {"max", Mode::max},
                                                       {"min", Mode::min}};
  for (const auto& [name, m] : modes)
    if (mode == name) return m;
  c.fail(CoreMLErrorCode::unsupportedOperation, "scatter mode '" + mode + "' is not supported");
}

// Applies one update to one element; since updates are applied one after another, a repeated index
// keeps the last value under update and sums them all under add.
inline void combine(Mode m, float& dst, float u) {
  switch (m) {
    case Mode::update: dst = u; break;
    case Mode::add: dst += u; break;
    case Mode::sub: dst -= u; break;
    case Mode::mul: dst *= u; break;
    case Mode::div: dst /= u; break;
    case Mode::max: dst = std::max(dst, u); break;
    case Mode::min: dst = std::min(dst, u); break;
  }
}

// For update element e, the data element it lands on, or -1.
using Target = std::function<int64_t(const KernelArgs&, int64_t)>;

// Shared lowering: rejects updates whose shape differs from expectedUpdates, then builds one
// kernel with data's shape as output. target maps an update element's flat position to a flat
// position in data, or -1 to skip it.
void lowerScatter(OpContext& c, const mil::Shape& expectedUpdates, Target target) {
  const mil::Shape& xs = c.shape("data");
  if (c.shape("updates") != expectedUpdates)
    c.fail(CoreMLErrorCode::shapeMismatch, "updates must have shape " + mil::shapeText(expectedUpdates) + ", not " +
                                               mil::shapeText(c.shape("updates")));
  const Mode mode = scatterMode(c);
  c.setOutput(0, kernelNode(c, {dense(c, "data"), c.tensor("indices"), dense(c, "updates")}, {xs, c.shape("indices"), expectedUpdates},
                            xs, [mode, target = std::move(target)](const KernelArgs& k) {
                              // Starting from a full copy of data leaves every element no update
                              // reaches unchanged.
                              std::copy(k.in[0], k.in[0] + mil::elementCount(k.outShape), k.out);
                              const int64_t n = mil::elementCount(k.inShapes[2]);
                              // Updates are walked in flat row-major order, which fixes the order
                              // in which repeated indices combine.
                              for (int64_t e = 0; e < n; ++e)
                                if (const int64_t dst = target(k, e); dst >= 0) combine(mode, k.out[dst], k.in[2][e]);
                            }),
              xs);
}

}  // namespace

void registerScatter(exec::OpRegistry& r) {
  // updates: data's shape with the axis replaced by the indices' shape.
  r.add({"scatter", [](OpContext& c) {
           const mil::Shape& xs = c.shape("data");
           const mil::Shape& is = c.shape("indices");
           const auto axis = size_t(exec::milAxis(c.integer("axis", 0), xs.size()));
           // Example: data [2,5,3], axis 1 and indices [4] give updates [2,4,3], with inner 3,
           // count 4 and size 5.
           mil::Shape updates(xs.begin(), xs.begin() + long(axis));
           updates.insert(updates.end(), is.begin(), is.end());
           updates.insert(updates.end(), xs.begin() + long(axis) + 1, xs.end());
           int64_t inner = 1;
           for (size_t a = axis + 1; a < xs.size(); ++a) inner *= xs[a];
           const int64_t count = mil::elementCount(is), size = xs[axis];
           lowerScatter(c, updates, [inner, count, size](const KernelArgs& k, int64_t e) -> int64_t {
             // Splits e into its block before the axis, its index slot j and its offset after the
             // axis. For e 17: outer 1, j 1, offset 2; if index 1 holds 3, the target is
             // (1*5+3)*3+2 = 26, data's element [1,3,2].
             const int64_t outer = e / (count * inner), j = (e / inner) % count;
             const int64_t i = wrapIndex(k.in[1][j], size);
             return i < 0 ? -1 : (outer * size + i) * inner + e % inner;
           });
         }});
  // indices [..., depth] address slices of data; updates: indices' leading shape and the slice.
  r.add({"scatter_nd", [](OpContext& c) {
           const mil::Shape& xs = c.shape("data");
           const mil::Shape& is = c.shape("indices");
           // An empty indices shape, or a last axis outside 1 to data's rank, fails.
           if (is.empty() || is.back() < 1 || size_t(is.back()) > xs.size())
             c.fail(CoreMLErrorCode::shapeMismatch, "indices' last axis must be 1 to data's rank");
           const auto depth = size_t(is.back());
           mil::Shape updates(is.begin(), is.end() - 1);
           updates.insert(updates.end(), xs.begin() + long(depth), xs.end());
           const auto strides = rowStrides(xs);
           // slice is the element count one index row addresses; when depth equals data's rank,
           // each row names a single element.
           const int64_t slice = depth < xs.size() ? strides[depth - 1] : 1;
           lowerScatter(c, updates, [xs, strides, depth, slice](const KernelArgs& k, int64_t e) -> int64_t {
             // Example: data [4,3,2], indices [5,1]: depth 1, strides [6,2,1], slice 6. For e 13,
             // lookup reads index row 2; if it holds 3, the target is 3*6 + 13%6 = 19.
             const int64_t lookup = e / slice;
             int64_t dst = 0;
             for (size_t d = 0; d < depth; ++d) {
               const int64_t i = wrapIndex(k.in[1][lookup * int64_t(depth) + int64_t(d)], xs[d]);
               // One out-of-range coordinate drops the whole update element.
               if (i < 0) return -1;
               dst += i * strides[d];
             }
             return dst + e % slice;
           });
         }});
  // indices and updates share one shape of data's rank; the index replaces the axis' coordinate.
  r.add({"scatter_along_axis", [](OpContext& c) {
           const mil::Shape& xs = c.shape("data");
           const mil::Shape& is = c.shape("indices");
           const auto axis = size_t(exec::milAxis(c.integer("axis", 0), xs.size()));
           // Only the rank is checked, so indices may be larger or smaller than data on any axis.
           if (is.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "indices must have the rank of data");
           const auto xStrides = rowStrides(xs), iStrides = rowStrides(is);
           lowerScatter(c, is, [xs, is, axis, xStrides, iStrides](const KernelArgs& k, int64_t e) -> int64_t {
             int64_t dst = 0;
             for (size_t a = 0; a < xs.size(); ++a) {
               // Takes e's coordinate in the indices shape and puts the index in on the axis.
               // Example: data [3,4], indices [2,4], axis 0: e 5 is [1,1]; if indices holds 2
               // there, the target is 2*4+1 = 9.
               int64_t coord = (e / iStrides[a]) % is[a];
               if (a == axis) coord = wrapIndex(k.in[1][e], xs[a]);
               // Also skips elements whose coordinate on another axis lies past data's size there.
               if (coord < 0 || coord >= xs[a]) return -1;
               dst += coord * xStrides[a];
             }
             return dst;
           });
         }});
}

}  // namespace parlwise::coreml::ops
