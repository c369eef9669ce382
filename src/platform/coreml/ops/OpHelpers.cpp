#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

mil::Shape broadcastShape(OpContext& c, const mil::Shape& a, const mil::Shape& b) {
  const size_t r = std::max(a.size(), b.size());
  mil::Shape out(r);
  for (size_t i = 0; i < r; ++i) {
    const int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1)
      c.fail(CoreMLErrorCode::shapeMismatch, "shapes " + mil::shapeText(a) + " and " + mil::shapeText(b) + " do not broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

ggml_tensor* broadcastNode(OpContext& c, ggml_tensor* t, const mil::Shape& from, const mil::Shape& to) {
  mil::Shape padded(to.size() - from.size(), 1);
  padded.insert(padded.end(), from.begin(), from.end());
  if (!exec::fitsGgml(padded) || !exec::fitsGgml(to))
    c.fail(CoreMLErrorCode::unsupportedOperation, "broadcasting " + mil::shapeText(from) + " to " + mil::shapeText(to));
  int64_t ne[4], tne[4];
  exec::ggmlDims(padded, ne);
  exec::ggmlDims(to, tne);
  t = contiguous(c.ctx(), t);
  if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2] || t->ne[3] != ne[3])
    t = ggml_reshape_4d(c.ctx(), t, ne[0], ne[1], ne[2], ne[3]);
  return broadcastTo(c.ctx(), t, tne);
}

std::vector<bool> axisMask(OpContext& c, const std::vector<int64_t>& axes, size_t rank) {
  std::vector<bool> mask(rank, axes.empty());
  for (int64_t a : axes) {
    (void)c;
    mask[size_t(exec::milAxis(a, rank))] = true;
  }
  return mask;
}

std::vector<int64_t> rowStrides(const mil::Shape& shape) {
  std::vector<int64_t> s(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

namespace {
struct KernelData {
  KernelFn fn;
  std::vector<mil::Shape> shapes;
  mil::Shape outShape;
  bool threaded = false;
};

void runKernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& k = *static_cast<const KernelData*>(userdata);
  if (!k.threaded && ith != 0) return;
  KernelArgs args{.inShapes = k.shapes, .out = static_cast<float*>(dst->data), .outShape = k.outShape};
  if (k.threaded) {
    args.ith = ith;
    args.nth = nth;
  }
  for (size_t i = 0; i < k.shapes.size(); ++i) args.in.data[i] = static_cast<const float*>(dst->src[i]->data);
  args.in.count = k.shapes.size();
  k.fn(args);
}
}  // namespace

ggml_tensor* kernelNode(OpContext& c, const std::vector<ggml_tensor*>& inputs, const std::vector<mil::Shape>& shapes,
                        const mil::Shape& outShape, KernelFn fn, bool threaded) {
  if (!exec::fitsGgml(outShape)) c.fail(CoreMLErrorCode::unsupportedOperation, "result of shape " + mil::shapeText(outShape));
  if (inputs.size() > GGML_MAX_SRC) c.fail(CoreMLErrorCode::unsupportedOperation, "too many operands");
  auto data = std::make_shared<KernelData>(KernelData{std::move(fn), shapes, outShape, threaded});
  void* userdata = c.keep(data);
  std::vector<ggml_tensor*> args;
  for (ggml_tensor* t : inputs) args.push_back(contiguous(c.ctx(), t->type == GGML_TYPE_F32 ? t : ggml_cast(c.ctx(), t, GGML_TYPE_F32)));
  int64_t ne[4];
  exec::ggmlDims(outShape, ne);
  return ggml_custom_4d(c.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(), int(args.size()), runKernel,
                        threaded ? GGML_N_TASKS_MAX : 1, userdata);
}

void lowerBinary(OpContext& c, BinaryFn fn, bool commutative) {
  const mil::Shape& xs = c.shape("x");
  const mil::Shape& ys = c.shape("y");
  const mil::Shape out = broadcastShape(c, xs, ys);
  ggml_tensor* x = dense(c, "x");
  ggml_tensor* y = dense(c, "y");
  if (xs == out) return c.setOutput(0, fn(c.ctx(), x, broadcastNode(c, y, ys, ys)), out);
  if (commutative && ys == out) return c.setOutput(0, fn(c.ctx(), y, x), out);
  c.setOutput(0, fn(c.ctx(), broadcastNode(c, x, xs, out), y), out);
}

}  // namespace parlwise::coreml::ops
