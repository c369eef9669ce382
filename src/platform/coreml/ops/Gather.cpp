// gather, gather_along_axis, gather_nd, topk and argsort. Negative
// indices count from the end; out-of-range indices read zeros (a bad index must not read
// outside the tensor).
#include <ggml-cpu.h>

#include <numeric>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

// Rows of an fp16 table (src 0, rows of `inner` values along its outermost axis) picked by
// int32 indices (src 1), widened to fp32; each thread takes its share of the lookups.
void gatherHalfRows(ggml_tensor* dst, int ith, int nth, void*) {
  // inner is the values per lookup, derived from the output: for example, 8 indices and 8 * 512
  // output values give 512. size is then the number of table rows. The max(1, ...) guards keep the
  // divisions defined on empty tensors.
  const ggml_tensor* table = dst->src[0];
  const ggml_tensor* indices = dst->src[1];
  const int64_t inner = ggml_nelements(dst) / std::max<int64_t>(1, ggml_nelements(indices));
  const int64_t size = ggml_nelements(table) / std::max<int64_t>(1, inner);
  const int64_t count = ggml_nelements(indices), per = (count + nth - 1) / nth;
  const auto* from = static_cast<const ggml_fp16_t*>(table->data);
  const auto* index = static_cast<const int32_t*>(indices->data);
  auto* out = static_cast<float*>(dst->data);
  // Threads split the lookups in runs of ceil(count / nth), each lookup copying one whole row.
  for (int64_t j = ith * per; j < std::min(count, (ith + 1) * per); ++j) {
    // A negative result from wrapIndex is treated as out of range and fills the row with zeros.
    // Otherwise the inner fp16 values of row i are widened into the float output.
    const int64_t i = wrapIndex(float(index[j]), size);
    if (i < 0) std::fill(out + j * inner, out + (j + 1) * inner, 0.0f);
    else ggml_cpu_fp16_to_fp32(from + i * inner, out + j * inner, inner);
  }
}

}  // namespace

