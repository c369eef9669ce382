#pragma once
// Shared pieces of operation lowerings.
#include <ggml.h>

#include "platform/coreml/exec/GraphBuilder.h"
#include "platform/coreml/exec/OpContext.h"
#include "platform/coreml/exec/OpRegistry.h"

namespace parlwise::coreml::ops {

using exec::OpContext;

inline ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

inline ggml_tensor* reshapeTo(OpContext& c, ggml_tensor* t, const mil::Shape& shape) {
  ggml_context* ctx = c.ctx();
  if (ggml_nelements(t) != mil::elementCount(shape))
    c.fail(CoreMLErrorCode::shapeMismatch, "holds " + std::to_string(ggml_nelements(t)) + " elements, the output declares " +
                                               mil::shapeText(shape));
  int64_t ne[4];
  exec::ggmlDims(shape, ne);
  t = contiguous(ctx, t);
  if (t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3]) return t;
  return ggml_reshape_4d(ctx, t, ne[0], ne[1], ne[2], ne[3]);
}

inline ggml_tensor* broadcastTo(ggml_context* ctx, ggml_tensor* t, const int64_t ne[4]) {
  if (t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3]) return t;
  return ggml_repeat_4d(ctx, t, ne[0], ne[1], ne[2], ne[3]);
}

// Element-wise op of x with a scalar parameter or none.
using UnaryFn = ggml_tensor* (*)(ggml_context*, ggml_tensor*);
inline void lowerUnary(OpContext& c, UnaryFn fn) {
  c.setOutput(0, fn(c.ctx(), contiguous(c.ctx(), c.tensor("x"))));
}

// x (op) y with numpy-style broadcasting onto the declared output shape.
using BinaryFn = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);
inline void lowerBinary(OpContext& c, BinaryFn fn) {
  const mil::TensorType& out = c.outputType();
  ggml_tensor* x = c.tensor("x");
  ggml_tensor* y = c.tensor("y");
  if (x->type != GGML_TYPE_F32 || y->type != GGML_TYPE_F32)
    c.fail(CoreMLErrorCode::unsupportedOperation, "integer arithmetic is not supported");
  if (c.type("x").shape.size() > out.shape.size() || c.type("y").shape.size() > out.shape.size())
    c.fail(CoreMLErrorCode::shapeMismatch, "operand rank exceeds the output's");
  // Operands of lower rank align with the trailing axes, which ggml's order already does.
  int64_t ne[4];
  exec::ggmlDims(out.shape, ne);
  for (ggml_tensor* t : {x, y})
    for (int d = 0; d < 4; ++d)
      if (t->ne[d] != ne[d] && t->ne[d] != 1)
        c.fail(CoreMLErrorCode::shapeMismatch, "operands do not broadcast to " + mil::shapeText(out.shape));
  x = broadcastTo(c.ctx(), contiguous(c.ctx(), x), ne);
  y = contiguous(c.ctx(), y);
  c.setOutput(0, fn(c.ctx(), x, y));
}

}  // namespace parlwise::coreml::ops
