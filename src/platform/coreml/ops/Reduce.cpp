// reduce_* over any set of axes (keep_dims or not), argmax / argmin, in plain C++ over the
// row-major data; a sum or mean over the last axis goes through ggml.
#include <cmath>
#include <limits>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

enum class Kind { Sum, Mean, Max, Min, Prod, L1, L2, LogSum, LogSumExp, SumSquare, ArgMax, ArgMin };

struct Reduction {
  Kind kind;
  std::vector<bool> reduced;  // per input axis
};

void reduce(const Reduction& r, const KernelArgs& k) {
  const mil::Shape& xs = k.inShapes[0];
  const auto strides = rowStrides(xs);
  // Output element of each input element, and the input elements of each output in order.
  mil::Shape kept;
  // Reduced axes become size 1, so keptStrides turn an input coordinate into its output index with
  // or without keep_dims. E.g. xs [2, 3, 4] reduced on axis 1 gives kept [2, 1, 4] with strides
  // {4, 4, 1}, and input 17 = (1, 1, 1) goes to output 5.
  for (size_t a = 0; a < xs.size(); ++a) kept.push_back(r.reduced[a] ? 1 : xs[a]);
  const auto keptStrides = rowStrides(kept);
  const int64_t outCount = mil::elementCount(kept), n = mil::elementCount(xs);
  std::vector<double> acc(static_cast<size_t>(outCount));
  // best holds each output's arg index (-1 until one is seen), and seen counts the inputs each
  // output takes, for the mean.
  std::vector<int64_t> best(static_cast<size_t>(outCount), -1), seen(static_cast<size_t>(outCount), 0);
  std::vector<double> peak(static_cast<size_t>(outCount), -std::numeric_limits<double>::infinity());
  const bool isArg = r.kind == Kind::ArgMax || r.kind == Kind::ArgMin;
  // The start values are 1 for a product, -infinity for max and +infinity for min; every other
  // kind starts at 0.
  if (r.kind == Kind::Prod) std::fill(acc.begin(), acc.end(), 1.0);
  if (r.kind == Kind::Max) std::fill(acc.begin(), acc.end(), -std::numeric_limits<double>::infinity());
  if (r.kind == Kind::Min) std::fill(acc.begin(), acc.end(), std::numeric_limits<double>::infinity());
  if (r.kind == Kind::LogSumExp)  // max first, for a stable sum
    for (int64_t i = 0; i < n; ++i) {
      // This first pass stores each output's maximum in peak, so every exp(v - peak) in the later
      // sum is at most 1; along is unused here.
      int64_t o = 0, along = 0;
      for (size_t a = 0; a < xs.size(); ++a) {
        const int64_t coord = (i / strides[a]) % xs[a];
        if (!r.reduced[a]) o += coord * keptStrides[a];
        (void)along;
      }
      peak[size_t(o)] = std::max(peak[size_t(o)], double(k.in[0][i]));
    }
  for (int64_t i = 0; i < n; ++i) {
    // along is the element's row-major position over the reduced axes alone. With one reduced
    // axis, as argmax and argmin have, it is the index on that axis.
    int64_t o = 0, along = 0;
    for (size_t a = 0; a < xs.size(); ++a) {
      const int64_t coord = (i / strides[a]) % xs[a];
      if (!r.reduced[a]) o += coord * keptStrides[a];
      else along = along * xs[a] + coord;
    }
    const double v = k.in[0][i];
    double& s = acc[size_t(o)];
    switch (r.kind) {
      case Kind::Sum: case Kind::Mean: s += v; break;
      case Kind::Max: s = std::max(s, v); break;
      case Kind::Min: s = std::min(s, v); break;
      case Kind::Prod: s *= v; break;
      case Kind::L1: s += std::fabs(v); break;
      case Kind::L2: case Kind::SumSquare: s += v * v; break;
      case Kind::LogSum: s += v; break;
      case Kind::LogSumExp: s += std::exp(v - peak[size_t(o)]); break;
      case Kind::ArgMax: case Kind::ArgMin:
        // The first of equal extremes wins.
        if (best[size_t(o)] < 0 || (r.kind == Kind::ArgMax ? v > s : v < s)) {
          // s keeps the extreme value so far, and best keeps its index.
          s = v;
          best[size_t(o)] = along;
        }
        break;
    }
    ++seen[size_t(o)];
  }
  for (int64_t o = 0; o < outCount; ++o) {
    const double s = acc[size_t(o)];
    double v = s;
    switch (r.kind) {
      // Mean divides by the count of inputs, and LogSum is the log of the plain sum. LogSumExp
      // adds the peak back, so log(e^1 + e^3) is computed as 3 + log(e^-2 + 1).
      case Kind::Mean: v = s / double(seen[size_t(o)]); break;
      case Kind::L2: v = std::sqrt(s); break;
      case Kind::LogSum: v = std::log(s); break;
      case Kind::LogSumExp: v = peak[size_t(o)] + std::log(s); break;
      default: break;
    }
    // Arg ops write the winning index as a float.
    k.out[o] = isArg ? float(best[size_t(o)]) : float(v);
  }
}

