// Operations on shapes and layout: reshape, expand_dims, squeeze, shape, fill, range_1d,
// split, stack, tile, slice_by_size, band_part, cumsum, reverse, identity.
#include <cmath>
#include <numeric>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

// Returns the integer list parameter when present, else the fallback.
std::vector<int64_t> intsOr(OpContext& c, const char* param, std::vector<int64_t> fallback) {
  return c.has(param) ? c.ints(param) : fallback;
}

// Every pure reshape op ends here: x is reshaped to shape and published as output 0.
void reshapeOutput(OpContext& c, const mil::Shape& shape) {
  c.setOutput(0, reshapeTo(c, c.rawTensor("x"), shape), shape);
}

// reshape's target: -1 takes what is left, 0 keeps the input's size on that axis.
mil::Shape reshapeTarget(OpContext& c) {
  const mil::Shape& xs = c.shape("x");
  mil::Shape shape = c.ints("shape");
  int64_t known = 1, infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A 0 copies x's size only where x has that axis; a 0 past x's rank stays 0 and fails as
    // invalid below.
    if (shape[i] == 0 && i < xs.size()) shape[i] = xs[i];
    if (shape[i] == -1) {
      if (infer >= 0) c.fail(CoreMLErrorCode::shapeMismatch, "shape has two -1 entries");
      infer = int64_t(i);
    } else if (shape[i] <= 0) {
      c.fail(CoreMLErrorCode::shapeMismatch, "shape " + mil::shapeText(shape) + " is invalid");
    } else {
      known *= shape[i];
    }
  }
  // Example: x [2,3,4] with shape [0,-1] becomes [2,-1], so known is 2 and the -1 becomes 24/2 =
  // 12.
  if (infer >= 0) shape[size_t(infer)] = known > 0 ? mil::elementCount(xs) / known : 0;
  // Catches targets that don't divide evenly: 24 elements to [5,-1] infers 4, and 20 differs from
  // 24, so it fails.
  if (mil::elementCount(shape) != mil::elementCount(xs))
    c.fail(CoreMLErrorCode::shapeMismatch, "cannot reshape " + mil::shapeText(xs) + " to " + mil::shapeText(shape));
  return shape;
}

// Calls fn(outer, axisSize, inner) for the row-major split of a shape around one axis.
struct AxisSplit {
  // Row-major split of a shape at one axis: the product of the axes before it, its own size, and
  // the product of the axes after it; for [2,3,4] at axis 1 that is 2, 3, 4.
  int64_t outer = 1, size = 1, inner = 1;
};
// An axis at or past the rank leaves size 1 and folds every axis into outer.
AxisSplit around(const mil::Shape& shape, size_t axis) {
  AxisSplit s;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i < axis) s.outer *= shape[i];
    else if (i == axis) s.size = shape[i];
    else s.inner *= shape[i];
  }
  return s;
}

}  // namespace

