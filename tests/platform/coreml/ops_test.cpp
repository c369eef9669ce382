// Each operation against numpy: tables of one- or two-operation programs over random inputs.
#include "OpCases.h"

namespace parlwise::coreml::test {
namespace {

// Default shape for the x input and for most y inputs: 24 elements. Many references rely on it,
// such as the {3, 1} and {4} y shapes that broadcast against its last two axes.
const mil::Shape kS = {2, 3, 4};
// Builds the random input named "x" of shape kS, drawn between lo and hi. The third field stays
// false, unlike the index inputs further down, which set it to true.
OpInput x(float lo = -2, float hi = 2) { return {"x", kS, false, lo, hi}; }
// Same as x() but for the second operand "y", whose shape each case picks so it broadcasts against
// kS.
OpInput y(mil::Shape s, float lo = -2, float hi = 2) { return {"y", std::move(s), false, lo, hi}; }

// Builds a one-operation case. The label is the op plus any extra attributes, so the three gelu
// cases and the two log cases keep distinct labels. extra is pasted inside the call after "x = x"
// and must therefore begin with ", ".
OpCase unary(const std::string& op, const std::string& numpy, float lo = -2, float hi = 2, const std::string& extra = "") {
  return {op + extra, {x(lo, hi)}, "{0} = " + op + "(x = x" + extra + ")", {numpy}};
}

// The lo/hi pairs keep each reference inside its domain and well conditioned. sqrt, log and rsqrt
// get 0.1..4, acos, asin and atanh get ±0.9, tan gets ±1, away from its poles. relu6 gets -8..8 so
// both clamps at 0 and 6 are reached, and ceil, floor and round get wider ranges so they cross
// several integers.
TEST(Ops, UnaryAndActivations) {
  runOpCases({
      unary("abs", "np.abs(x)"), unary("ceil", "np.ceil(x)", -5, 5), unary("floor", "np.floor(x)", -5, 5),
      unary("cos", "np.cos(x)"), unary("sin", "np.sin(x)"), unary("exp", "np.exp(x)"), unary("sqrt", "np.sqrt(x)", 0.1f, 4),
      unary("square", "x * x"), unary("tanh", "np.tanh(x)"), unary("relu", "np.maximum(x, 0)"),
      unary("sigmoid", "1 / (1 + np.exp(-x))"), unary("silu", "x / (1 + np.exp(-x))"), unary("relu6", "np.clip(x, 0, 6)", -8, 8),
      unary("erf", "erf(x)"), unary("sign", "np.sign(x)", -2, 2), unary("round", "np.round(x)", -6, 6),
      unary("tan", "np.tan(x)", -1, 1), unary("acos", "np.arccos(x)", -0.9f, 0.9f), unary("asin", "np.arcsin(x)", -0.9f, 0.9f),
      unary("atan", "np.arctan(x)"), unary("atanh", "np.arctanh(x)", -0.9f, 0.9f), unary("cosh", "np.cosh(x)"),
      unary("sinh", "np.sinh(x)"), unary("exp2", "np.exp2(x)"), unary("inverse", "1 / (x + 1e-4)", 0.5f, 2),
      unary("rsqrt", "1 / np.sqrt(x + 1e-12)", 0.1f, 4), unary("log", "np.log(x)", 0.1f, 4),
      unary("log", "np.log(x + 0.5)", 0.1f, 4, ", epsilon = fp32(0.5)"),
      unary("threshold", "np.maximum(x, 0.5)", -2, 2, ", alpha = fp32(0.5)"), unary("softsign", "x / (1 + np.abs(x))"),
      unary("softplus", "np.log1p(np.exp(x))"),
      unary("linear_activation", "2 * x + 1", -2, 2, ", alpha = fp32(2), beta = fp32(1)"),
      unary("scaled_tanh", "2 * np.tanh(0.5 * x)", -2, 2, ", alpha = fp32(2), beta = fp32(0.5)"),
      unary("sigmoid_hard", "np.clip(0.2 * x + 0.5, 0, 1)", -4, 4, ", alpha = fp32(0.2), beta = fp32(0.5)"),
      unary("clamped_relu", "np.minimum(np.where(x >= 0, x, 0.1 * x), 1.5)", -3, 3, ", alpha = fp32(0.1), beta = fp32(1.5)"),
      unary("elu", "np.where(x > 0, x, 0.7 * (np.exp(x) - 1))", -2, 2, ", alpha = fp32(0.7)"),
      unary("leaky_relu", "np.where(x >= 0, x, 0.2 * x)", -2, 2, ", alpha = fp32(0.2)"),
      unary("gelu", "gelu_exact(x)", -3, 3, ", mode = string(\"EXACT\")"),
      unary("gelu", "gelu_tanh(x)", -3, 3, ", mode = string(\"TANH_APPROXIMATION\")"),
      unary("gelu", "x / (1 + np.exp(-1.702 * x))", -3, 3, ", mode = string(\"SIGMOID_APPROXIMATION\")"),
      unary("clip", "np.clip(x, -0.5, 1)", -2, 2, ", alpha = fp32(-0.5), beta = fp32(1)"),
  });
}

// sin runs its own vector loop: every quadrant, a length that leaves a vector tail, and
// arguments past the range its reduction is exact in (those go to the C library).
TEST(Ops, SineOverWideRanges) {
  // 3 * 7 * 11 = 231 elements, an odd count, so a whole-vector loop always leaves a remainder.
  const mil::Shape s = {3, 7, 11};
  // The trailing 2e-6 is a tighter bound than the cases built without one. The four ranges run
  // from tiny arguments to ±3e5, where the result has to come from the C library path.
  const auto sine = [&](const std::string& label, float lo, float hi) {
    return OpCase{"sin " + label, {{"x", s, false, lo, hi}}, "{0} = sin(x = x)", {"np.sin(x)"}, 2e-6};
  };
  runOpCases({sine("near zero", -1e-3f, 1e-3f), sine("over many turns", -200, 200),
              sine("at the end of the exact reduction", 8000, 8400), sine("far out", -3e5f, 3e5f)});
}

// Like unary() but with a y of shape ys. The label appends shapeText(ys), so add with {3, 1}, {4}
// and {2, 1, 1} stay distinct. lo and hi apply to both inputs, which lets real_div, pow, floor_div
// and mod keep y away from zero.
OpCase binary(const std::string& op, const std::string& numpy, mil::Shape ys, float lo = -2, float hi = 2) {
  return {op + " " + mil::shapeText(ys), {x(lo, hi), y(ys, lo, hi)}, "{0} = " + op + "(x = x, y = y)", {numpy}};
}

// One value per row of x (per-channel scales and biases) runs whole rows, its rows shared
// among the threads: uneven shares and batches that repeat or vary the value.
TEST(Ops, BinaryWithOneValuePerRowOnSeveralThreads) {
  // Three threads are set so that the broadcast rows below have to be split across workers.
  ModelConfiguration threads;
  threads.threads = 3;
  // 2 * 5 = 10 rows of 33 elements. Ten rows do not divide evenly by 3 threads, and 33 is not a
  // multiple of a power-of-two vector width, so each row ends in a tail.
  const mil::Shape wide = {2, 5, 33};
  // y {5, 1} repeats the same five values for both batches, while y {2, 5, 1} gives each batch its
  // own. The mul case puts the small operand first as x. real_div draws y from 0.5..2 so the
  // reference never divides by values near zero.
  runOpCases({
      {"add", {{"x", wide}, y({5, 1})}, "{0} = add(x = x, y = y)", {"x + y"}},
      {"sub", {{"x", wide}, y({2, 5, 1})}, "{0} = sub(x = x, y = y)", {"x - y"}},
      {"mul, x broadcast", {{"x", {2, 1, 1}}, y(wide)}, "{0} = mul(x = x, y = y)", {"x * y"}},
      {"real_div", {{"x", wide}, y({2, 1, 1}, 0.5f, 2)}, "{0} = real_div(x = x, y = y)", {"x / y"}},
  }, threads);
}

// One value for all of x is applied in whole shares of x, uneven among the threads.
TEST(Ops, BinaryWithOneValueOnSeveralThreads) {
  // Both y shapes hold exactly one value. {1} has a lower rank than x, and {1, 1} matches the rank
  // of the {1, 7} x.
  ModelConfiguration threads;
  threads.threads = 3;
  // 2 * 5 * 33 = 330 elements for the first case and only 7 for the second, so the second gives
  // each of three threads very little work.
  runOpCases({
      {"mul", {{"x", {2, 5, 33}}, y({1})}, "{0} = mul(x = x, y = y)", {"x * y"}},
      {"sub", {{"x", {1, 7}}, y({1, 1})}, "{0} = sub(x = x, y = y)", {"x - y"}},
  }, threads);
}

// lstm against numpy on several threads: one step (its input projection a product with one
// vector), a batched sequence with every step's output, and a reverse one without bias whose
// hidden size fills no whole vector.
TEST(Ops, LstmSequences) {
  // The lstm cases use three threads like the elementwise ones above.
  ModelConfiguration threads;
  threads.threads = 3;
  // s, b, i and h are sequence length, batch, input size and hidden size. The weights stack four
  // gates, hence 4 * h rows: for h = 5 and i = 6, wi is [20, 6] and wh is [20, 5].
  auto lstm = [](const std::string& label, int64_t s, int64_t b, int64_t i, int64_t h, bool bias, const char* direction, bool sequence) {
    // Initial hidden and cell states are both [b, h]. The cell state is named k because "c" is not
    // used for it here.
    std::vector<OpInput> in = {{"x", {s, b, i}}, {"h", {b, h}}, {"k", {b, h}}, {"wi", {4 * h, i}}, {"wh", {4 * h, h}}};
    // Without bias, the program omits the bias argument entirely and the reference receives None.
    if (bias) in.push_back({"b", {4 * h}});
    // The same flag is spelled "true"/"false" in the program and "True"/"False" in the Python
    // reference below.
    const std::string flag = sequence ? "true" : "false";
    // The program binds three outputs, so the reference list holds one expression, the lstm
    // helper. Its positional arguments follow the program's: reverse direction becomes True, and
    // output_sequence becomes the last flag.
    return OpCase{label, in,
                  "{0}, {1}, {2} = lstm(x = x, initial_h = h, initial_c = k, weight_ih = wi, weight_hh = wh" +
                      std::string(bias ? ", bias = b" : "") + ", direction = string(\"" + direction + "\"), output_sequence = bool(" + flag +
                      "), recurrent_activation = string(\"sigmoid\"), cell_activation = string(\"tanh\"), activation = string(\"tanh\"))",
                  {"lstm(x, h, k, wi, wh, " + std::string(bias ? "b" : "None") + ", " + (std::string(direction) == "reverse" ? "True" : "False") +
                   ", " + (sequence ? "True" : "False") + ")"}};
  };
  // "reverse without bias" uses h = 9. Its gate rows (4 * 9 = 36) and its 9-wide hidden state do
  // not fill whole vectors.
  runOpCases({
      lstm("one step", 1, 1, 6, 5, true, "forward", false),
      lstm("batched sequence", 4, 2, 3, 4, true, "forward", true),
      lstm("reverse without bias", 3, 1, 5, 9, false, "reverse", false),
  }, threads);
}

// add(mul, mul) runs as one pass over broadcast operands; each step rounds to fp16 where the
// program declares fp16, so the result equals the separate operations bit for bit.
TEST(Ops, SumOfTwoProductsOnSeveralThreads) {
  // Three threads split the [1, 2, 6, 33] results.
  ModelConfiguration threads;
  threads.threads = 3;
  // Attribute text shared by every cast to fp16 that fp16() emits.
  const std::string half = "dtype = string(\"fp16\")";
  // Emits a cast of input name to an fp16 tensor called name + "h", for example xh. It ends with a
  // newline and the program's indentation so the next statement lines up.
  auto fp16 = [&](const std::string& name, const std::string& shape) {
    return "tensor<fp16, " + shape + "> " + name + "h = cast(x = " + name + ", " + half + ");\n        ";
  };
  // The Python name spliced into the fp16 reference below.
  const std::string h = "np.float16";
  // m is drawn from 0..1 with one value per row of the 6-row axis. keep = 1 - m broadcasts over
  // the batch of 2 and the 33 columns, and r supplies one row per batch that is shared by all 6
  // rows.
  OpCase cacheUpdate{"cache * (1 - m) + m * row", {{"x", {1, 2, 6, 33}}, {"m", {1, 1, 6, 1}, false, 0, 1}, {"r", {1, 2, 1, 33}}},
                     "tensor<fp32, [1, 1, 6, 1]> keep = sub(x = fp32(1), y = m);\n"
                     "        tensor<fp32, [1, 2, 6, 33]> a = mul(x = x, y = keep);\n"
                     "        tensor<fp32, [1, 2, 6, 33]> b = mul(x = m, y = r);\n"
                     "        {0} = add(x = a, y = b)",
                     {"x * (1 - m) + m * r"}, 1e-6};
  // Reuses cacheUpdate's inputs but casts all three to fp16, computes in fp16 and casts back. The
  // reference converts each input with astype(np.float16) so numpy rounds every step to fp16 as
  // well. The trailing 0 matches the bit-for-bit claim above.
  OpCase halfUpdate{"fp16 cache update", cacheUpdate.inputs,
                    fp16("x", "[1, 2, 6, 33]") + fp16("m", "[1, 1, 6, 1]") + fp16("r", "[1, 2, 1, 33]") +
                        "tensor<fp16, [1, 1, 6, 1]> keep = sub(x = fp16(1), y = mh);\n"
                        "        tensor<fp16, [1, 2, 6, 33]> a = mul(x = xh, y = keep);\n"
                        "        tensor<fp16, [1, 2, 6, 33]> b = mul(x = mh, y = rh);\n"
                        "        tensor<fp16, [1, 2, 6, 33]> s = add(x = a, y = b);\n"
                        "        {0} = cast(x = s, dtype = string(\"fp32\"))",
                    {"(x.astype(" + h + ") * (" + h + "(1) - m.astype(" + h + ")) + m.astype(" + h + ") * r.astype(" + h +
                     ")).astype(np.float32)"},
                    0};
  // a is [5, 7] (y broadcasts along the rows), and b is [3, 5, 7] (u is one value per row). The
  // add therefore broadcasts a of lower rank across b's leading axis of 3.
  OpCase lowRank{"products of lower rank", {{"x", {5, 7}}, {"y", {7}}, {"u", {5, 1}}, {"v", {3, 5, 7}}},
                 "tensor<fp32, [5, 7]> a = mul(x = x, y = y);\n"
                 "        tensor<fp32, [3, 5, 7]> b = mul(x = u, y = v);\n"
                 "        {0} = add(x = a, y = b)",
                 {"x * y + u * v"}, 1e-6};
  // The three cases share one thread setting.
  runOpCases({cacheUpdate, halfUpdate, lowRank}, threads);
}

// x + s * sin(a * x)^2 (Snake) runs as one pass with a and s per channel, its operands in
// either order; a per-element a, or a sine of another tensor, runs as separate operations.
TEST(Ops, SnakeOnSeveralThreads) {
  // Every snake case runs on three threads.
  ModelConfiguration threads;
  threads.threads = 3;
  // Cases are written as positional initialisers of Spec, in field order. Adding or reordering a
  // field changes what each initialiser below sets.
  struct Spec {
    std::string label;
    // xs is the shape of x and z, and as is the shape shared by a and s.
    mil::Shape xs, as;
    bool swapped = false;       // every operation's operands the other way round
    bool otherSine = false;     // the sine of z rather than of x
    float lo = -2, hi = 2;      // x's range
    // Passed through to OpInput's sixth field for a and s only.
    bool constants = false;     // a and s known at load
  };
  // Builds the five-statement chain ax = argument * a, sn = sin(ax), sq = sn * sn, ts = sq * s,
  // and finally x + ts. Every temporary is declared with x's shape.
  const auto snake = [](const Spec& p) {
    // Temporary type prefix, e.g. "tensor<fp32, [1, 3, 40]> " for the first case.
    const std::string t = "tensor<fp32, " + mil::shapeText(p.xs) + "> ";
    // With swapped set, every mul and the final add take their operands in reverse: mul(x = a, y =
    // x) instead of mul(x = x, y = a).
    const auto op = [&](const std::string& name, const std::string& l, const std::string& r) {
      return name + "(x = " + (p.swapped ? r : l) + ", y = " + (p.swapped ? l : r) + ")";
    };
    // When otherSine is set, the sine reads z while the outer add still uses x, so the chain no
    // longer has the x + s * sin(a * x)^2 form.
    const std::string argument = p.otherSine ? "z" : "x";
    // a is drawn from 0.5..3 and s from -1..1. Only the "constants" case sets the load-time flag
    // on them.
    std::vector<OpInput> in = {{"x", p.xs, false, p.lo, p.hi}, {"a", p.as, false, 0.5f, 3, p.constants}, {"s", p.as, false, -1, 1, p.constants}};
    // z is added only when it is needed, and it is drawn with the OpInput defaults.
    if (p.otherSine) in.push_back({"z", p.xs});
    return OpCase{"snake " + p.label, in,
                  t + "ax = " + op("mul", argument, "a") + ";\n        " + t + "sn = sin(x = ax);\n        " + t + "sq = mul(x = sn, y = sn);\n        " +
                      t + "ts = " + op("mul", "sq", "s") + ";\n        {0} = " + op("add", "x", "ts"),
                  {"x + s * np.sin(" + argument + " * a) ** 2"}};
  };
  // "constants, arguments past 8192": x in ±6000 times a up to 3 gives sine arguments near 18000.
  // The "a per element" case gives a the full [1, 2, 9] shape rather than one value per channel.
  runOpCases({
      snake({"per channel", {1, 3, 40}, {1, 3, 1}}),
      snake({"operands swapped, batch 2, rank 4", {2, 3, 4, 21}, {3, 1, 1}, true}),
      snake({"constants, arguments past 8192", {1, 2, 16}, {1, 2, 1}, false, false, -6000, 6000, true}),
      snake({"a per element", {1, 2, 9}, {1, 2, 9}}),
      snake({"sine of another tensor", {1, 2, 9}, {1, 2, 1}, false, true}),
  }, threads);
}

// fp16 constants an fp16 program reads as they lie: embedding rows (bad indices give zeros)
// and a product with a weight already laid out [N, K].
TEST(Ops, HalfConstantsReadInPlace) {
  // The fp16 constants are read on three threads.
  ModelConfiguration threads;
  threads.threads = 3;
  // Returns the same n values twice: as an fp16 MIL literal of the given shape, and as a flat
  // float32 numpy array for the reference. Each value is (k % 7 - 3) * 0.25, so k = 0 gives -0.75
  // and k = 3 gives 0. Every value is a quarter between -0.75 and 0.75, which fp16 holds exactly.
  auto literal = [](int64_t n, const std::string& shape) {
    std::string values, list;
    for (int64_t k = 0; k < n; ++k) {
      // std::to_string of a double prints six decimals, e.g. "-0.750000", which both MIL and numpy
      // parse.
      const std::string v = std::to_string(double(k % 7 - 3) * 0.25);
      values += (k ? ", " : "") + v;
    }
    return std::make_pair("tensor<fp16, " + shape + ">([" + values + "])", "np.array([" + values + "], dtype=np.float32)");
  };
  // 30 values for a [5, 2, 3] table, i.e. 5 rows of [2, 3].
  const auto [table, tableNp] = literal(30, "[5, 2, 3]");
  // 20 values for a [5, 4] weight already in [N, K] layout, hence transpose_y = true.
  const auto [weight, weightNp] = literal(20, "[5, 4]");
  // Every fp16 result is cast back to fp32 before comparison.
  const std::string toFloat = "dtype = string(\"fp32\")";
  // Gather indices come from -6..6, but only -5..4 are valid for 5 rows. The reference wraps
  // negatives (-2 becomes row 3), clips, and then zeros any index outside the range, so i = -6 or
  // 5 gives zeros. The matmul reference rounds x and the product to fp16, and 1e-3 allows for
  // different accumulation.
  runOpCases({
      {"gather fp16 table", {{"i", {2, 3}, true, -6, 6}},
       "tensor<fp16, [2, 3, 2, 3]> g = gather(x = " + table + ", indices = i, axis = int32(0));\n        {0} = cast(x = g, " + toFloat + ")",
       {"np.where(((i >= -5) & (i < 5))[..., None, None], " + tableNp + ".reshape(5, 2, 3)[np.clip(np.where(i < 0, i + 5, i), 0, 4)], 0)"},
       0},
      {"matmul fp16 weight given transposed", {x()},
       "tensor<fp16, [2, 3, 4]> xh = cast(x = x, dtype = string(\"fp16\"));\n"
       "        tensor<fp16, [2, 3, 5]> p = matmul(x = xh, y = " + weight + ", transpose_x = bool(false), transpose_y = bool(true));\n"
       "        {0} = cast(x = p, " + toFloat + ")",
       {"(x.astype(np.float16).astype(np.float32) @ " + weightNp + ".reshape(5, 4).T).astype(np.float16).astype(np.float32)"}, 1e-3},
  }, threads);
}

// Runs a comparison of x against a y of shape [3, 1] into a bool temporary and casts it to fp32,
// so 1 and 0 can be compared numerically. {s0} in the type is left for runOpCases to fill.
OpCase compare(const std::string& op, const std::string& numpy) {
  // The comparison is wrapped in parentheses before astype so the cast applies to the whole
  // comparison.
  return {op, {x(), y({3, 1})}, "tensor<bool, {s0}> c = " + op + "(x = x, y = y);\n        {0} = cast(x = c, dtype = string(\"fp32\"))",
          {"(" + numpy + ").astype(np.float32)"}};
}

// The first two explicit cases cover broadcasting the other way: x of shape [3, 1] against y [2,
// 3, 4]. The pow case uses a scalar fp32 literal as y. In "logical ops", Python binds & tighter
// than ^, so the reference computes not(((x > 0) & (x < y)) ^ ((x > 0) | (x < y))), the same as f.
TEST(Ops, BinaryWithBroadcasting) {
  runOpCases({
      binary("add", "x + y", {3, 1}), binary("add", "x + y", {4}), binary("add", "x + y", {2, 1, 1}),
      binary("sub", "x - y", {3, 4}), binary("mul", "x * y", {2, 3, 4}), binary("real_div", "x / y", {3, 1}, 0.5f, 2),
      binary("pow", "np.power(x, y)", {4}, 0.5f, 2), binary("floor_div", "np.floor_divide(x, y)", {3, 1}, 0.5f, 5),
      binary("mod", "np.mod(x, y)", {3, 1}, 0.5f, 5), binary("maximum", "np.maximum(x, y)", {4}),
      binary("minimum", "np.minimum(x, y)", {3, 1}),
      {"sub, x broadcast", {{"x", {3, 1}}, y({2, 3, 4})}, "{0} = sub(x = x, y = y)", {"x - y"}},
      {"pow by constant 2", {x()}, "{0} = pow(x = x, y = fp32(2))", {"x ** 2"}},
      compare("equal", "x == np.round(x)"), compare("not_equal", "x != y"), compare("greater", "x > y"),
      compare("greater_equal", "x >= y"), compare("less", "x < y"), compare("less_equal", "x <= y"),
      {"logical ops", {x(), y({3, 1})},
       "tensor<bool, {s0}> a = greater(x = x, y = fp32(0));\n        tensor<bool, {s0}> b = less(x = x, y = y);\n"
       "        tensor<bool, {s0}> n = logical_and(x = a, y = b);\n        tensor<bool, {s0}> o = logical_or(x = a, y = b);\n"
       "        tensor<bool, {s0}> e = logical_xor(x = n, y = o);\n        tensor<bool, {s0}> f = logical_not(x = e);\n"
       "        {0} = cast(x = f, dtype = string(\"fp32\"))",
       {"(~((x > 0) & (x < y) ^ ((x > 0) | (x < y)))).astype(np.float32)"}},
      {"select", {x(), y({3, 1})},
       "tensor<bool, {s0}> c = greater(x = x, y = y);\n        {0} = select(cond = c, a = x, b = y)", {"np.where(x > y, x, y)"}},
  });
}

// x is drawn from 0.1..2 so that reduce_log_sum, reduce_prod and the l2 norm stay positive and
// finite.
TEST(Ops, ReductionsAndNormalisation) {
  // The label is op plus attrs, so the two reduce_sum cases with different axes get distinct
  // labels.
  auto reduce = [](const std::string& op, const std::string& attrs, const std::string& numpy) {
    return OpCase{op + attrs, {x(0.1f, 2)}, "{0} = " + op + "(x = x" + attrs + ")", {numpy}};
  };
  // Reduces axis 1 and drops it: [2, 3, 4] becomes [2, 4].
  const std::string a1 = ", axes = tensor<int32, [1]>([1]), keep_dims = bool(false)";
  // Axes 0 and -1 (that is, 2) are reduced and kept, so [2, 3, 4] becomes [1, 3, 1].
  const std::string a02 = ", axes = tensor<int32, [2]>([0, -1]), keep_dims = bool(true)";
  // reduce_sum with no axes reduces every element to a scalar. reduce_argmin keeps its axis, so
  // the reference reinserts it with [:, None, :] to give [2, 1, 4]. batch_norm draws variance from
  // 0.5..2 to keep the square root away from zero. instance_norm normalises each (batch, channel)
  // row over axis 2.
  runOpCases({
      reduce("reduce_sum", a1, "x.sum(axis=1)"), reduce("reduce_sum", a02, "x.sum(axis=(0, 2), keepdims=True)"),
      reduce("reduce_sum", ", axes = tensor<int32, [1]>([-1]), keep_dims = bool(false)", "x.sum(axis=-1)"),
      reduce("reduce_sum", ", keep_dims = bool(false)", "x.sum()"),
      reduce("reduce_mean", a02, "x.mean(axis=(0, 2), keepdims=True)"),
      reduce("reduce_mean", ", axes = tensor<int32, [1]>([2]), keep_dims = bool(true)", "x.mean(axis=2, keepdims=True)"),
      reduce("reduce_max", a1, "x.max(axis=1)"), reduce("reduce_min", a02, "x.min(axis=(0, 2), keepdims=True)"),
      reduce("reduce_prod", a1, "x.prod(axis=1)"), reduce("reduce_l1_norm", a1, "np.abs(x).sum(axis=1)"),
      reduce("reduce_l2_norm", a02, "np.sqrt((x * x).sum(axis=(0, 2), keepdims=True))"),
      reduce("reduce_log_sum", a1, "np.log(x.sum(axis=1))"),
      reduce("reduce_log_sum_exp", a1, "np.log(np.exp(x).sum(axis=1))"),
      reduce("reduce_sum_square", a1, "(x * x).sum(axis=1)"),
      reduce("reduce_argmax", ", axis = int32(-1), keep_dims = bool(false)", "np.argmax(x, axis=-1).astype(np.int32)"),
      reduce("reduce_argmin", ", axis = int32(1), keep_dims = bool(true)", "np.argmin(x, axis=1)[:, None, :].astype(np.int32)"),
      {"softmax last", {x()}, "{0} = softmax(x = x, axis = int32(-1))", {"softmax(x, -1)"}},
      {"softmax middle", {x()}, "{0} = softmax(x = x, axis = int32(1))", {"softmax(x, 1)"}},
      {"layer_norm last", {x(), {"g", {4}}, {"b", {4}}},
       "{0} = layer_norm(x = x, axes = tensor<int32, [1]>([-1]), gamma = g, beta = b, epsilon = fp32(0.001))",
       {"layer_norm(x, (-1,), g, b, 1e-3)"}},
      {"layer_norm two axes", {x()}, "{0} = layer_norm(x = x, axes = tensor<int32, [2]>([1, 2]))", {"layer_norm(x, (1, 2))"}},
      {"batch_norm", {x(), {"m", {3}}, {"v", {3}, false, 0.5f, 2}, {"g", {3}}, {"b", {3}}},
       "{0} = batch_norm(x = x, mean = m, variance = v, gamma = g, beta = b, epsilon = fp32(0.01))",
       {"(x - channel(m, 3)) / np.sqrt(channel(v, 3) + 0.01) * channel(g, 3) + channel(b, 3)"}},
      {"instance_norm", {x(), {"g", {3}}, {"b", {3}}}, "{0} = instance_norm(x = x, gamma = g, beta = b, epsilon = fp32(0.001))",
       {"layer_norm(x, (2,), eps=1e-3) * channel(g, 3) + channel(b, 3)"}},
  });
}

// The "matmul vector" case multiplies x [4] by [2, 4, 5] to give [2, 5], and "matmul batch of y"
// broadcasts x [3, 4] across y's batch of 2. In the float-mask case, floor turns m from -2..2 into
// whole numbers, which fp16 holds exactly. With tiled heads, np.tile repeats the whole head axis,
// so q head h meets k and v head h % 2. band_part(-1, 0) keeps the lower triangle like np.tril,
// and >= 0.5 turns it into a bool mask. The constant y's 12 values fill a [4, 3] matrix row by
// row.
TEST(Ops, MatrixProductsAndAttention) {
  runOpCases({
      {"linear", {x(), {"w", {5, 4}}, {"b", {5}}}, "{0} = linear(x = x, weight = w, bias = b)", {"x @ w.T + b"}},
      {"matmul", {x(), {"y", {4, 5}}}, "{0} = matmul(x = x, y = y, transpose_x = bool(false), transpose_y = bool(false))", {"x @ y"}},
      {"matmul transposes", {{"x", {2, 4, 3}}, {"y", {2, 5, 4}}},
       "{0} = matmul(x = x, y = y, transpose_x = bool(true), transpose_y = bool(true))",
       {"np.swapaxes(x, -1, -2) @ np.swapaxes(y, -1, -2)"}},
      {"matmul batch of y", {{"x", {3, 4}}, {"y", {2, 4, 5}}}, "{0} = matmul(x = x, y = y)", {"x @ y"}},
      {"matmul vector", {{"x", {4}}, {"y", {2, 4, 5}}}, "{0} = matmul(x = x, y = y)", {"x @ y"}},
      {"einsum", {{"a", {2, 3, 4}}, {"b", {2, 4, 5}}}, "{0} = einsum(values = (a, b), equation = string(\"bij,bjk->bik\"))",
       {"np.einsum('bij,bjk->bik', a, b)"}},
      {"einsum reordering", {{"a", {2, 3, 4}}, {"b", {4, 3}}}, "{0} = einsum(values = (a, b), equation = string(\"nct,tc->nt\"))",
       {"np.einsum('nct,tc->nt', a, b)"}},
      {"attention", {{"q", {1, 2, 3, 4}}, {"k", {1, 2, 5, 4}}, {"v", {1, 2, 5, 6}}},
       "{0} = scaled_dot_product_attention(query = q, key = k, value = v)", {"sdpa(q, k, v)"}},
      {"attention with float mask", {{"q", {1, 2, 3, 4}}, {"k", {1, 2, 5, 4}}, {"v", {1, 2, 5, 6}}, {"m", {3, 5}}},
       // Masks are applied in fp16, exact for whole numbers and -inf.
       "tensor<fp32, [3, 5]> w = floor(x = m);\n        {0} = scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = w)",
       {"sdpa(q, k, v, np.floor(m))"}},
      // Keys and values tiled over the heads are read untiled, each serving every head it was copied to.
      {"attention over tiled heads", {{"q", {1, 6, 3, 4}}, {"k", {1, 2, 5, 4}}, {"v", {1, 2, 5, 6}}, {"m", {3, 5}}},
       "tensor<fp32, [1, 6, 5, 4]> kt = tile(x = k, reps = tensor<int32, [4]>([1, 3, 1, 1]));\n"
       "        tensor<fp32, [1, 6, 5, 6]> vt = tile(x = v, reps = tensor<int32, [4]>([1, 3, 1, 1]));\n"
       "        tensor<fp32, [3, 5]> w = floor(x = m);\n"
       "        {0} = scaled_dot_product_attention(query = q, key = kt, value = vt, attn_mask = w)",
       {"sdpa(q, np.tile(k, (1, 3, 1, 1)), np.tile(v, (1, 3, 1, 1)), np.floor(m))"}},
      {"attention over tiled heads, rank 3", {{"q", {4, 3, 4}}, {"k", {1, 5, 4}}, {"v", {1, 5, 6}}},
       "tensor<fp32, [4, 5, 4]> kt = tile(x = k, reps = tensor<int32, [3]>([4, 1, 1]));\n"
       "        tensor<fp32, [4, 5, 6]> vt = tile(x = v, reps = tensor<int32, [3]>([4, 1, 1]));\n"
       "        {0} = scaled_dot_product_attention(query = q, key = kt, value = vt)",
       {"sdpa(q, np.tile(k, (4, 1, 1)), np.tile(v, (4, 1, 1)))"}},
      {"attention with causal bool mask", {{"q", {2, 3, 4}}, {"k", {2, 3, 4}}, {"v", {2, 3, 6}}, {"m", {3, 3}, false, 0, 1}},
       "tensor<fp32, [3, 3]> t = band_part(x = m, lower = int32(-1), upper = int32(0));\n"
       "        tensor<bool, [3, 3]> c = greater_equal(x = t, y = fp32(0.5));\n"
       "        {0} = scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = c)",
       {"sdpa(q, k, v, np.tril(m) >= 0.5)"}},
      {"matmul batches of both", {{"x", {2, 3, 4}}, {"y", {2, 4, 5}}}, "{0} = matmul(x = x, y = y)", {"x @ y"}},
      {"matmul constant y", {x()},
       "{0} = matmul(x = x, y = tensor<fp32, [4, 3]>([1, -2, 3, 0.5, 4, -1, 2, 2, -3, 0.25, 1, 5]))",
       {"x @ np.array([1, -2, 3, 0.5, 4, -1, 2, 2, -3, 0.25, 1, 5], dtype=np.float32).reshape(4, 3)"}},
  });
}

// In reshape, [4, -1, 2] infers 24 / 8 = 3, and [0, -1] keeps dimension 0 (2) and infers 12. The
// masked slice gives axis 1 indices 2, 1, 0 and axis 2 indices 3, 1, and drops axis 0.
// slice_by_size's -1 runs to the end. The exclusive reverse cumsum of [1, 2, 3] is [6, 5, 3] - x =
// [5, 3, 0]. argsort's reference negates x with a stable sort, so ties keep lower indices first.
TEST(Ops, ShapesAndLayout) {
  // Indices from -3..2 for an axis of size 3. The gather reference adds 3 to negatives, so -1
  // selects index 2.
  const OpInput ints{"i", {2}, true, -3, 2};
  runOpCases({
      {"reshape", {x()}, "{0} = reshape(x = x, shape = tensor<int32, [3]>([4, -1, 2]))", {"x.reshape(4, -1, 2)"}},
      {"reshape keeps 0", {x()}, "{0} = reshape(x = x, shape = tensor<int32, [2]>([0, -1]))", {"x.reshape(2, -1)"}},
      {"transpose", {x()}, "{0} = transpose(x = x, perm = tensor<int32, [3]>([2, 0, 1]))", {"x.transpose(2, 0, 1)"}},
      {"expand_dims", {x()}, "{0} = expand_dims(x = x, axes = tensor<int32, [2]>([0, -1]))", {"x[None, :, :, :, None]"}},
      {"squeeze", {{"x", {1, 3, 1, 4}}}, "{0} = squeeze(x = x, axes = tensor<int32, [1]>([2]))", {"x.squeeze(2)"}},
      {"squeeze all", {{"x", {1, 3, 1, 4}}}, "{0} = squeeze(x = x)", {"x.squeeze()"}},
      {"concat", {x(), {"y", {2, 2, 4}}}, "{0} = concat(values = (x, y), axis = int32(1), interleave = bool(false))",
       {"np.concatenate([x, y], axis=1)"}},
      {"split even", {x()}, "{0}, {1} = split(x = x, num_splits = int32(2), axis = int32(-1))", {"np.split(x, 2, axis=-1)[0]", "np.split(x, 2, axis=-1)[1]"}},
      {"split sizes", {x()}, "{0}, {1} = split(x = x, split_sizes = tensor<int32, [2]>([1, 2]), axis = int32(1))",
       {"x[:, :1]", "x[:, 1:]"}},
      {"stack", {x(), {"y", kS}}, "{0} = stack(values = (x, y), axis = int32(1))", {"np.stack([x, y], axis=1)"}},
      {"tile", {x()}, "{0} = tile(x = x, reps = tensor<int32, [3]>([1, 2, 3]))", {"np.tile(x, (1, 2, 3))"}},
      {"tile rank 4", {{"x", {1, 2, 3, 2}}}, "{0} = tile(x = x, reps = tensor<int32, [4]>([2, 1, 2, 3]))",
       {"np.tile(x, (2, 1, 2, 3))"}},
      {"tile rank 5", {{"x", {1, 2, 3, 1, 2}}}, "{0} = tile(x = x, reps = tensor<int32, [5]>([1, 2, 1, 3, 1]))",
       {"np.tile(x, (1, 2, 1, 3, 1))"}},
      {"reverse", {x()}, "{0} = reverse(x = x, axes = tensor<int32, [2]>([0, 2]))", {"x[::-1, :, ::-1]"}},
      {"slice_by_index", {x()},
       "{0} = slice_by_index(x = x, begin = tensor<int32, [3]>([0, 1, 0]), end = tensor<int32, [3]>([2, 3, 4]), "
       "stride = tensor<int32, [3]>([1, 1, 2]), begin_mask = tensor<bool, [3]>([false, false, false]), "
       "end_mask = tensor<bool, [3]>([false, false, true]))",
       {"x[0:2, 1:3, 0::2]"}},
      {"slice_by_index masks and squeeze", {x()},
       "{0} = slice_by_index(x = x, begin = tensor<int32, [3]>([1, -1, 3]), end = tensor<int32, [3]>([0, 0, 0]), "
       "stride = tensor<int32, [3]>([1, -1, -2]), begin_mask = tensor<bool, [3]>([false, false, false]), "
       "end_mask = tensor<bool, [3]>([false, true, true]), squeeze_mask = tensor<bool, [3]>([true, false, false]))",
       {"x[1, ::-1, 3::-2]"}},
      {"slice_by_size", {x()}, "{0} = slice_by_size(x = x, begin = tensor<int32, [3]>([1, 0, 1]), size = tensor<int32, [3]>([1, -1, 2]))",
       {"x[1:2, :, 1:3]"}},
      {"slice_update", {x(), {"u", {2, 1, 4}}},
       "{0} = slice_update(x = x, update = u, begin = tensor<int32, [3]>([0, 1, 0]), end = tensor<int32, [3]>([2, 2, 4]))",
       {"np.concatenate([x[:, :1], u, x[:, 2:]], axis=1)"}},
      {"band_part", {x()}, "{0} = band_part(x = x, lower = int32(1), upper = int32(0))", {"band_part(x, 1, 0)"}},
      {"cumsum", {x()}, "{0} = cumsum(x = x, axis = int32(1))", {"np.cumsum(x, axis=1)"}},
      {"cumsum exclusive reverse", {x()}, "{0} = cumsum(x = x, axis = int32(-1), exclusive = bool(true), reverse = bool(true))",
       {"np.flip(np.cumsum(np.flip(x, -1), axis=-1), -1) - x"}},
      {"gather", {x(), ints}, "{0} = gather(x = x, indices = i, axis = int32(1))", {"np.take(x, np.where(i < 0, i + 3, i), axis=1)"}},
      {"gather constant rows", {{"x", {5, 3}}}, "{0} = gather(x = x, indices = tensor<int32, [2, 2]>([[4, 0], [-1, 2]]), axis = int32(0))",
       {"x[np.array([[4, 0], [-1, 2]])]"}},
      {"gather_along_axis", {x(), {"i", kS, true, 0, 3}}, "{0} = gather_along_axis(x = x, indices = i, axis = int32(2))",
       {"np.take_along_axis(x, i, axis=2)"}},
      {"gather_nd", {x(), {"i", {3, 2}, true, 0, 1}}, "{0} = gather_nd(x = x, indices = i)", {"x[i[:, 0], i[:, 1]]"}},
      {"scatter_along_axis", {x(), {"i", {2, 1, 4}, true, 0, 2}, {"u", {2, 1, 4}}},
       "{0} = scatter_along_axis(data = x, indices = i, updates = u, axis = int32(1), mode = string(\"update\"))",
       {"(lambda d: (np.put_along_axis(d, i, u, axis=1), d)[1])(x.copy())"}},
      {"topk", {x()}, "{0}, {1} = topk(x = x, k = int32(2), axis = int32(-1))", {"topk(x, 2, -1)"}},
      {"topk ascending", {x()}, "{0}, {1} = topk(x = x, k = int32(3), axis = int32(1), ascending = bool(true))", {"topk(x, 3, 1, True)"}},
      {"argsort", {x()}, "{0} = argsort(x = x, axis = int32(0))", {"np.argsort(-x, axis=0, kind='stable').astype(np.int32)"}},
      {"shape and fill", {x()},
       "tensor<int32, [3]> s = shape(x = x);\n        {0} = fill(shape = s, value = fp32(1.5))", {"np.full(x.shape, 1.5, dtype=np.float32)"}},
      {"range_1d", {{"x", {2, 3}}}, "tensor<fp32, [3]> r = range_1d(start = fp32(1), end = fp32(7), step = fp32(2));\n        {0} = add(x = x, y = r)",
       {"x + np.arange(1, 7, 2)"}},
      {"cast to int32", {x(-5, 5)}, "{0} = cast(x = x, dtype = string(\"int32\"))", {"x.astype(np.int32)"}},
  });
}

}  // namespace
}  // namespace parlwise::coreml::test

