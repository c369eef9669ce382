// The element-wise families: unary maths and activations, binary arithmetic with numpy
// broadcasting, comparisons and logic (booleans held as 0 and 1), and select.
#include <cmath>

#include "platform/coreml/ops/OpHelpers.h"
#include "platform/coreml/ops/VectorSin.h"

namespace parlwise::coreml::ops {

namespace {

// ---- float functions applied by custom nodes (params: the op's scalar attributes)

struct Params {
  // Scalar attributes handed to the unary functions: the epsilon added by inverse, rsqrt and log,
  // or the alpha and beta of the activations. Both default to zero, and functions without
  // attributes ignore them.
  float a = 0, b = 0;
};

// Each of nth threads takes one contiguous run of ceil(n / nth) elements of the flat, contiguous
// input. For example, n = 10 and nth = 4 give per = 3, so thread 3 covers [9, 10). When n < nth,
// the surplus threads get begin >= end and do nothing.
template <float (*F)(float, const Params&)>
void mapOne(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void* userdata) {
  const auto& p = *static_cast<const Params*>(userdata);
  const int64_t n = ggml_nelements(dst), per = (n + nth - 1) / nth, begin = per * ith, end = std::min(n, begin + per);
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t i = begin; i < end; ++i) out[i] = F(in[i], p);
}

template <float (*F)(float, const Params&)>
void unaryWith(OpContext& c, Params p) {
  // The Params are shared through c.keep, and the pointer it returns is what every thread's
  // userdata receives. The result has x's shape because F maps element to element.
  void* userdata = c.keep(std::make_shared<Params>(p));
  c.setOutput(0, ggml_map_custom1(c.ctx(), dense(c, "x"), mapOne<F>, GGML_N_TASKS_MAX, userdata), c.shape("x"));
}

// The same chunking as mapOne, over two operands. It indexes both flat by i, so each must already
// hold exactly dst's element count in row-major order; binaryWith arranges this. No parameters are
// used.
template <float (*F)(float, float)>
void mapTwo(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* y, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst), per = (n + nth - 1) / nth, begin = per * ith, end = std::min(n, begin + per);
  const auto* a = static_cast<const float*>(x->data);
  const auto* b = static_cast<const float*>(y->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t i = begin; i < end; ++i) out[i] = F(a[i], b[i]);
}

// Both operands broadcast onto the result, then F element by element.
template <float (*F)(float, float)>
void binaryWith(OpContext& c) {
  // The numpy broadcast of the two shapes: for example, [2, 1, 4] with [3, 1] gives [2, 3, 4].
  const mil::Shape out = broadcastShape(c, c.shape("x"), c.shape("y"));
  ggml_tensor* x = broadcastNode(c, dense(c, "x"), c.shape("x"), out);
  ggml_tensor* y = broadcastNode(c, dense(c, "y"), c.shape("y"), out);
  // A broadcast node may be a strided view, so both operands are made contiguous before mapTwo's
  // flat indexing.
  c.setOutput(0, ggml_map_custom2(c.ctx(), contiguous(c.ctx(), x), contiguous(c.ctx(), y), mapTwo<F>, GGML_N_TASKS_MAX, nullptr), out);
}

// Unlike mapOne, begin is clamped to n, so the count passed to sinRange never goes negative. For
// example, n = 2, nth = 4 and ith = 3 give begin = end = 2 and a count of 0.
void sinKernel(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst), per = (n + nth - 1) / nth, begin = std::min(n, per * ith), end = std::min(n, begin + per);
  sinRange(static_cast<const float*>(x->data) + begin, static_cast<float*>(dst->data) + begin, end - begin);
}

