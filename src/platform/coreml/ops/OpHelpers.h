#pragma once
// Shared pieces of operation lowerings.
#include <ggml.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/coreml/exec/GraphBuilder.h"
#include "platform/coreml/exec/OpContext.h"
#include "platform/coreml/exec/OpRegistry.h"

namespace parlwise::coreml::ops {

using exec::OpContext;

inline ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

// The parameter as a contiguous fp32 node, which is row-major in its MIL shape.
inline ggml_tensor* dense(OpContext& c, const std::string& param, size_t index = 0) {
  return contiguous(c.ctx(), c.tensor(param, index));
}

inline ggml_tensor* reshapeTo(OpContext& c, ggml_tensor* t, const mil::Shape& shape) {
  ggml_context* ctx = c.ctx();
  if (ggml_nelements(t) != mil::elementCount(shape))
    c.fail(CoreMLErrorCode::shapeMismatch, "holds " + std::to_string(ggml_nelements(t)) + " elements, the output declares " +
                                               mil::shapeText(shape));
  if (!exec::fitsGgml(shape)) c.fail(CoreMLErrorCode::unsupportedOperation, "shape " + mil::shapeText(shape) + " has too many axes");
  int64_t ne[4];
  exec::ggmlDims(shape, ne);
  t = contiguous(ctx, t);
  if (t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3]) return t;
  return ggml_reshape_4d(ctx, t, ne[0], ne[1], ne[2], ne[3]);
}

inline ggml_tensor* broadcastTo(ggml_context* ctx, ggml_tensor* t, const int64_t ne[4]) {
  if (t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3]) return t;
  return ggml_repeat_4d(ctx, contiguous(ctx, t), ne[0], ne[1], ne[2], ne[3]);
}

// The shape two operands broadcast to (trailing axes aligned, 1 stretches).
mil::Shape broadcastShape(OpContext& c, const mil::Shape& a, const mil::Shape& b);
// The node broadcast onto `shape` (its rank may be lower).
ggml_tensor* broadcastNode(OpContext& c, ggml_tensor* t, const mil::Shape& from, const mil::Shape& to);

// The MIL shape with the given (possibly negative) axes; all axes when `axes` is empty.
std::vector<bool> axisMask(OpContext& c, const std::vector<int64_t>& axes, size_t rank);

// A plain C++ kernel over row-major fp32 data, one ggml node. It runs on one thread, or, when
// made `threaded`, on each of the runtime's threads, each doing its share().
struct KernelArgs {
  // The operands' data, in order (no allocation per run).
  struct Inputs {
    const float* data[GGML_MAX_SRC] = {};
    size_t count = 0;
    size_t size() const { return count; }
    const float* operator[](size_t i) const { return data[i]; }
  } in;
  const std::vector<mil::Shape>& inShapes;
  float* out = nullptr;
  const mil::Shape& outShape;
  int ith = 0, nth = 1;
  // This thread's contiguous part [first, second) of `count` independent work items.
  std::pair<int64_t, int64_t> share(int64_t count) const {
    const int64_t per = (count + nth - 1) / nth;
    const int64_t begin = std::min(count, per * ith);
    return {begin, std::min(count, begin + per)};
  }
};
using KernelFn = std::function<void(const KernelArgs&)>;
ggml_tensor* kernelNode(OpContext& c, const std::vector<ggml_tensor*>& inputs, const std::vector<mil::Shape>& shapes,
                        const mil::Shape& outShape, KernelFn fn, bool threaded = false);

// An element-wise ggml op over small contiguous operands of one shape, applied to them as one
// row and shaped back: ggml loops over rows, and the channel-first tensors of a few positions
// have rows of a handful of values, where the loop costs more than the work. (ggml shares
// rows among threads, so large tensors keep theirs.)
template <class Op, class... More>
ggml_tensor* asOneRow(ggml_context* ctx, Op apply, ggml_tensor* x, More*... more) {
  constexpr int64_t kShortRow = 32, kSmall = int64_t(1) << 16;
  const bool fits = ggml_is_contiguous(x) && x->ne[0] < kShortRow && ggml_nrows(x) > 1 && ggml_nelements(x) <= kSmall &&
                    ((ggml_is_contiguous(more) && ggml_are_same_shape(x, more)) && ...);
  if (!fits) return apply(x, more...);
  auto row = [&](ggml_tensor* t) { return ggml_reshape_1d(ctx, t, ggml_nelements(t)); };
  return ggml_reshape_4d(ctx, apply(row(x), row(more)...), x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

// Element-wise ops of one argument with ggml, or a float function.
using UnaryFn = ggml_tensor* (*)(ggml_context*, ggml_tensor*);
inline void lowerUnary(OpContext& c, UnaryFn fn) {
  ggml_context* ctx = c.ctx();
  c.setOutput(0, asOneRow(ctx, [&](ggml_tensor* x) { return fn(ctx, x); }, dense(c, "x")), c.shape("x"));
}

enum class Arith { add, sub, mul, div };

// a (op) b where b holds one value per row of a (ggml's axis 0 of size 1, the others a's or
// 1): per-channel scales and biases of channel-first tensors. ggml's own broadcast takes such
// a b one element at a time; this runs whole rows, on every thread.
ggml_tensor* rowBroadcast(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Arith op);

// x (op) y with numpy broadcasting, through ggml (which broadcasts y into x's shape).
void lowerBinary(OpContext& c, Arith op);
// add(mul, mul) as one pass when each product is read by the add alone; false otherwise.
bool lowerSumOfProducts(OpContext& c);
// add(x, scale * sin(alpha * x)^2) (Snake) as one pass when the steps are read by the next
// alone; false otherwise.
bool lowerSnake(OpContext& c);

// An index made non-negative (negative counts from the end), or -1 outside the axis; a bad
// index must never reach memory outside the tensor.
inline int64_t wrapIndex(float index, int64_t size) {
  auto i = int64_t(index);
  if (i < 0) i += size;
  return i >= 0 && i < size ? i : -1;
}

// Row-major strides of a shape, in elements.
std::vector<int64_t> rowStrides(const mil::Shape& shape);

}  // namespace parlwise::coreml::ops
