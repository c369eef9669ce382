/*
 * Lowering helpers for numpy-style broadcasting, axis masks, row-major strides, custom C++ kernel
 * nodes and element-wise arithmetic. kernelNode keeps a kernel's function and shapes through
 * c.keep and passes them as userdata to runKernel, which fills KernelArgs with the sources' data
 * at compute time. lowerBinary computes the broadcast shape, broadcasts the operand that needs it,
 * and hands both to ggmlArith. ggmlArith uses the row-broadcast kernel when the second operand
 * holds one value per row, and otherwise a ggml op through asOneRow.
 */
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

// Trailing axes are aligned, and missing leading axes count as 1. [3, 1, 5] with [4, 5] gives [3,
// 4, 5]; [2, 3] with [4, 3] fails.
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
  // from is padded with leading 1s to to's rank before both are mapped to ggml dimensions.
  mil::Shape padded(to.size() - from.size(), 1);
  padded.insert(padded.end(), from.begin(), from.end());
  if (!exec::fitsGgml(padded) || !exec::fitsGgml(to))
    c.fail(CoreMLErrorCode::unsupportedOperation, "broadcasting " + mil::shapeText(from) + " to " + mil::shapeText(to));
  int64_t ne[4], tne[4];
  exec::ggmlDims(padded, ne);
  exec::ggmlDims(to, tne);
  t = contiguous(c.ctx(), t);
  // The node is reshaped only when its dimensions differ from the padded shape.
  if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2] || t->ne[3] != ne[3])
    t = ggml_reshape_4d(c.ctx(), t, ne[0], ne[1], ne[2], ne[3]);
  return broadcastTo(c.ctx(), t, tne);
}

std::vector<bool> axisMask(OpContext& c, const std::vector<int64_t>& axes, size_t rank) {
  // Starting every entry at axes.empty() makes an empty list mean all axes. Repeated axes just set
  // the same entry again.
  std::vector<bool> mask(rank, axes.empty());
  for (int64_t a : axes) {
    (void)c;
    mask[size_t(exec::milAxis(a, rank))] = true;
  }
  return mask;
}

std::vector<int64_t> rowStrides(const mil::Shape& shape) {
  std::vector<int64_t> s(shape.size(), 1);
  // Each stride is the next stride times the next extent. [2, 3, 4] gives {12, 4, 1}, and an empty
  // shape gives an empty list.
  for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

namespace {
// Per-node kernel state, kept alive by c.keep and read by runKernel through userdata.
struct KernelData {
  KernelFn fn;
  std::vector<mil::Shape> shapes;
  mil::Shape outShape;
  bool threaded = false;
};

void runKernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& k = *static_cast<const KernelData*>(userdata);
  // An unthreaded node is created with one task, and only thread 0 runs it. Threaded kernels get
  // ith and nth to pick their share.
  if (!k.threaded && ith != 0) return;
  KernelArgs args{.inShapes = k.shapes, .out = static_cast<float*>(dst->data), .outShape = k.outShape};
  if (k.threaded) {
    args.ith = ith;
    args.nth = nth;
  }
  // The sources arrive in the order of kernelNode's inputs, all contiguous fp32.
  for (size_t i = 0; i < k.shapes.size(); ++i) args.in.data[i] = static_cast<const float*>(dst->src[i]->data);
  args.in.count = k.shapes.size();
  k.fn(args);
}
}  // namespace

ggml_tensor* kernelNode(OpContext& c, const std::vector<ggml_tensor*>& inputs, const std::vector<mil::Shape>& shapes,
                        const mil::Shape& outShape, KernelFn fn, bool threaded) {
  if (!exec::fitsGgml(outShape)) c.fail(CoreMLErrorCode::unsupportedOperation, "result of shape " + mil::shapeText(outShape));
  // ggml allows GGML_MAX_SRC sources, which is also the size of KernelArgs::Inputs.
  if (inputs.size() > GGML_MAX_SRC) c.fail(CoreMLErrorCode::unsupportedOperation, "too many operands");
  auto data = std::make_shared<KernelData>(KernelData{std::move(fn), shapes, outShape, threaded});
  void* userdata = c.keep(data);
  std::vector<ggml_tensor*> args;
  // Kernels read raw row-major floats, so each input is cast to fp32 when needed and made
  // contiguous.
  for (ggml_tensor* t : inputs) args.push_back(contiguous(c.ctx(), t->type == GGML_TYPE_F32 ? t : ggml_cast(c.ctx(), t, GGML_TYPE_F32)));
  int64_t ne[4];
  exec::ggmlDims(outShape, ne);
  return ggml_custom_4d(c.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args.data(), int(args.size()), runKernel,
                        threaded ? GGML_N_TASKS_MAX : 1, userdata);
}

namespace {

// The op is fixed at compile time, so the element loop holds no branch on it.
template <Arith op>
void rowsOf(const float* a, float v, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (op == Arith::add) out[i] = a[i] + v;
    if constexpr (op == Arith::sub) out[i] = a[i] - v;
    if constexpr (op == Arith::mul) out[i] = a[i] * v;
    if constexpr (op == Arith::div) out[i] = a[i] / v;
  }
}

