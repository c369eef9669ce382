// slice_by_index(x, begin, end, stride, begin_mask, end_mask, squeeze_mask): a strided ggml
// view where the strides are positive and the last axis is contiguous, else a plain kernel.
#include "platform/coreml/ops/Slice.h"

namespace parlwise::coreml::ops {

void registerSliceByIndex(exec::OpRegistry& r) {
  r.add({"slice_by_index", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const std::vector<AxisSlice> spec = sliceSpec(c, xs);
           mil::Shape full, out;  // with and without the squeezed axes
           // A view needs a shape ggml can hold and only positive strides.
           bool asView = exec::fitsGgml(xs);
           for (const AxisSlice& s : spec) {
             full.push_back(s.count);
             if (!s.squeeze) out.push_back(s.count);
             asView = asView && s.stride > 0;
           }
           // The view keeps the element step of ggml's first axis, so the last axis must have
           // stride 1 unless it takes one element.
           if (!spec.empty() && spec.back().stride != 1 && spec.back().count > 1) asView = false;
           if (asView) {
             ggml_tensor* x = c.rawTensor("x");
             int64_t ne[4] = {1, 1, 1, 1};
             size_t nb[4] = {x->nb[0], x->nb[1], x->nb[2], x->nb[3]};
             size_t offset = 0;
             for (size_t a = 0; a < xs.size(); ++a) {
               if (xs[a] == 1) continue;  // may be an axis ggml dropped
               const int g = exec::ggmlAxis(int64_t(a), xs);
               ne[g] = spec[a].count;
               offset += size_t(spec[a].begin) * x->nb[g];
               // The stride multiplies the byte step of that axis in the view.
               nb[g] = x->nb[g] * size_t(spec[a].stride);
             }
             ggml_tensor* v = ggml_view_4d(c.ctx(), x, ne[0], ne[1], ne[2], ne[3], nb[1], nb[2], nb[3], offset);
             // Reshaping to out drops the squeezed axes.
             return c.setOutput(0, reshapeTo(c, v, out), out);
           }
           // The kernel walks full, which keeps squeezed axes as size 1, so its coordinates line
           // up with x's axes one to one.
           c.setOutput(0, kernelNode(c, {dense(c, "x")}, {xs}, out, [spec, full](const KernelArgs& k) {
                         const auto inStrides = rowStrides(k.inShapes[0]), outStrides = rowStrides(full);
                         const int64_t n = mil::elementCount(full);
                         for (int64_t i = 0; i < n; ++i) {
                           int64_t src = 0;
                           for (size_t a = 0; a < spec.size(); ++a)
                             src += (spec[a].begin + ((i / outStrides[a]) % full[a]) * spec[a].stride) * inStrides[a];
                           k.out[i] = k.in[0][src];
                         }
                       }), out);
         }, true, true});
}

}  // namespace parlwise::coreml::ops