void lowerReduce(OpContext& c, Kind kind) {
  const mil::Shape& xs = c.shape("x");
  const bool isArg = kind == Kind::ArgMax || kind == Kind::ArgMin;
  std::vector<int64_t> axes;
  // Arg ops take one axis, the last by default. The other ops take axes when given, or else an
  // empty list passed to axisMask.
  if (isArg) axes = {c.integer("axis", -1)};
  else if (c.has("axes")) axes = c.ints("axes");
  const bool keepDims = c.boolean("keep_dims", false);
  Reduction r{kind, axisMask(c, axes, xs.size())};
  // A rank-0 x has no axes, so the mask is emptied and the kernel's axis loops run zero times.
  if (xs.empty()) r.reduced.clear();
  mil::Shape out;
  // Reduced axes are dropped, or kept as size 1 when keep_dims is set.
  for (size_t a = 0; a < xs.size(); ++a)
    if (!r.reduced[a]) out.push_back(xs[a]);
    else if (keepDims) out.push_back(1);
  ggml_tensor* x = dense(c, "x");
  // True when exactly one axis is reduced and it is the last one.
  const bool lastOnly = !xs.empty() && r.reduced.back() && std::count(r.reduced.begin(), r.reduced.end(), true) == 1;
  // ggml_sum_rows and ggml_mean reduce along ggml's innermost axis, which is x's last, and leave
  // it size 1; reshapeTo then gives the out shape.
  if (lastOnly && (kind == Kind::Sum || kind == Kind::Mean)) {
    ggml_tensor* y = kind == Kind::Sum ? ggml_sum_rows(c.ctx(), x) : ggml_mean(c.ctx(), x);
    return c.setOutput(0, reshapeTo(c, y, out), out);
  }
  c.setOutput(0, kernelNode(c, {x}, {xs}, out, [r](const KernelArgs& k) { reduce(r, k); }), out);
}

}  // namespace

void registerReduce(exec::OpRegistry& r) {
  r.add({"reduce_sum", [](OpContext& c) { lowerReduce(c, Kind::Sum); }});
  r.add({"reduce_mean", [](OpContext& c) { lowerReduce(c, Kind::Mean); }});
  r.add({"reduce_max", [](OpContext& c) { lowerReduce(c, Kind::Max); }, true});
  r.add({"reduce_min", [](OpContext& c) { lowerReduce(c, Kind::Min); }, true});
  r.add({"reduce_prod", [](OpContext& c) { lowerReduce(c, Kind::Prod); }});
  r.add({"reduce_l1_norm", [](OpContext& c) { lowerReduce(c, Kind::L1); }});
  r.add({"reduce_l2_norm", [](OpContext& c) { lowerReduce(c, Kind::L2); }});
  r.add({"reduce_log_sum", [](OpContext& c) { lowerReduce(c, Kind::LogSum); }});
  r.add({"reduce_log_sum_exp", [](OpContext& c) { lowerReduce(c, Kind::LogSumExp); }});
  r.add({"reduce_sum_square", [](OpContext& c) { lowerReduce(c, Kind::SumSquare); }});
  r.add({"reduce_argmax", [](OpContext& c) { lowerReduce(c, Kind::ArgMax); }});
  r.add({"reduce_argmin", [](OpContext& c) { lowerReduce(c, Kind::ArgMin); }});
}

}  // namespace parlwise::coreml::ops