// Scalar bodies for the custom unary nodes; each takes Params even when it has no attributes, so
// all fit mapOne's template argument.
float erfOf(float x, const Params&) { return std::erf(x); }
float signOf(float x, const Params&) { return float((x > 0) - (x < 0)); }
// nearbyint under the default round-to-nearest mode sends halves to the even neighbour: 2.5 gives
// 2 and 3.5 gives 4.
float roundHalfEven(float x, const Params&) { return std::nearbyint(x); }
float tanOf(float x, const Params&) { return std::tan(x); }
float acosOf(float x, const Params&) { return std::acos(x); }
float asinOf(float x, const Params&) { return std::asin(x); }
float atanOf(float x, const Params&) { return std::atan(x); }
float coshOf(float x, const Params&) { return std::cosh(x); }
float sinhOf(float x, const Params&) { return std::sinh(x); }
float atanhOf(float x, const Params&) { return std::atanh(x); }
float exp2Of(float x, const Params&) { return std::exp2(x); }
// The epsilon is added before dividing, taking the root or the log, so x = 0 yields 1 / epsilon or
// log(epsilon) instead of an infinity.
float inverseOf(float x, const Params& p) { return 1.0f / (x + p.a); }
float rsqrtOf(float x, const Params& p) { return 1.0f / std::sqrt(x + p.a); }
float logOf(float x, const Params& p) { return std::log(x + p.a); }
// Values below alpha are raised to alpha; the rest pass unchanged.
float thresholdOf(float x, const Params& p) { return std::max(x, p.a); }
// Booleans are held as 0 and 1, but any nonzero input counts as true here, so 0.5 gives 0.
float notOf(float x, const Params&) { return x == 0 ? 1.0f : 0.0f; }
float softsignOf(float x, const Params&) { return x / (1 + std::fabs(x)); }
float linearOf(float x, const Params& p) { return p.a * x + p.b; }
float scaledTanhOf(float x, const Params& p) { return p.a * std::tanh(p.b * x); }
float hardSigmoidOf(float x, const Params& p) { return std::clamp(p.a * x + p.b, 0.0f, 1.0f); }
// Negative inputs are scaled by alpha, then everything is capped at beta. With alpha 0 and beta 6,
// 8 gives 6 and -3 gives 0.
float clampedReluOf(float x, const Params& p) { return std::min(x >= 0 ? x : p.a * x, p.b); }
float eluOf(float x, const Params& p) { return x > 0 ? x : p.a * (std::exp(x) - 1); }
float leakyOf(float x, const Params& p) { return x >= 0 ? x : p.a * x; }
// Above 20, log1p(exp(x)) equals x to float precision, and skipping exp keeps large inputs from
// overflowing to infinity.
float softplusOf(float x, const Params&) { return x > 20 ? x : std::log1p(std::exp(x)); }
// The three gelu forms that the registered gelu op selects by its mode attribute.
float geluTanhOf(float x, const Params&) {
  return 0.5f * x * (1 + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x)));
}
float geluSigmoidOf(float x, const Params&) { return x / (1 + std::exp(-1.702f * x)); }
float geluExactOf(float x, const Params&) { return 0.5f * x * (1 + std::erf(x * 0.7071067811865476f)); }

float powOf(float a, float b) { return std::pow(a, b); }
// The floor of the quotient, not truncation: -7 / 2 gives -4.
float floorDivOf(float a, float b) { return std::floor(a / b); }
// The result takes the sign of b: a = -7 and b = 3 give -7 - floor(-2.33) * 3 = -7 + 9 = 2.
float modOf(float a, float b) { return a - std::floor(a / b) * b; }
float maxOf(float a, float b) { return std::max(a, b); }
float minOf(float a, float b) { return std::min(a, b); }
// Comparisons convert bool to float, giving 1 or 0.
float equalOf(float a, float b) { return a == b; }
float notEqualOf(float a, float b) { return a != b; }
float greaterOf(float a, float b) { return a > b; }
float greaterEqualOf(float a, float b) { return a >= b; }
float lessOf(float a, float b) { return a < b; }
float lessEqualOf(float a, float b) { return a <= b; }
// Logical operands count as true when nonzero, matching notOf.
float andOf(float a, float b) { return a != 0 && b != 0; }
float orOf(float a, float b) { return a != 0 || b != 0; }
float xorOf(float a, float b) { return (a != 0) != (b != 0); }

// cond, a and b arrive already broadcast to dst's shape and contiguous. A nonzero condition picks
// a, and zero picks b.
void select(ggml_tensor* dst, const ggml_tensor* cond, const ggml_tensor* a, const ggml_tensor* b, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst), per = (n + nth - 1) / nth, begin = per * ith, end = std::min(n, begin + per);
  const auto* k = static_cast<const float*>(cond->data);
  const auto* x = static_cast<const float*>(a->data);
  const auto* y = static_cast<const float*>(b->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t i = begin; i < end; ++i) out[i] = k[i] != 0 ? x[i] : y[i];
}

// Both bounds go to ggml_clamp; relu6 is this with 0 and 6.
void lowerClamp(OpContext& c, float low, float high) {
  ggml_context* ctx = c.ctx();
  c.setOutput(0, asOneRow(ctx, [&](ggml_tensor* x) { return ggml_clamp(ctx, x, low, high); }, dense(c, "x")), c.shape("x"));
}

}  // namespace