namespace parlwise::coreml::test {
namespace {

// pad's [2, 1, 0, 3] gives before/after pairs for the last two axes only: axis 1 gets (2, 1) and
// axis 2 gets (0, 3). A [2, 3, 4] input therefore becomes [2, 6, 7], matching numpy's ((0, 0), (2,
// 1), (0, 3)).
TEST(Ops, PaddingModes) {
  // numpyMode maps each MIL mode to its numpy name (replicate becomes 'edge'), and kw carries
  // numpy's spelling of constant_val.
  auto pad = [](const std::string& mode, const std::string& numpyMode, const std::string& extra = "", const std::string& kw = "") {
    return OpCase{"pad " + mode + extra, {{"x", {2, 3, 4}}},
                  "{0} = pad(x = x, pad = tensor<int32, [4]>([2, 1, 0, 3]), mode = string(\"" + mode + "\")" + extra + ")",
                  {"np.pad(x, ((0, 0), (2, 1), (0, 3)), mode='" + numpyMode + "'" + kw + ")"}};
  };
  // The plain "constant" case passes no value, so the reference pads with numpy's default of zero.
  runOpCases({
      pad("constant", "constant"), pad("constant", "constant", ", constant_val = fp32(1.5)", ", constant_values=1.5"),
      pad("reflect", "reflect"), pad("replicate", "edge"), pad("symmetric", "symmetric"),
  });
}

}  // namespace
}  // namespace parlwise::coreml::test