void rowOf(Arith op, const float* a, float v, float* out, int64_t n) {
  switch (op) {
    case Arith::add: return rowsOf<Arith::add>(a, v, out, n);
    case Arith::sub: return rowsOf<Arith::sub>(a, v, out, n);
    case Arith::mul: return rowsOf<Arith::mul>(a, v, out, n);
    case Arith::div: return rowsOf<Arith::div>(a, v, out, n);
  }
}

void rowBroadcastKernel(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* b, int ith, int nth, void* userdata) {
  const Arith op = *static_cast<const Arith*>(userdata);
  const auto* x = static_cast<const float*>(a->data);
  const auto* y = static_cast<const float*>(b->data);
  auto* out = static_cast<float*>(dst->data);
  if (ggml_nelements(b) == 1) {  // one value for all of a: whole shares, not rows
    // A single value of b splits the elements evenly. With n = 10 on 4 threads, share is 3, and
    // thread 3 starts at 9 and counts 1.
    const int64_t n = ggml_nelements(a), share = (n + nth - 1) / nth;
    const int64_t begin = std::min(n, ith * share), count = std::min(n, begin + share) - begin;
    return rowOf(op, x + begin, y[0], out + begin, count);
  }
  // A row is a's ne[0] values. Rows are shared among threads by count.
  const int64_t width = a->ne[0], n1 = a->ne[1], n2 = a->ne[2], rows = n1 * n2 * a->ne[3], per = (rows + nth - 1) / nth;
  const int64_t first = std::min(rows, ith * per), last = std::min(rows, first + per);
  // The row's indices advance with it: no division per row where b's axis is a's or 1.
  const int64_t b1 = b->ne[1], b2 = b->ne[2], b3 = b->ne[3];
  // Maps a's index on an axis to b's: the same index when the sizes match, 0 when b's size is 1,
  // and otherwise the remainder.
  auto wrap = [](int64_t i, int64_t n, int64_t m) { return m == n ? i : m == 1 ? 0 : i % m; };
  // The start indices are derived once from first and then advanced with each row.
  int64_t i1 = first % n1, i2 = first / n1 % n2, i3 = first / (n1 * n2);
  for (int64_t r = first; r < last; ++r) {
    // b's ne[0] is 1, so its offset is i1' + b1·(i2' + b2·i3').
    const float v = y[wrap(i1, n1, b1) + b1 * (wrap(i2, n2, b2) + b2 * wrap(i3, a->ne[3], b3))];
    rowOf(op, x + r * width, v, out + r * width, width);
    if (++i1 == n1) {
      i1 = 0;
      if (++i2 == n2) i2 = 0, ++i3;
    }
  }
}

constexpr Arith kOps[] = {Arith::add, Arith::sub, Arith::mul, Arith::div};

ggml_tensor* ggmlArith(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Arith op) {
  // The row kernel is used only when a's rows are longer than 1, b has one value per row, and b
  // repeats into a.
  if (a->ne[0] > 1 && b->ne[0] == 1 && ggml_can_repeat(b, a)) return rowBroadcast(ctx, a, b, op);
  return asOneRow(ctx, [&](ggml_tensor* x, ggml_tensor* y) {
    switch (op) {
      case Arith::add: return ggml_add(ctx, x, y);
      case Arith::sub: return ggml_sub(ctx, x, y);
      case Arith::mul: return ggml_mul(ctx, x, y);
      case Arith::div: return ggml_div(ctx, x, y);
    }
    return static_cast<ggml_tensor*>(nullptr);
  }, a, b);
}

}  // namespace

ggml_tensor* rowBroadcast(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Arith op) {
  a = contiguous(ctx, a->type == GGML_TYPE_F32 ? a : ggml_cast(ctx, a, GGML_TYPE_F32));
  b = contiguous(ctx, b->type == GGML_TYPE_F32 ? b : ggml_cast(ctx, b, GGML_TYPE_F32));
  // The userdata points into the static kOps table, so it stays valid for the life of the node.
  return ggml_map_custom2(ctx, a, b, rowBroadcastKernel, GGML_N_TASKS_MAX, const_cast<Arith*>(&kOps[int(op)]));
}

void lowerBinary(OpContext& c, Arith op) {
  // Only add and mul may swap their operands.
  const bool commutative = op == Arith::add || op == Arith::mul;
  const mil::Shape& xs = c.shape("x");
  const mil::Shape& ys = c.shape("y");
  const mil::Shape out = broadcastShape(c, xs, ys);
  ggml_tensor* x = dense(c, "x");
  ggml_tensor* y = dense(c, "y");
  // When x already has the result shape, y is only brought to its own dimensions here, and ggml
  // broadcasts it into x.
  if (xs == out) return c.setOutput(0, ggmlArith(c.ctx(), x, broadcastNode(c, y, ys, ys), op), out);
  // When y has the result shape, the operands are swapped so that ggml broadcasts x into y.
  if (commutative && ys == out) return c.setOutput(0, ggmlArith(c.ctx(), y, x, op), out);
  // Otherwise x is broadcast onto the result shape, and y is broadcast by ggml.
  c.setOutput(0, ggmlArith(c.ctx(), broadcastNode(c, x, xs, out), y, op), out);
}

}  // namespace parlwise::coreml::ops
