// slice_by_index(x, begin, end, stride, begin_mask, end_mask, squeeze_mask) as a strided view.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerSliceByIndex(exec::OpRegistry& r) {
  r.add({"slice_by_index", [](OpContext& c) {
           const mil::Shape& xs = c.type("x").shape;
           const size_t rank = xs.size();
           auto list = [&](const char* p, int64_t fallback) {
             std::vector<int64_t> v = c.has(p) ? c.ints(p) : std::vector<int64_t>(rank, fallback);
             if (v.size() != rank) c.fail(CoreMLErrorCode::shapeMismatch, std::string(p) + " does not match the rank of x");
             return v;
           };
           const auto begin = list("begin", 0), end = list("end", 0), stride = list("stride", 1);
           const auto beginMask = list("begin_mask", 0), endMask = list("end_mask", 0);
           ggml_tensor* x = c.tensor("x");
           int64_t ne[4] = {1, 1, 1, 1};
           size_t nb[4] = {x->nb[0], x->nb[1], x->nb[2], x->nb[3]};
           size_t offset = 0;
           for (size_t a = 0; a < rank; ++a) {
             const int64_t dim = xs[a], s = stride[a];
             if (s < 1) c.fail(CoreMLErrorCode::unsupportedOperation, "non-positive strides are not supported");
             int64_t b = beginMask[a] ? 0 : begin[a];
             int64_t e = endMask[a] ? dim : end[a];
             if (b < 0) b += dim;
             if (e < 0) e += dim;
             b = std::clamp<int64_t>(b, 0, dim);
             e = std::clamp<int64_t>(e, 0, dim);
             const int g = exec::ggmlAxis(int64_t(a), rank);
             ne[g] = e > b ? (e - b + s - 1) / s : 0;
             if (ne[g] == 0) c.fail(CoreMLErrorCode::shapeMismatch, "slice is empty along axis " + std::to_string(a));
             if (g == 0 && s != 1) c.fail(CoreMLErrorCode::unsupportedOperation, "a stride on the last axis is not supported");
             offset += size_t(b) * x->nb[g];
             nb[g] = x->nb[g] * size_t(s);
           }
           ggml_tensor* v = ggml_view_4d(c.ctx(), x, ne[0], ne[1], ne[2], ne[3], nb[1], nb[2], nb[3], offset);
           c.setOutput(0, reshapeTo(c, v, c.outputType().shape));
         }, true});
}

}  // namespace parlwise::coreml::ops