void registerGather(exec::OpRegistry& r) {
  r.add({"gather", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& is = c.shape("indices");
           // milAxis turns a negative axis into its position counted from the front.
           const int64_t axis = exec::milAxis(c.integer("axis", 0), xs.size());
           // The first batch_dims axes of x and indices pair up: batch b looks up with its own indices.
           int64_t batchDims = c.integer("batch_dims", 0);
           // A negative batch_dims counts back from the rank of indices: rank 3 with -1 gives 2.
           if (batchDims < 0) batchDims += int64_t(is.size());
           if (batchDims < 0 || batchDims > axis || batchDims > int64_t(is.size()))
             c.fail(CoreMLErrorCode::shapeMismatch, "batch_dims must not exceed axis or the rank of indices");
           for (int64_t a = 0; a < batchDims; ++a)
             if (xs[size_t(a)] != is[size_t(a)]) c.fail(CoreMLErrorCode::shapeMismatch, "x and indices differ on a batch axis");
           // The output is x[:axis], then indices[batchDims:], then x[axis+1:]. For example, x [2,
           // 5, 7], indices [2, 3], axis 1 and batch_dims 1 give [2, 3, 7].
           mil::Shape out(xs.begin(), xs.begin() + axis);
           out.insert(out.end(), is.begin() + batchDims, is.end());
           out.insert(out.end(), xs.begin() + axis + 1, xs.end());
           const exec::Value& table = c.value("x");
           // The fp16 path needs axis 0, no batch axes, a constant fp16 table declared fp16, an
           // output ggml can hold and at least one index. Every other case takes the general
           // kernel below.
           if (axis == 0 && batchDims == 0 && table.constant && table.constant->dtype == mil::DataType::Float16 &&
               table.type.dtype == mil::DataType::Float16 && exec::fitsGgml(out) && mil::elementCount(is) > 0) {
             // An fp16 table (an embedding) is read where it lies, not widened into a copy at load.
             ggml_tensor* sources[2] = {c.halfTensor("x"), c.indexTensor("indices")};
             // ggmlDims fills ne in ggml's order, whose axis 0 is MIL's last.
             int64_t ne[4];
             exec::ggmlDims(out, ne);
             return c.setOutput(
                 0, ggml_custom_4d(c.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], sources, 2, gatherHalfRows, GGML_N_TASKS_MAX, nullptr),
                 out);
           }
           // Indices arrive as floats in k.in[1], which wrapIndex takes.
           c.setOutput(0, kernelNode(c, {dense(c, "x"), c.tensor("indices")}, {xs, is}, out, [axis, batchDims](const KernelArgs& k) {
                         const mil::Shape& x = k.inShapes[0];
                         int64_t batches = 1, outer = 1, inner = 1;
                         for (int64_t a = 0; a < int64_t(x.size()); ++a)
                           (a < batchDims ? batches : a < axis ? outer : a > axis ? inner : outer) *= a == axis ? 1 : x[size_t(a)];
                         // count is the number of indices per batch: indices [2, 3] over 2 batches
                         // give 3.
                         const int64_t count = mil::elementCount(k.inShapes[1]) / batches, size = x[size_t(axis)];
                         for (int64_t b = 0; b < batches; ++b)
                           for (int64_t o = 0; o < outer; ++o)
                             for (int64_t j = 0; j < count; ++j) {
                               const int64_t i = wrapIndex(k.in[1][b * count + j], size);
                               // Output blocks are laid out [batches, outer, count, inner] and
                               // sources [batches, outer, size, inner]; the indices of batch b
                               // start at b * count.
                               float* dst = k.out + ((b * outer + o) * count + j) * inner;
                               const float* src = k.in[0] + ((b * outer + o) * size + i) * inner;
                               for (int64_t e = 0; e < inner; ++e) dst[e] = i < 0 ? 0.0f : src[e];
                             }
                       }), out);
         }, true});
  // The output takes the shape of indices. Each element keeps its own coordinates on every axis
  // except axis, where the index value replaces the coordinate.
  r.add({"gather_along_axis", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& is = c.shape("indices");
           const size_t axis = size_t(exec::milAxis(c.integer("axis", 0), xs.size()));
           if (is.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "indices must have the rank of x");
           c.setOutput(0, kernelNode(c, {dense(c, "x"), c.tensor("indices")}, {xs, is}, is, [axis](const KernelArgs& k) {
                         const mil::Shape& x = k.inShapes[0];
                         // rowStrides gives row-major strides: [2, 3] gives [3, 1].
                         const auto xStrides = rowStrides(x), iStrides = rowStrides(k.outShape);
                         const int64_t n = mil::elementCount(k.outShape);
                         for (int64_t e = 0; e < n; ++e) {
                           int64_t src = 0;
                           bool inside = true;
                           for (size_t a = 0; a < x.size(); ++a) {
                             int64_t coord = (e / iStrides[a]) % k.outShape[a];
                             if (a == axis) coord = wrapIndex(k.in[1][e], x[a]);
                             // The other axes are checked too, since indices may be longer than x
                             // there; any coordinate outside x yields 0.
                             inside = inside && coord >= 0 && coord < x[a];
                             src += coord * xStrides[a];
                           }
                           k.out[e] = inside ? k.in[0][src] : 0.0f;
                         }
                       }), is);
         }, true});
  r.add({"gather_nd", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& is = c.shape("indices");
           // The last axis of indices gives how many leading axes of x each lookup addresses.
           if (is.empty() || size_t(is.back()) > xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "indices' last axis exceeds x's rank");
           const size_t depth = size_t(is.back());
           // For example, x [4, 5, 6] with indices [3, 2] gives depth 2 and output [3, 6].
           mil::Shape out(is.begin(), is.end() - 1);
           out.insert(out.end(), xs.begin() + long(depth), xs.end());
           c.setOutput(0, kernelNode(c, {dense(c, "x"), c.tensor("indices")}, {xs, is}, out, [depth](const KernelArgs& k) {
                         const mil::Shape& x = k.inShapes[0];
                         const auto xStrides = rowStrides(x);
                         // slice is the number of values copied per lookup: all of x at depth 0,
                         // the stride of axis depth - 1 when axes remain (6 for x [4, 5, 6] at
                         // depth 2), and one element when depth equals the rank.
                         const int64_t slice = depth == 0 ? mil::elementCount(x) : (depth < x.size() ? xStrides[depth - 1] : 1);
                         // For indices [3, 2], 6 values at depth 2 give 3 lookups; depth 0 divides
                         // by 1.
                         const int64_t lookups = mil::elementCount(k.inShapes[1]) / int64_t(depth ? depth : 1);
                         for (int64_t l = 0; l < lookups; ++l) {
                           int64_t src = 0;
                           bool inside = true;
                           for (size_t d = 0; d < depth; ++d) {
                             const int64_t i = wrapIndex(k.in[1][l * int64_t(depth) + int64_t(d)], x[d]);
                             // Only a negative index from wrapIndex marks the lookup as outside,
                             // which makes its whole slice zero.
                             inside = inside && i >= 0;
                             src += i * xStrides[d];
                           }
                           for (int64_t e = 0; e < slice; ++e) k.out[l * slice + e] = inside ? k.in[0][src + e] : 0.0f;
                         }
                       }), out);
         }, true});
  // topk: values and indices of the k largest (or smallest) along an axis; argsort: the order.
  auto sortAlong = [](OpContext& c, int64_t kCount, bool ascending, bool indicesOnly) {
    const mil::Shape& xs = c.shape("x");
    const size_t axis = size_t(exec::milAxis(c.integer("axis", -1), xs.size()));
    // k must lie between 1 and the length of the sorted axis.
    if (kCount < 1 || kCount > xs[axis]) c.fail(CoreMLErrorCode::shapeMismatch, "k is outside the axis");
    mil::Shape out = xs;
    out[axis] = kCount;
    // One node holds the values then the indices.
    mil::Shape packed = out;
    // One node carries both results: a leading axis of 2 holds the values first, then the indices
    // as floats. The extra axis can push the shape past what fitsGgml accepts.
    packed.insert(packed.begin(), 2);
    if (!exec::fitsGgml(packed)) c.fail(CoreMLErrorCode::unsupportedOperation, "topk of rank 4");
    ggml_tensor* node = kernelNode(c, {dense(c, "x")}, {xs}, packed, [axis, kCount, ascending](const KernelArgs& k) {
      const mil::Shape& x = k.inShapes[0];
      int64_t outer = 1, inner = 1;
      // outer and inner are the products of the axes before and after axis; the sorted axis itself
      // contributes 1.
      for (size_t a = 0; a < x.size(); ++a) (a < axis ? outer : inner) *= a == axis ? 1 : x[a];
      const int64_t size = x[axis], half = outer * kCount * inner;
      std::vector<int64_t> order(static_cast<size_t>(size));
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t in = 0; in < inner; ++in) {
          auto at = [&](int64_t j) { return k.in[0][(o * size + j) * inner + in]; };
          std::iota(order.begin(), order.end(), 0);
          // stable_sort keeps ties in index order, so descending [3, 1, 3] orders as [0, 2, 1].
          std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return ascending ? at(a) < at(b) : at(a) > at(b); });
          for (int64_t j = 0; j < kCount; ++j) {
            const int64_t dst = (o * kCount + j) * inner + in;
            k.out[dst] = at(order[size_t(j)]);
            k.out[half + dst] = float(order[size_t(j)]);
          }
        }
    });
    int64_t ne[4];
    exec::ggmlDims(out, ne);
    // half is the byte offset of the index half. The views below use float32 byte strides of the
    // contiguous packed node.
    const size_t half = size_t(mil::elementCount(out)) * sizeof(float);
    auto part = [&](size_t offset) {
      return ggml_view_4d(c.ctx(), node, ne[0], ne[1], ne[2], ne[3], ne[0] * 4, ne[0] * ne[1] * 4, ne[0] * ne[1] * ne[2] * 4, offset);
    };
    // argsort keeps only the indices; ggml_cont copies the view into a tensor of its own.
    if (indicesOnly) return c.setOutput(0, ggml_cont(c.ctx(), part(half)), out);
    c.setOutput(0, ggml_cont(c.ctx(), part(0)), out);
    // Indices are produced only when the op declares a second output.
    if (c.outputCount() > 1) c.setOutput(1, ggml_cont(c.ctx(), part(half)), out);
  };
  // A static copy lets the capture-free lambdas registered below call the helper without capturing
  // it.
  static decltype(sortAlong) sorter = sortAlong;
  r.add({"topk", [](OpContext& c) { sorter(c, c.integer("k", 1), c.boolean("ascending", false), false); }, true});
  r.add({"argsort", [](OpContext& c) {
           // argsort is topk with k equal to the axis length, giving the full order.
           sorter(c, c.shape("x")[size_t(exec::milAxis(c.integer("axis", -1), c.shape("x").size()))], c.boolean("ascending", false), true);
         }});
}

}  // namespace parlwise::coreml::ops
