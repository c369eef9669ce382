// slice_update(x, update, begin, end, ...): x with a slice replaced. When x lives in caller
// memory handed back as the result (a key/value cache), only the slice is written. A begin
// known only per prediction (a decoding position) is read by a kernel that keeps the slice
// inside x whatever the position.
#include "platform/coreml/ops/Slice.h"

namespace parlwise::coreml::ops {

namespace {

struct Region {
  mil::Shape x, update;  // update with x's rank (squeezed axes restored)
};

void writeRegion(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* update, const ggml_tensor* begin, int ith, int,
                 void* userdata) {
  if (ith != 0) return;
  const auto& r = *static_cast<const Region*>(userdata);
  auto* out = static_cast<float*>(dst->data);
  if (out != x->data) std::copy_n(static_cast<const float*>(x->data), ggml_nelements(x), out);
  const auto* u = static_cast<const float*>(update->data);
  const auto* b = static_cast<const float*>(begin->data);
  const size_t rank = r.x.size();
  std::vector<int64_t> start(rank);
  for (size_t a = 0; a < rank; ++a) {
    int64_t v = int64_t(b[a]);
    if (v < 0) v += r.x[a];
    start[a] = std::clamp<int64_t>(v, 0, r.x[a] - r.update[a]);
  }
  const auto xs = rowStrides(r.x), us = rowStrides(r.update);
  const int64_t n = mil::elementCount(r.update), row = r.update.back();
  for (int64_t i = 0; i < n; i += row) {
    int64_t at = 0;
    for (size_t a = 0; a < rank; ++a) at += (start[a] + (i / us[a]) % r.update[a]) * xs[a];
    std::copy_n(u + i, row, out + at);
  }
}

}  // namespace

void registerSliceUpdate(exec::OpRegistry& r) {
  r.add({"slice_update", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& us = c.shape("update");
           ggml_tensor* x = dense(c, "x");
           const bool inPlace = c.updatableInPlace("x");
           if (!c.isConstant("begin")) {
             // The slice has the update's size; squeezed axes are of size 1.
             mil::Shape region = us;
             const auto squeeze = c.has("squeeze_mask") ? c.ints("squeeze_mask") : std::vector<int64_t>(xs.size(), 0);
             for (size_t a = 0; a < xs.size() && a < squeeze.size(); ++a)
               if (squeeze[a]) region.insert(region.begin() + long(a), 1);
             if (region.size() != xs.size() || mil::elementCount(c.shape("begin")) != int64_t(xs.size()))
               c.fail(CoreMLErrorCode::shapeMismatch, "update and begin must match the rank of x");
             for (size_t a = 0; a < xs.size(); ++a)
               if (region[a] > xs[a]) c.fail(CoreMLErrorCode::shapeMismatch, "update is larger than x along axis " + std::to_string(a));
             if (c.has("stride") && c.isConstant("stride"))
               for (int64_t s : c.ints("stride"))
                 if (s != 1) c.fail(CoreMLErrorCode::unsupportedOperation, "slice_update with a stride is not supported");
             void* userdata = c.keep(std::make_shared<Region>(Region{xs, region}));
             ggml_tensor* u = dense(c, "update");
             ggml_tensor* b = dense(c, "begin");
             ggml_tensor* out = inPlace ? ggml_map_custom3_inplace(c.ctx(), x, u, b, writeRegion, 1, userdata)
                                        : ggml_map_custom3(c.ctx(), x, u, b, writeRegion, 1, userdata);
             return c.setOutput(0, out, xs);
           }
           const std::vector<AxisSlice> spec = sliceSpec(c, xs);
           int64_t ne[4] = {1, 1, 1, 1};
           size_t offset = 0;
           mil::Shape region;
           for (size_t a = 0; a < xs.size(); ++a) {
             if (spec[a].stride != 1) c.fail(CoreMLErrorCode::unsupportedOperation, "slice_update with a stride is not supported");
             if (!spec[a].squeeze) region.push_back(spec[a].count);
             if (xs[a] == 1) continue;
             const int g = exec::ggmlAxis(int64_t(a), xs);
             ne[g] = spec[a].count;
             offset += size_t(spec[a].begin) * x->nb[g];
           }
           if (mil::elementCount(region) != mil::elementCount(us))
             c.fail(CoreMLErrorCode::shapeMismatch, "update of shape " + mil::shapeText(us) + " does not fill the slice");
           ggml_tensor* u = ggml_reshape_4d(c.ctx(), dense(c, "update"), ne[0], ne[1], ne[2], ne[3]);
           // In place, only the slice is written; else x is copied and the slice set in the copy.
           ggml_tensor* out = inPlace ? ggml_set_inplace(c.ctx(), x, u, x->nb[1], x->nb[2], x->nb[3], offset)
                                      : ggml_set(c.ctx(), x, u, x->nb[1], x->nb[2], x->nb[3], offset);
           c.setOutput(0, out, xs);
         }, true});
}

}  // namespace parlwise::coreml::ops