namespace parlwise::coreml::test {
namespace {

// numpy's correlation of one padded row, summed per output channel and group.
constexpr const char* kConvReference =
    "(lambda xp, w, g, s, d: np.stack([np.stack([np.stack([sum((xp[b, (o // (w.shape[0] // g)) * w.shape[1] + i, "
    "t * s: t * s + d * (w.shape[2] - 1) + 1: d] * w[o, i]).sum() for i in range(w.shape[1])) "
    "for t in range((xp.shape[2] - d * (w.shape[2] - 1) - 1) // s + 1)]) for o in range(w.shape[0])]) for b in range(xp.shape[0])]))";

// The reference pads x the way pad_type implies, then calls kConvReference with groups, stride and
// dilation. For output channel o, the reference reads input channels starting at (o // (out /
// groups)) * w.shape[1]. For the grouped {6, 2, 3} weight with groups = 2, channel o = 4 belongs
// to group 1 and reads channels 2 and 3. The output length is (padded - d * (k - 1) - 1) // s + 1.
OpCase conv(const std::string& label, mil::Shape ws, int groups, int stride, int dilation, const std::string& padType,
            const std::string& numpyPad, const std::string& extra = "", mil::Shape xs = {2, 4, 9}) {
  // One-dimensional conv: strides and dilations each hold one value, and extra adds custom pad
  // values after pad_type.
  return {label, {{"x", std::move(xs)}, {"w", std::move(ws)}},
          "{0} = conv(x = x, weight = w, strides = tensor<int32, [1]>([" + std::to_string(stride) + "]), dilations = tensor<int32, [1]>([" +
              std::to_string(dilation) + "]), groups = int32(" + std::to_string(groups) + "), pad_type = string(\"" + padType + "\")" + extra + ")",
          {std::string(kConvReference) + "(np.pad(x, ((0, 0), (0, 0), " + numpyPad + ")), w, " + std::to_string(groups) + ", " +
           std::to_string(stride) + ", " + std::to_string(dilation) + ")"}};
}

// The numpy pads are the totals each case needs. "valid" on 9 samples with kernel 3 yields 7
// outputs. "strided dilated" yields (9 - 4 - 1) // 2 + 1 = 3. "same" with kernel 4 splits a pad of
// 3 as (1, 2). "dilated wide" spans 1 + 3 * 2 = 7 taps and needs 6, split (3, 3). "depthwise
// strided" maps 9 inputs to 5 outputs, needing a pad of 2, split (1, 1).
TEST(Ops, Convolutions) {
  runOpCases({
      conv("valid", {3, 4, 3}, 1, 1, 1, "valid", "(0, 0)"),
      conv("strided dilated", {3, 4, 3}, 1, 2, 2, "valid", "(0, 0)"),
      conv("same", {3, 4, 4}, 1, 1, 1, "same", "(1, 2)"),
      conv("custom pad", {5, 4, 3}, 1, 1, 1, "custom", "(2, 1)", ", pad = tensor<int32, [2]>([2, 1])"),
      conv("dilated", {3, 4, 3}, 1, 1, 3, "valid", "(0, 0)"),
      // Rows of whole vector registers (the fast product) and outputs that fill no last residue.
      conv("dilated wide", {8, 16, 3}, 1, 1, 3, "same", "(3, 3)", "", {2, 16, 20}),
      conv("strided wide", {8, 16, 4}, 1, 2, 1, "valid", "(0, 0)", "", {1, 16, 21}),
      conv("one tap", {8, 16, 1}, 1, 1, 1, "valid", "(0, 0)", "", {1, 16, 5}),
      conv("grouped", {6, 2, 3}, 2, 1, 1, "valid", "(0, 0)"),
      conv("depthwise strided", {4, 1, 3}, 4, 2, 1, "same", "(1, 1)"),
  });
}

// A weight known at load is laid out for the product once; on several threads, with row
// counts that fill no whole tile of the product and batches whose blocks share its rows.
// A handful of output positions reads the weight rows directly: one position, rows ending
// in a partial vector, a batch.
TEST(Ops, ConvolutionsWithConstantWeights) {
  // "dilated, long" spans 1 + 9 * 6 = 55 samples, so a left pad of 54 keeps all 70 positions. "few
  // positions, strided" yields (9 - 2 - 1) // 2 + 1 = 4 outputs. "one position" has a kernel of 4
  // over 4 samples and yields a single output.
  runOpCasesWithConstantWeights({
      conv("dilated wide", {8, 16, 3}, 1, 1, 3, "same", "(3, 3)", "", {2, 16, 20}),
      conv("dilated, long", {4, 32, 7}, 1, 1, 9, "custom", "(54, 0)", ", pad = tensor<int32, [2]>([54, 0])", {1, 32, 70}),
      conv("strided wide", {8, 16, 4}, 1, 2, 1, "valid", "(0, 0)", "", {2, 16, 21}),
      conv("narrow", {3, 4, 3}, 1, 1, 1, "same", "(1, 1)"),
      conv("few positions, strided", {8, 16, 3}, 1, 2, 1, "valid", "(0, 0)", "", {1, 16, 9}),
      conv("few positions, batch 2", {5, 7, 3}, 1, 1, 1, "same", "(1, 1)", "", {2, 7, 5}),
      conv("one position", {9, 12, 4}, 1, 1, 1, "valid", "(0, 0)", "", {1, 12, 4}),
  });
}

}  // namespace
}  // namespace parlwise::coreml::test