void registerShape(exec::OpRegistry& r) {
  r.add({"reshape", [](OpContext& c) { reshapeOutput(c, reshapeTarget(c)); }, true, true});
  r.add({"identity", [](OpContext& c) { reshapeOutput(c, c.shape("x")); }, true, true});
  r.add({"flatten2d", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           // A negative axis counts from the end. Example: x [2,3,4], axis -1 gives 2, so first is
           // 6 and the output is [6,4]; axis 0 gives [1,24].
           const int64_t axis = c.integer("axis", 1) < 0 ? c.integer("axis", 1) + int64_t(xs.size()) : c.integer("axis", 1);
           int64_t first = 1;
           // The loop stops at the rank, so an axis past it puts every element in the first
           // dimension.
           for (int64_t i = 0; i < axis && i < int64_t(xs.size()); ++i) first *= xs[size_t(i)];
           reshapeOutput(c, {first, mil::elementCount(xs) / first});
         }, true, true});
  r.add({"expand_dims", [](OpContext& c) {
           mil::Shape shape = c.shape("x");
           std::vector<int64_t> axes = c.ints("axes");
           // Axes refer to the output's rank, not x's.
           const size_t rank = shape.size() + axes.size();
           for (auto& a : axes) a = exec::milAxis(a, rank);
           // Sorting makes each insert land at its final position: [3,4] with axes [2,0] becomes
           // [1,3,4], then [1,3,1,4].
           std::sort(axes.begin(), axes.end());
           for (int64_t a : axes) shape.insert(shape.begin() + a, 1);
           reshapeOutput(c, shape);
         }, true, true});
  r.add({"squeeze", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const std::vector<bool> mask = axisMask(c, intsOr(c, "axes", {}), xs.size());
           mil::Shape shape;
           for (size_t i = 0; i < xs.size(); ++i)
             if (!mask[i] || xs[i] != 1) {
               // A masked axis of another size fails only when axes were given; otherwise it is
               // kept.
               if (mask[i] && c.has("axes")) c.fail(CoreMLErrorCode::shapeMismatch, "axis " + std::to_string(i) + " is not of size 1");
               shape.push_back(xs[i]);
             }
           reshapeOutput(c, shape);
         }, true, true});
  // Shapes are known once the graph is built for its inputs.
  r.add({"shape", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           // The output is an Int32 tensor of length rank that holds x's sizes.
           c.setConstantOutput(0, mil::HostTensor::fromInts(mil::DataType::Int32, {int64_t(xs.size())}, xs));
         }});
  r.add({"fill", [](OpContext& c) {
           const mil::Shape shape = c.ints("shape");
           // An Int32 output type is built as Float32; any other output dtype is used as is.
           c.setConstantOutput(0, mil::HostTensor::fromFloats(c.outputType().dtype == mil::DataType::Int32 ? mil::DataType::Float32
                                                                                                       : c.outputType().dtype,
                                                            shape, std::vector<float>(size_t(mil::elementCount(shape)), c.number("value", 0))));
         }});
  r.add({"fill_like", [](OpContext& c) {
           const mil::Shape& shape = c.shape("ref_tensor");
           // The result is always Float32, whatever type ref_tensor has.
           c.setConstantOutput(0, mil::HostTensor::fromFloats(mil::DataType::Float32, shape,
                                                            std::vector<float>(size_t(mil::elementCount(shape)), c.number("value", 0))));
         }});
  r.add({"range_1d", [](OpContext& c) {
           const float start = c.number("start", 0), end = c.number("end", 0), step = c.number("step", 1);
           if (step == 0) c.fail(CoreMLErrorCode::shapeMismatch, "step is zero");
           // n = ceil((end-start)/step), clamped at 0. Example: 0 to 5 by 2 gives 3 values, 0, 2,
           // 4; 5 to 0 by -2 gives 5, 3, 1.
           const int64_t n = std::max<int64_t>(0, int64_t(std::ceil((end - start) / step)));
           // An empty range, or one whose step points away from end, is rejected.
           if (n == 0) c.fail(CoreMLErrorCode::unsupportedOperation, "an empty range is not supported");
           std::vector<float> v(static_cast<size_t>(n));
           for (int64_t i = 0; i < n; ++i) v[size_t(i)] = start + float(i) * step;
           c.setConstantOutput(0, mil::HostTensor::fromFloats(mil::DataType::Float32, {n}, v));
         }});
  r.add({"split", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const int64_t axis = exec::milAxis(c.integer("axis", 0), xs.size());
           std::vector<int64_t> sizes;
           if (c.has("split_sizes")) {
             sizes = c.ints("split_sizes");
           } else {
             // num_splits defaults to the number of outputs the op has.
             const int64_t n = c.integer("num_splits", int64_t(c.outputCount()));
             if (n <= 0) c.fail(CoreMLErrorCode::shapeMismatch, "num_splits must be positive");
             // Ceiling division, so the last part takes what is left: an axis of 10 in 3 parts
             // gives 4, 4, 2.
             const int64_t each = (xs[size_t(axis)] + n - 1) / n;
             for (int64_t left = xs[size_t(axis)]; left > 0; left -= each) sizes.push_back(std::min(each, left));
           }
           // Also rejects even splits that come out short: an axis of 5 in 4 parts gives 2, 2, 1,
           // which is three sizes for four outputs.
           if (sizes.size() != c.outputCount() || std::accumulate(sizes.begin(), sizes.end(), int64_t(0)) != xs[size_t(axis)])
             c.fail(CoreMLErrorCode::shapeMismatch, "split sizes do not fit axis " + std::to_string(axis));
           ggml_tensor* x = dense(c, "x");
           const int g = exec::ggmlAxis(axis, xs);
           size_t offset = 0;
           for (size_t i = 0; i < sizes.size(); ++i) {
             int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
             ne[g] = sizes[i];
             // Each part is a view with x's byte strides, narrowed on axis g and starting offset
             // bytes in; ggml_cont then makes it contiguous.
             ggml_tensor* v = ggml_view_4d(c.ctx(), x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], offset);
             // offset moves by one part's extent along g, so parts follow one another.
             offset += size_t(sizes[i]) * x->nb[g];
             mil::Shape shape = xs;
             shape[size_t(axis)] = sizes[i];
             c.setOutput(i, ggml_cont(c.ctx(), v), shape);
           }
         }, true});
  r.add({"stack", [](OpContext& c) {
           const size_t n = c.count("values");
           const mil::Shape& first = c.shape("values", 0);
           const int64_t axis = exec::milAxis(c.integer("axis", 0), first.size() + 1);
           mil::Shape unit = first;
           // Each value is reshaped with a size-1 axis at the stack position, and ggml_concat
           // chains them along it: three [2,3] values on axis 1 become [2,1,3] units and a [2,3,3]
           // result.
           unit.insert(unit.begin() + axis, 1);
           ggml_tensor* out = nullptr;
           const int g = exec::ggmlAxis(axis, unit);
           for (size_t i = 0; i < n; ++i) {
             // Every value must have exactly the first value's shape.
             if (c.shape("values", i) != first) c.fail(CoreMLErrorCode::shapeMismatch, "values differ in shape");
             ggml_tensor* v = reshapeTo(c, c.tensor("values", i), unit);
             out = out ? ggml_concat(c.ctx(), out, v, g) : v;
           }
           mil::Shape shape = first;
           shape.insert(shape.begin() + axis, int64_t(n));
           c.setOutput(0, out, shape);
         }, true});
  r.add({"tile", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const auto reps = c.ints("reps");
           if (reps.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "reps must have the rank of x");
           mil::Shape shape = xs;
           for (size_t i = 0; i < xs.size(); ++i) {
             if (reps[i] < 1) c.fail(CoreMLErrorCode::shapeMismatch, "reps must be positive");
             shape[i] *= reps[i];
           }
           if (xs.size() <= 4) {  // axes map one to one: ggml repeats whole blocks
             int64_t ne[4];
             exec::ggmlDims(shape, ne);
             return c.setOutput(0, ggml_repeat_4d(c.ctx(), dense(c, "x"), ne[0], ne[1], ne[2], ne[3]), shape);
           }
           // Above four axes, a kernel maps each output coordinate back to the input modulo the
           // input's size: coordinate 5 on an axis of size 2 reads input coordinate 1.
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, shape, [](const KernelArgs& k) {
                         const auto& in = k.inShapes[0];
                         const auto outStrides = rowStrides(k.outShape), inStrides = rowStrides(in);
                         const int64_t n = mil::elementCount(k.outShape);
                         for (int64_t i = 0; i < n; ++i) {
                           int64_t src = 0;
                           for (size_t a = 0; a < in.size(); ++a) src += ((i / outStrides[a]) % k.outShape[a] % in[a]) * inStrides[a];
                           k.out[i] = k.in[0][src];
                         }
                       }), shape);
         }, true});
  r.add({"reverse", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           // Input and output share one shape, so one set of strides serves both.
           const std::vector<bool> mask = axisMask(c, intsOr(c, "axes", {}), xs.size());
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, xs, [mask](const KernelArgs& k) {
                         const auto strides = rowStrides(k.outShape);
                         const int64_t n = mil::elementCount(k.outShape);
                         for (int64_t i = 0; i < n; ++i) {
                           int64_t src = 0;
                           for (size_t a = 0; a < k.outShape.size(); ++a) {
                             int64_t coord = (i / strides[a]) % k.outShape[a];
                             // On a reversed axis, coordinate c reads size-1-c; on an axis of size
                             // 4, 1 reads 2.
                             if (mask[a]) coord = k.outShape[a] - 1 - coord;
                             src += coord * strides[a];
                           }
                           k.out[i] = k.in[0][src];
                         }
                       }), xs);
         }, true});
  r.add({"slice_by_size", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const auto begin = c.ints("begin");
           const auto size = c.ints("size");
           if (begin.size() != xs.size() || size.size() != xs.size())
             c.fail(CoreMLErrorCode::shapeMismatch, "begin and size must have the rank of x");
           ggml_tensor* x = dense(c, "x");
           int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
           size_t offset = 0;
           mil::Shape shape = xs;
           for (size_t a = 0; a < xs.size(); ++a) {
             // A negative begin counts from the end and a negative size runs to the end: on an
             // axis of 5, begin -2 is 3, and size -1 then gives 2.
             const int64_t b = begin[a] < 0 ? begin[a] + xs[a] : begin[a];
             const int64_t n = size[a] < 0 ? xs[a] - b : size[a];
             if (b < 0 || n < 1 || b + n > xs[a]) c.fail(CoreMLErrorCode::shapeMismatch, "slice outside axis " + std::to_string(a));
             // A size-1 axis has passed the check above only with begin 0 and size 1, so skipping
             // it leaves the shape and offset unchanged.
             if (xs[a] == 1 && !exec::fitsGgml(xs)) continue;
             const int g = exec::ggmlAxis(int64_t(a), xs);
             ne[g] = n;
             offset += size_t(b) * x->nb[g];
             shape[a] = n;
           }
           // One view narrows every axis at once, starting at the summed byte offset; ggml_cont
           // copies it out contiguously.
           ggml_tensor* v = ggml_view_4d(c.ctx(), x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], offset);
           c.setOutput(0, ggml_cont(c.ctx(), v), shape);
         }, true});
  r.add({"band_part", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           if (xs.size() < 2) c.fail(CoreMLErrorCode::shapeMismatch, "x must have rank 2 or more");
           const int64_t lower = c.integer("lower", -1), upper = c.integer("upper", -1);
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, xs, [lower, upper](const KernelArgs& k) {
                         // Works on the last two axes, so every leading index is a separate
                         // matrix.
                         const int64_t rows = k.outShape[k.outShape.size() - 2], cols = k.outShape.back();
                         const int64_t n = mil::elementCount(k.outShape);
                         for (int64_t i = 0; i < n; ++i) {
                           const int64_t col = i % cols, row = (i / cols) % rows;
                           // A negative bound means no limit on that side: lower 0 with upper -1
                           // keeps col >= row, the upper triangle with its diagonal.
                           const bool keep = (lower < 0 || row - col <= lower) && (upper < 0 || col - row <= upper);
                           k.out[i] = keep ? k.in[0][i] : 0.0f;
                         }
                       }), xs);
         }, true});
  r.add({"cumsum", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const size_t axis = size_t(exec::milAxis(c.integer("axis", 0), xs.size()));
           const bool exclusive = c.boolean("exclusive", false), reverse = c.boolean("reverse", false);
           // Each outer-inner pair is one line along the axis, summed on its own.
           const AxisSplit s = around(xs, axis);
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, xs, [s, exclusive, reverse](const KernelArgs& k) {
                         for (int64_t o = 0; o < s.outer; ++o)
                           for (int64_t in = 0; in < s.inner; ++in) {
                             float sum = 0;
                             for (int64_t step = 0; step < s.size; ++step) {
                               // reverse runs the line from its last element: 1, 2, 3 gives 6, 5,
                               // 3.
                               const int64_t j = reverse ? s.size - 1 - step : step;
                               const int64_t at = (o * s.size + j) * s.inner + in;
                               const float v = k.in[0][at];
                               // In exclusive mode the sum is written before v is added: 1, 2, 3
                               // gives 0, 1, 3, against 1, 3, 6 otherwise.
                               if (!exclusive) sum += v;
                               k.out[at] = sum;
                               if (exclusive) sum += v;
                             }
                           }
                       }), xs);
         }});
}

}  // namespace parlwise::coreml::ops
