// add(x, mul(mul(sin(mul(x, alpha)), itself), scale)), the Snake activation of audio decoders,
// as one pass over x with alpha and scale per row (per channel of [N, C, L]), instead of five
// passes over tensors of every sample and channel. fp32 programs only: an fp16 one rounds each
// step, which the separate operations do.
#include "platform/coreml/ops/OpHelpers.h"
#include "platform/coreml/ops/VectorSin.h"

namespace parlwise::coreml::ops {

namespace {

// The value of row (i1, i2, i3) of a result in t, which holds one value per row, broadcast
// where t has 1.
float rowValue(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  return static_cast<const float*>(t->data)[i1 % t->ne[1] + t->ne[1] * (i2 % t->ne[2] + t->ne[2] * (i3 % t->ne[3]))];
}

void snakeKernel(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t width = dst->ne[0], rows = dst->ne[1] * dst->ne[2] * dst->ne[3], per = (rows + nth - 1) / nth;
  for (int64_t r = ith * per; r < std::min(rows, (ith + 1) * per); ++r) {
    const int64_t i1 = r % dst->ne[1], i2 = r / dst->ne[1] % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
    snakeRange(static_cast<const float*>(x->data) + r * width, rowValue(dst->src[1], i1, i2, i3), rowValue(dst->src[2], i1, i2, i3),
               static_cast<float*>(dst->data) + r * width, width);
  }
}

bool isFloat32(const mil::TensorType& t) { return t.dtype == mil::DataType::Float32; }

// The operation making `param` when it is a `type` read by this operation alone.
const mil::Operation* soleOf(OpContext& c, const std::string& param, const char* type) {
  const mil::Operation* op = c.soleProducer(param);
  return op && op->type == type ? op : nullptr;
}

// The node of `param` as one value per row of a result of `shape`: ggml's axis 0 of size 1,
// the others `shape`'s or 1; null otherwise.
ggml_tensor* perRow(OpContext& c, const std::string& param, const mil::Shape& shape) {
  const mil::Shape& s = c.shape(param);
  if (!isFloat32(c.type(param)) || c.inUpdatableMemory(param) || s.size() > shape.size() || s.size() > 4) return nullptr;
  if (broadcastShape(c, s, shape) != shape || (!s.empty() && s.back() != 1 && shape.back() != 1)) return nullptr;
  mil::Shape padded(shape.size() - s.size(), 1);
  padded.insert(padded.end(), s.begin(), s.end());
  int64_t ne[4];
  exec::ggmlDims(padded, ne);
  return ggml_reshape_4d(c.ctx(), dense(c, param), ne[0], ne[1], ne[2], ne[3]);
}

}  // namespace

bool lowerSnake(OpContext& c) {
  if (!isFloat32(c.outputType())) return false;
  for (const auto& [input, term] : {std::pair<const char*, const char*>{"x", "y"}, {"y", "x"}}) {
    const mil::Operation* scaled = soleOf(c, term, "mul");
    if (!scaled || !c.value(input).node || !isFloat32(c.type(input)) || c.inUpdatableMemory(input)) continue;
    const mil::Shape& shape = c.shape(input);
    // The sum must keep the input's shape, which a free declaration does not say by itself.
    if (!mil::fitsDeclared(shape, c.outputType().shape) || shape.size() > 4 || broadcastShape(c, shape, c.shape(term)) != shape) continue;
    OpContext s = c.contextOf(*scaled);
    for (const auto& [square, scale] : {std::pair<const char*, const char*>{"x", "y"}, {"y", "x"}}) {
      const mil::Operation* squared = soleOf(s, square, "mul");
      if (!squared) continue;
      OpContext q = s.contextOf(*squared);
      const mil::Operation* sine = q.producer("x");
      if (!sine || sine->type != "sin" || q.producer("y") != sine || q.value("x").node != q.value("y").node) continue;
      OpContext sn = q.contextOf(*sine);
      const mil::Operation* argument = soleOf(sn, "x", "mul");
      if (!argument) continue;
      OpContext a = sn.contextOf(*argument);
      for (const auto& [same, alpha] : {std::pair<const char*, const char*>{"x", "y"}, {"y", "x"}}) {
        if (a.value(same).node != c.value(input).node) continue;
        ggml_tensor* alphas = perRow(a, alpha, shape);
        ggml_tensor* scales = perRow(s, scale, shape);
        if (!alphas || !scales) continue;
        int64_t ne[4];
        exec::ggmlDims(shape, ne);
        ggml_tensor* args[] = {dense(c, input), alphas, scales};
        c.setOutput(0, ggml_custom_4d(c.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args, 3, snakeKernel, GGML_N_TASKS_MAX, nullptr),
                    shape);
        return true;
      }
    }
  }
  return false;
}

}  // namespace parlwise::coreml::ops