namespace parlwise::coreml::test {
namespace {

// Builds a scatter-family case over data x, indices i and updates u. The label joins op, mode and
// attrs so each op/mode pair is distinct. The caller supplies the matching inputs and reference.
OpCase scatterCase(const std::string& op, const std::string& mode, std::vector<OpInput> in, const std::string& attrs, const std::string& numpy) {
  return {op + " " + mode + attrs, std::move(in),
          "{0} = " + op + "(data = x, indices = i, updates = u" + attrs + ", mode = string(\"" + mode + "\"))", {numpy}};
}

// In the fixed cases, -3 on an axis of size 3 wraps to 0, which is why the reference lists [2, 0].
// In the scatter_nd update case, index [0, -1] names element [0, 2]. "full depth" indices name
// single elements, so u holds one value per index row. Index 3 on an axis of size 3 leaves x
// unchanged.
TEST(Ops, ScatterModes) {
  // data is drawn from 0.5..2 and so are all updates, so div and mul stay away from zero. ids come
  // from -3..2 for axis 1 of size 3, and three of them can repeat.
  const OpInput data = x(0.5f, 2), ids{"i", {3}, true, -3, 2};
  // nd indices 0..1 address the first two axes, so each picks a [4] row. along indices match the
  // updates' [2, 2, 4] shape and may be negative.
  const OpInput nd{"i", {3, 2}, true, 0, 1}, along{"i", {2, 2, 4}, true, -3, 2};
  // Axis attribute shared by the scatter and scatter_along_axis cases.
  const std::string axis1 = ", axis = int32(1)";
  // Each MIL reduction mode is paired with the numpy ufunc that scatter_at applies on repeated
  // indices.
  const std::pair<std::string, std::string> ufuncs[] = {{"add", "np.add"}, {"sub", "np.subtract"}, {"mul", "np.multiply"},
                                                       {"div", "np.divide"}, {"max", "np.maximum"}, {"min", "np.minimum"}};
  // These four fixed cases come before the generated ones.
  std::vector<OpCase> cases = {
      // Distinct indices, so the order of assignment cannot matter.
      {"scatter update", {data, {"u", {2, 2, 4}, false, 0.5f, 2}},
       "{0} = scatter(data = x, indices = tensor<int32, [2]>([2, -3]), updates = u, axis = int32(1), mode = string(\"update\"))",
       {"scatter_at(x, (slice(None), np.array([2, 0])), u)"}},
      {"scatter_nd update", {data, {"u", {2, 4}, false, 0.5f, 2}},
       "{0} = scatter_nd(data = x, indices = tensor<int32, [2, 2]>([[1, 2], [0, -1]]), updates = u, mode = string(\"update\"))",
       {"scatter_at(x, (np.array([1, 0]), np.array([2, 2])), u)"}},
      {"scatter_nd full depth", {data, {"u", {3}, false, 0.5f, 2}, {"i", {3, 3}, true, 0, 1}},
       "{0} = scatter_nd(data = x, indices = i, updates = u, mode = string(\"add\"))", {"scatter_at(x, tuple(i.T), u, np.add)"}},
      {"scatter index past the end is skipped", {data, {"u", {2, 1, 4}, false, 0.5f, 2}},
       "{0} = scatter(data = x, indices = tensor<int32, [1]>([3]), updates = u, axis = int32(1), mode = string(\"update\"))", {"x"}},
  };
  // Each of the 6 modes adds 3 cases, giving 18 alongside the 4 fixed ones.
  for (const auto& [mode, ufunc] : ufuncs) {
    // Repeated indices: each update combines in.
    cases.push_back(scatterCase("scatter", mode, {data, ids, {"u", {2, 3, 4}, false, 0.5f, 2}}, axis1,
                                "scatter_at(x, (slice(None), i), u, " + ufunc + ")"));
    // Rows named by both index columns. Three rows over a 2 * 3 grid of 0..1 values can repeat.
    cases.push_back(scatterCase("scatter_nd", mode, {data, nd, {"u", {3, 4}, false, 0.5f, 2}}, "",
                                "scatter_at(x, (i[:, 0], i[:, 1]), u, " + ufunc + ")"));
    // The reference wraps negative indices itself (i + 3) before along() builds the index tuple
    // for axis 1.
    cases.push_back(scatterCase("scatter_along_axis", mode, {data, along, {"u", {2, 2, 4}, false, 0.5f, 2}}, axis1,
                                "scatter_at(x, along(np.where(i < 0, i + 3, i), 1), u, " + ufunc + ")"));
  }
  // All 22 cases run with the default configuration.
  runOpCases(cases);
}

// With batch_dims 1 and axis 1, each batch b gathers rows i[b] from its own [3, 4] slice. Numpy
// accepts negatives there directly. batch_dims 2 picks one element per (b, c), with negatives
// wrapped by + 4.
TEST(Ops, GatherBatchDimsOneHotAndNonZero) {
  // one_hot draws indices from -1..4 for a size of 4; the reference compares against arange(4),
  // which gives an all-zero row for any index outside 0..3. The constant given to non_zero has
  // nonzeros at (0, 1), (1, 0) and (1, 2), so n is [3, 2] and is added to the random i.
  runOpCases({
      {"gather batch_dims 1 axis 1", {x(), {"i", {2, 2}, true, -3, 2}}, "{0} = gather(x = x, indices = i, axis = int32(1), batch_dims = int32(1))",
       {"np.stack([x[b][i[b]] for b in range(2)])"}},
      {"gather batch_dims 1 axis 2", {x(), {"i", {2, 3}, true, 0, 3}}, "{0} = gather(x = x, indices = i, axis = int32(2), batch_dims = int32(1))",
       {"np.stack([x[b][:, i[b]] for b in range(2)])"}},
      {"gather batch_dims 2", {x(), {"i", {2, 3}, true, -4, 3}}, "{0} = gather(x = x, indices = i, axis = int32(2), batch_dims = int32(2))",
       {"np.take_along_axis(x, np.where(i < 0, i + 4, i)[..., None], 2)[..., 0]"}},
      {"one_hot last axis", {{"i", {2, 3}, true, -1, 4}}, "{0} = one_hot(indices = i, one_hot_vector_size = int32(4))",
       {"(i[..., None] == np.arange(4)).astype(np.float32)"}},
      {"one_hot first axis, values", {{"i", {2, 3}, true, 0, 3}},
       "{0} = one_hot(indices = i, one_hot_vector_size = int32(3), axis = int32(0), on_value = fp32(2.5), off_value = fp32(-1))",
       {"np.where(np.arange(3)[:, None, None] == i[None], 2.5, -1.0).astype(np.float32)"}},
      {"one_hot integers", {{"i", {3}, true, 0, 2}},
       "{0} = one_hot(indices = i, one_hot_vector_size = int32(3), axis = int32(1), on_value = int32(7), off_value = int32(0))",
       {"(7 * (i[:, None] == np.arange(3))).astype(np.int32)"}},
      {"non_zero of a constant", {{"i", {3, 2}, true, 0, 5}},
       "tensor<int32, [3, 2]> n = non_zero(x = tensor<fp32, [2, 3]>([[0, 1.5, 0], [-2, 0, 3]]));\n        {0} = add(x = n, y = i)",
       {"np.argwhere(np.array([[0, 1.5, 0], [-2, 0, 3]])).astype(np.int32) + i"}},
  });
}

}  // namespace
}  // namespace parlwise::coreml::test