void registerElementwise(exec::OpRegistry& r) {
  // Ops marked `true` return one of their operands' values (or a whole number), which an fp16
  // program's values already are in fp16: their results need no rounding.
  // ggml's own element-wise ops
  r.add({"abs", [](OpContext& c) { lowerUnary(c, ggml_abs); }, true});
  r.add({"ceil", [](OpContext& c) { lowerUnary(c, ggml_ceil); }, true});
  r.add({"floor", [](OpContext& c) { lowerUnary(c, ggml_floor); }, true});
  r.add({"cos", [](OpContext& c) { lowerUnary(c, ggml_cos); }});
  // sin uses the custom sinKernel over sinRange rather than a ggml node.
  r.add({"sin", [](OpContext& c) {
           c.setOutput(0, ggml_map_custom1(c.ctx(), dense(c, "x"), sinKernel, GGML_N_TASKS_MAX, nullptr), c.shape("x"));
         }});
  r.add({"exp", [](OpContext& c) { lowerUnary(c, ggml_exp); }});
  r.add({"sqrt", [](OpContext& c) { lowerUnary(c, ggml_sqrt); }});
  r.add({"square", [](OpContext& c) { lowerUnary(c, ggml_sqr); }});
  r.add({"tanh", [](OpContext& c) { lowerUnary(c, ggml_tanh); }});
  r.add({"relu", [](OpContext& c) { lowerUnary(c, ggml_relu); }, true});
  r.add({"sigmoid", [](OpContext& c) { lowerUnary(c, ggml_sigmoid); }});
  r.add({"silu", [](OpContext& c) { lowerUnary(c, ggml_silu); }});
  r.add({"relu6", [](OpContext& c) { lowerClamp(c, 0, 6); }, true});
  // alpha and beta default to 0, so with neither given every element clamps to 0.
  r.add({"clip", [](OpContext& c) { lowerClamp(c, c.number("alpha", 0), c.number("beta", 0)); }, true});
  // plain C++ for the rest
  r.add({"erf", [](OpContext& c) { unaryWith<erfOf>(c, {}); }});
  r.add({"sign", [](OpContext& c) { unaryWith<signOf>(c, {}); }, true});
  r.add({"round", [](OpContext& c) { unaryWith<roundHalfEven>(c, {}); }, true});
  r.add({"tan", [](OpContext& c) { unaryWith<tanOf>(c, {}); }});
  r.add({"acos", [](OpContext& c) { unaryWith<acosOf>(c, {}); }});
  r.add({"asin", [](OpContext& c) { unaryWith<asinOf>(c, {}); }});
  r.add({"atan", [](OpContext& c) { unaryWith<atanOf>(c, {}); }});
  r.add({"atanh", [](OpContext& c) { unaryWith<atanhOf>(c, {}); }});
  r.add({"cosh", [](OpContext& c) { unaryWith<coshOf>(c, {}); }});
  r.add({"sinh", [](OpContext& c) { unaryWith<sinhOf>(c, {}); }});
  r.add({"exp2", [](OpContext& c) { unaryWith<exp2Of>(c, {}); }});
  // Each epsilon default applies only when the attribute is absent.
  r.add({"inverse", [](OpContext& c) { unaryWith<inverseOf>(c, {c.number("epsilon", 1e-4f)}); }});
  r.add({"rsqrt", [](OpContext& c) { unaryWith<rsqrtOf>(c, {c.number("epsilon", 1e-12f)}); }});
  r.add({"log", [](OpContext& c) { unaryWith<logOf>(c, {c.number("epsilon", 1e-45f)}); }});
  r.add({"threshold", [](OpContext& c) { unaryWith<thresholdOf>(c, {c.number("alpha", 0)}); }, true});
  r.add({"logical_not", [](OpContext& c) { unaryWith<notOf>(c, {}); }});
  r.add({"softsign", [](OpContext& c) { unaryWith<softsignOf>(c, {}); }});
  r.add({"softplus", [](OpContext& c) { unaryWith<softplusOf>(c, {}); }});
  r.add({"linear_activation", [](OpContext& c) { unaryWith<linearOf>(c, {c.number("alpha", 1), c.number("beta", 0)}); }});
  r.add({"scaled_tanh", [](OpContext& c) { unaryWith<scaledTanhOf>(c, {c.number("alpha", 1), c.number("beta", 1)}); }});
  // With the defaults, x = 0 gives 0.5, and x = 3 gives 1.1, which clamps to 1.
  r.add({"sigmoid_hard", [](OpContext& c) { unaryWith<hardSigmoidOf>(c, {c.number("alpha", 0.2f), c.number("beta", 0.5f)}); }});
  r.add({"clamped_relu", [](OpContext& c) { unaryWith<clampedReluOf>(c, {c.number("alpha", 0), c.number("beta", 6)}); }});
  r.add({"elu", [](OpContext& c) { unaryWith<eluOf>(c, {c.number("alpha", 1)}); }});
  r.add({"leaky_relu", [](OpContext& c) { unaryWith<leakyOf>(c, {c.number("alpha", 0.01f)}); }});
  r.add({"gelu", [](OpContext& c) {
           // The mode defaults to EXACT; any mode other than the three below reaches c.fail.
           const std::string mode = c.string("mode", "EXACT");
           if (mode == "EXACT") return unaryWith<geluExactOf>(c, {});
           if (mode == "TANH_APPROXIMATION") return unaryWith<geluTanhOf>(c, {});
           if (mode == "SIGMOID_APPROXIMATION") return unaryWith<geluSigmoidOf>(c, {});
           c.fail(CoreMLErrorCode::unsupportedOperation, "gelu mode '" + mode + "' is not supported");
         }});

  r.add({"add", [](OpContext& c) {
           // The two lowerings that return bool are tried in order; only when neither takes the op
           // does it become a plain broadcast add.
           if (!lowerSnake(c) && !lowerSumOfProducts(c)) lowerBinary(c, Arith::add);
         }});
  r.add({"sub", [](OpContext& c) { lowerBinary(c, Arith::sub); }});
  r.add({"mul", [](OpContext& c) { lowerBinary(c, Arith::mul); }});
  r.add({"real_div", [](OpContext& c) { lowerBinary(c, Arith::div); }});
  r.add({"pow", [](OpContext& c) {
           // A constant exponent of 2 or 1/2 maps onto ggml's exact square and root.
           if (c.isConstant("y") && c.constant("y").count() == 1 && c.shape("y").size() <= c.shape("x").size()) {
             const float e = c.constant("y").floatAt(0);
             if (e == 2.0f) return lowerUnary(c, ggml_sqr);
             if (e == 0.5f) return lowerUnary(c, ggml_sqrt);
           }
           binaryWith<powOf>(c);
         }});
  r.add({"floor_div", [](OpContext& c) { binaryWith<floorDivOf>(c); }});
  r.add({"mod", [](OpContext& c) { binaryWith<modOf>(c); }});
  r.add({"maximum", [](OpContext& c) { binaryWith<maxOf>(c); }, true});
  r.add({"minimum", [](OpContext& c) { binaryWith<minOf>(c); }, true});
  r.add({"equal", [](OpContext& c) { binaryWith<equalOf>(c); }});
  r.add({"not_equal", [](OpContext& c) { binaryWith<notEqualOf>(c); }});
  r.add({"greater", [](OpContext& c) { binaryWith<greaterOf>(c); }});
  r.add({"greater_equal", [](OpContext& c) { binaryWith<greaterEqualOf>(c); }});
  r.add({"less", [](OpContext& c) { binaryWith<lessOf>(c); }});
  r.add({"less_equal", [](OpContext& c) { binaryWith<lessEqualOf>(c); }});
  r.add({"logical_and", [](OpContext& c) { binaryWith<andOf>(c); }});
  r.add({"logical_or", [](OpContext& c) { binaryWith<orOf>(c); }});
  r.add({"logical_xor", [](OpContext& c) { binaryWith<xorOf>(c); }});

  r.add({"select", [](OpContext& c) {
           // The result shape is folded from three operands, applying cond with a first, then with
           // b.
           const mil::Shape out = broadcastShape(c, broadcastShape(c, c.shape("cond"), c.shape("a")), c.shape("b"));
           ggml_tensor* k = contiguous(c.ctx(), broadcastNode(c, dense(c, "cond"), c.shape("cond"), out));
           ggml_tensor* a = contiguous(c.ctx(), broadcastNode(c, dense(c, "a"), c.shape("a"), out));
           ggml_tensor* b = contiguous(c.ctx(), broadcastNode(c, dense(c, "b"), c.shape("b"), out));
           c.setOutput(0, ggml_map_custom3(c.ctx(), k, a, b, select, GGML_N_TASKS_MAX, nullptr), out);
         }, true});
}

}  // namespace parlwise::coreml::ops
