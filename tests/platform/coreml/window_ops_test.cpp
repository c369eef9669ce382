// Convolutions, transposed convolutions, pooling and resampling against numpy.
#include "OpCases.h"

namespace parlwise::coreml::test {
namespace {

// Renders a MIL int32 tensor literal. For example, {2, 3} becomes "tensor<int32, [2]>([2, 3])".
std::string ints(const std::vector<int>& v) {
  std::string s;
  for (int e : v) s += (s.empty() ? "" : ", ") + std::to_string(e);
  return "tensor<int32, [" + std::to_string(v.size()) + "]>([" + s + "])";
}

// Renders a Python list for the numpy expression. For example, {2, 3} becomes "[2, 3]".
std::string list(const std::vector<int>& v) {
  std::string s;
  for (int e : v) s += (s.empty() ? "" : ", ") + std::to_string(e);
  return "[" + s + "]";
}

// numpy pads as [(before, after)] per axis from a flat [b0, a0, b1, a1, ...].
std::string pairs(const std::vector<int>& p) {
  std::string s;
  // Reads p two at a time. For example, {1, 2, 0, 1} becomes "[(1, 2), (0, 1)]".
  for (size_t i = 0; i < p.size(); i += 2) s += (s.empty() ? "" : ", ") + ("(" + std::to_string(p[i]) + ", " + std::to_string(p[i + 1]) + ")");
  return "[" + s + "]";
}

// Describes one convolution case; the tests fill it by aggregate initialisation, in field order.
struct ConvSpec {
  std::string label;
  // xs is [batch, channels, spatial axes...]. ws is [output channels, input channels / groups,
  // kernel sizes...]. For example, the grouped case has 4 input channels, groups 2, so ws[1] = 2.
  mil::Shape xs, ws;
  std::vector<int> strides, dilations;
  int groups = 1;
  std::string padType;
  std::vector<int> pads;  // the padding numpy applies (what the pad type works out to)
  // With bias set, a per-output-channel input b of length ws[0] is added.
  bool bias = false;
};

// The MIL body receives pads only for the custom pad type; otherwise the op must work the padding
// out itself. numpy always receives the pads as given, so a valid, same or same_lower case checks
// that the op reaches the same numbers.
OpCase conv(const ConvSpec& s) {
  std::vector<OpInput> in = {{"x", s.xs}, {"w", s.ws}};
  if (s.bias) in.push_back({"b", {s.ws[0]}});
  std::string body = "{0} = conv(x = x, weight = w, strides = " + ints(s.strides) + ", dilations = " + ints(s.dilations) +
                     ", groups = int32(" + std::to_string(s.groups) + "), pad_type = string(\"" + s.padType + "\")";
  if (s.padType == "custom") body += ", pad = " + ints(s.pads);
  if (s.bias) body += ", bias = b";
  return {"conv " + s.label, in, body + ")",
          {"conv_nd(x, w, " + list(s.strides) + ", " + list(s.dilations) + ", " + pairs(s.pads) + ", " + std::to_string(s.groups) +
           (s.bias ? ", b" : "") + ")"}};
}

TEST(WindowOps, ConvolutionsOverTwoAndThreeAxes) {
  // Worked pads. For "same, even kernel", height 5 with kernel 4 needs 3 in total, split 1 before
  // and 2 after; width 6 with kernel 2 needs 1, split 0 and 1. For same_lower at stride 2, height
  // gives ceil(5 / 2) = 3 outputs, so (3 - 1) * 2 + 4 - 5 = 3 of padding, split 2 before and 1
  // after. The 3-D pads are flat before/after pairs, one pair per spatial axis.
  runOpCases({
      conv({"2-D valid", {2, 3, 6, 7}, {4, 3, 3, 2}, {1, 1}, {1, 1}, 1, "valid", {0, 0, 0, 0}, true}),
      conv({"2-D strided dilated", {1, 3, 9, 8}, {2, 3, 3, 3}, {2, 3}, {2, 1}, 1, "valid", {0, 0, 0, 0}}),
      conv({"2-D same, even kernel", {1, 2, 5, 6}, {3, 2, 4, 2}, {1, 1}, {1, 1}, 1, "same", {1, 2, 0, 1}}),
      conv({"2-D same_lower strided", {1, 2, 5, 6}, {3, 2, 4, 2}, {2, 2}, {1, 1}, 1, "same_lower", {2, 1, 0, 0}}),
      conv({"2-D custom pad", {2, 2, 4, 5}, {3, 2, 3, 3}, {1, 2}, {1, 1}, 1, "custom", {2, 0, 1, 3}, true}),
      conv({"2-D grouped", {1, 4, 5, 5}, {6, 2, 3, 3}, {1, 1}, {1, 1}, 2, "valid", {0, 0, 0, 0}, true}),
      conv({"2-D depthwise same", {2, 3, 6, 6}, {3, 1, 3, 3}, {2, 2}, {1, 1}, 3, "same", {0, 1, 0, 1}}),
      conv({"3-D (ranks above 4 hold at most four axes above 1)", {1, 1, 4, 4, 5}, {2, 1, 2, 3, 2}, {1, 1, 2}, {1, 1, 1}, 1, "custom", {1, 0, 0, 1, 1, 1}, true}),
      conv({"1-D with bias", {2, 4, 9}, {3, 4, 3}, {2}, {1}, 1, "valid", {0, 0}, true}),
  });
}

// Constant weights are padded to whole vector registers once; the rows of the inputs are
// shared among the threads by output row.
TEST(WindowOps, ConvolutionsWithConstantWeights) {
  // Worked pads. For "same strided, batch 2", height 9 at stride 2 gives 5 outputs, needing (5 -
  // 1) * 2 + 3 - 9 = 2, split 1 and 1. For "few positions", height 4 gives 2 outputs, needing 1,
  // placed after.
  runOpCasesWithConstantWeights({
      conv({"2-D same strided, batch 2", {2, 2, 9, 7}, {4, 2, 3, 3}, {2, 2}, {1, 1}, 1, "same", {1, 1, 1, 1}, true}),
      conv({"2-D custom pad dilated", {1, 3, 8, 9}, {2, 3, 3, 2}, {1, 2}, {2, 1}, 1, "custom", {2, 1, 0, 3}}),
      conv({"1-D strided dilated", {2, 4, 17}, {3, 4, 3}, {2}, {2}, 1, "valid", {0, 0}, true}),
      conv({"2-D few positions, strided, batch 2", {2, 3, 4, 5}, {5, 3, 3, 3}, {2, 2}, {1, 1}, 1, "same", {0, 1, 1, 1}, true}),
  });
}

// A convolution of a zero padding of x's time axis (or, given `padding`, of another pad).
OpCase paddedConv(const std::string& label, mil::Shape xs, mil::Shape ws, int before, int after, int stride, int dilation,
                  const std::string& padding = "") {
  // The padded time length. For example, "causal k7" gives 40 + 6 + 0 = 46.
  const int64_t length = xs[2] + before + after;
  // The default pads only the last axis with zeros; the batch and channel pairs are 0, 0.
  const std::string pad = padding.empty() ? "pad = " + ints({0, 0, 0, 0, before, after}) + ", mode = string(\"constant\")" : padding;
  // A given padding is taken to add one channel on each side, as the numpy text below hard-codes
  // (1, 1) and 0.5. That is why w's input channels follow ps[1] rather than xs[1].
  const mil::Shape ps = {xs[0], xs[1] + (padding.empty() ? 0 : 2), length};
  // numpy pads first and then runs a convolution with no padding of its own. The expected result
  // is therefore the same whether or not the padding is folded into the convolution.
  return withConstantWeight(OpCase{
      "conv after pad " + label,
      {{"x", xs}, {"w", {ws[0], ps[1], ws[2]}}},
      "tensor<fp32, [" + std::to_string(ps[0]) + ", " + std::to_string(ps[1]) + ", " + std::to_string(ps[2]) + "]> p = pad(x = x, " + pad +
          ");\n        {0} = conv(x = p, weight = w, strides = " + ints({stride}) + ", dilations = " + ints({dilation}) +
          ", groups = int32(1), pad_type = string(\"valid\"))",
      {(padding.empty() ? "conv_nd(np.pad(x, [(0, 0), (0, 0), (" + std::to_string(before) + ", " + std::to_string(after) + ")])"
                        : "conv_nd(np.pad(x, [(0, 0), (1, 1), (" + std::to_string(before) + ", " + std::to_string(after) + ")], constant_values=0.5)") +
       ", w, [" + std::to_string(stride) + "], [" + std::to_string(dilation) + "], [(0, 0)])"}});
}

// A zero padding of the time axis just before a convolution is read as the convolution's own
// padding (no padded copy): causal, both sides, dilated and strided; a padding of the channel
// axis or with another value keeps its copy.
TEST(WindowOps, ConvolutionsAfterAPadding) {
  // Worked lengths. Causal k7 gives 46 - 7 + 1 = 40 outputs. The dilated case pads 33 to 51, and
  // kernel 7 at dilation 3 spans 19, so 33 outputs remain.
  runOpCasesWithConstantWeights({
      paddedConv("causal k7", {1, 8, 40}, {6, 8, 7}, 6, 0, 1, 1),
      paddedConv("causal dilated, batch 2", {2, 5, 33}, {4, 5, 7}, 18, 0, 1, 3),
      paddedConv("both sides strided", {1, 4, 29}, {3, 4, 4}, 2, 3, 2, 1),
      paddedConv("channels and time, another value", {1, 3, 20}, {2, 3, 3}, 2, 0, 1, 1,
                 "pad = " + ints({0, 0, 1, 1, 2, 0}) + ", mode = string(\"constant\"), constant_val = fp32(0.5)"),
  });
}

// From 64 output positions a one-axis convolution with stride 1 and constant weights runs a
// packed product: tiles of 6 channels by 16 positions (12 by 32 with AVX-512) in blocks of 96
// channels, up to 128 positions and 256 reduction rows, each with a partial last one (7 and 13
// channels end in part of a 12-channel tile); dilation, padding read in place (past either end
// of x), batches, and a bias known at load (packed) or given per prediction.
TEST(WindowOps, ConvolutionsOverManyPositions) {
  // Marks input b constant, so the bias is known at load. Cases not wrapped here keep b per
  // prediction.
  const auto constantBias = [](OpCase c) {
    for (OpInput& i : c.inputs)
      if (i.name == "b") i.constant = true;
    return c;
  };
  // Worked sizes. The first case has 40 channels * 7 taps = 280 reduction rows and 221 - 6 * 3 =
  // 203 positions. "custom pad past both ends" gives 70 + 3 + 5 - 2 * 2 = 74 positions. The padded
  // causal case keeps 150 + 18 - 18 = 150.
  runOpCasesWithConstantWeights({
      constantBias(conv({"k7 dilated, 280 reduction rows, 13 channels, 203 positions", {1, 40, 221}, {13, 40, 7}, {1}, {3}, 1, "valid",
                         {0, 0}, true})),
      constantBias(conv({"k1, 100 channels, batch 2", {2, 8, 100}, {100, 8, 1}, {1}, {1}, 1, "valid", {0, 0}, true})),
      conv({"same, bias per prediction", {1, 6, 90}, {4, 6, 5}, {1}, {1}, 1, "same", {2, 2}, true}),
      conv({"custom pad past both ends, batch 2", {2, 5, 70}, {7, 5, 3}, {1}, {2}, 1, "custom", {3, 5}}),
      paddedConv("causal k7 dilated, 150 positions", {1, 24, 150}, {12, 24, 7}, 18, 0, 1, 3),
  });
}

TEST(WindowOps, ConvolutionRejectsMismatchedChannels) {
  // x has 3 channels but w expects 2 with the default single group.
  ModelFolder folder(
      "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 3, 5, 5]> x, tensor<fp32, [2, 2, 3, 3]> w) {\n"
      "        tensor<fp32, [1, 2, 3, 3]> y = conv(x = x, weight = w);\n    } -> (y);\n}\n");
  try {
    Model::load(folder.path());
    // Reached only if load returned instead of throwing.
    FAIL() << "loaded";
  } catch (const CoreMLError& e) {
    EXPECT_EQ(e.code(), CoreMLErrorCode::shapeMismatch) << e.what();
  }
}

// Describes one transposed-convolution case, filled in field order.
struct TransposeSpec {
  std::string label;
  mil::Shape xs, ws;
  std::vector<int> strides, dilations;
  int groups = 1;
  std::string attrs;              // pad_type, pad, output_shape
  // numpy computes the full result. Along each spatial axis, out values are kept starting at index
  // crop.
  std::vector<int> crop, out;     // where numpy's full result is cut
  bool bias = false;
};

OpCase convTranspose(const TransposeSpec& s) {
  std::vector<OpInput> in = {{"x", s.xs}, {"w", s.ws}};
  // The weight is [input channels, output channels / groups, kernel...]. The bias therefore has
  // ws[1] * groups entries; for example, the grouped case with w {4, 2, 3} and groups 2 gives 4.
  if (s.bias) in.push_back({"b", {s.ws[1] * s.groups}});
  // attrs begins with ", " and is spliced in verbatim before the bias.
  return {"conv_transpose " + s.label, in,
          "{0} = conv_transpose(x = x, weight = w, strides = " + ints(s.strides) + ", dilations = " + ints(s.dilations) + ", groups = int32(" +
              std::to_string(s.groups) + ")" + s.attrs + (s.bias ? ", bias = b" : "") + ")",
          {"conv_transpose(x, w, " + list(s.strides) + ", " + list(s.dilations) + ", " + list(s.crop) + ", " + list(s.out) + ", " +
           std::to_string(s.groups) + (s.bias ? ", b" : "") + ")"}};
}

TEST(WindowOps, TransposedConvolutions) {
  // Kept as a string so output_shape can be appended to it.
  const std::string valid = ", pad_type = string(\"valid\")";
  // Grouped: (5 - 1) * 2 + 3 = 11. Depthwise: (6 - 1) * 2 + 4 = 14, both uncut.
  runOpCases({
      // Full extent (5 - 1) * 2 + 3 = 11.
      convTranspose({"1-D valid strided", {2, 4, 5}, {4, 3, 3}, {2}, {1}, 1, valid, {0}, {11}, true}),
      // Full (5 - 1) * 1 + 2 * 2 + 1 = 9, cut 1 before and 2 after.
      convTranspose({"1-D custom pad dilated", {1, 3, 5}, {3, 2, 3}, {1}, {2}, 1,
                     ", pad_type = string(\"custom\"), pad = tensor<int32, [2]>([1, 2])", {1}, {6}}),
      // same: 5 * 2 = 10 of the full 12, the extra 2 split evenly.
      convTranspose({"1-D same", {1, 2, 5}, {2, 3, 4}, {2}, {1}, 1, ", pad_type = string(\"same\")", {1}, {10}}),
      // same_lower: 5 * 3 = 15 of the full 18, the odd one before.
      convTranspose({"1-D same_lower", {1, 2, 5}, {2, 2, 6}, {3}, {1}, 1, ", pad_type = string(\"same_lower\")", {2}, {15}}),
      // Audio-style upsampling, batch 2: full (7 - 1) * 4 + 8 = 32, output_shape asks 34.
      convTranspose({"1-D upsampling past the end", {2, 6, 7}, {6, 5, 8}, {4}, {1}, 1,
                     valid + ", output_shape = tensor<int32, [3]>([2, 5, 34])", {0}, {34}, true}),
      convTranspose({"1-D grouped", {2, 4, 5}, {4, 2, 3}, {2}, {1}, 2, valid, {0}, {11}, true}),
      convTranspose({"1-D depthwise", {1, 3, 6}, {3, 1, 4}, {2}, {1}, 3, valid, {0}, {14}}),
      // Full 7 x 9; pad cuts 1 / 1 rows and 0 / 1 columns: 5 x 8, output_shape asks 6 x 8.
      convTranspose({"2-D output_shape", {1, 4, 3, 4}, {4, 2, 3, 3}, {2, 2}, {1, 1}, 2,
                     ", pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 1, 0, 1]), output_shape = tensor<int32, [4]>([1, 4, 6, 8])",
                     {1, 0}, {6, 8}, true}),
      // output_shape past the full extent (7 x 10) reads zeros there.
      convTranspose({"2-D output_shape past the end", {1, 2, 3, 4}, {2, 2, 3, 4}, {2, 2}, {1, 1}, 1,
                     valid + ", output_shape = tensor<int32, [4]>([1, 2, 8, 10])", {0, 0}, {8, 10}}),
      convTranspose({"2-D same dilated", {2, 2, 3, 3}, {2, 3, 3, 2}, {2, 1}, {2, 2}, 1, ", pad_type = string(\"same\")", {1, 1}, {6, 3}, true}),
  });
}

// A weight known at load is laid out for the product once: upsampling as in audio decoders
// (kernel twice the stride, batch 2), a crop before the first output, and a dilated kernel;
// over many positions, with partial blocks of positions and of channel-tap rows.
TEST(WindowOps, TransposedConvolutionsWithConstantWeights) {
  const std::string valid = ", pad_type = string(\"valid\")";
  // For "1-D narrow", the full extent (5 - 1) * 2 + 4 = 12 is kept uncut.
  runOpCasesWithConstantWeights({
      // Full (9 - 1) * 4 + 8 = 40.
      convTranspose({"1-D upsampling", {2, 16, 9}, {16, 6, 8}, {4}, {1}, 1, valid, {0}, {40}, true}),
      // Full (6 - 1) * 3 + 2 * 2 + 1 = 20, cut 5 before and 2 after.
      convTranspose({"1-D cropped dilated", {1, 16, 6}, {16, 3, 3}, {3}, {2}, 1,
                              ", pad_type = string(\"custom\"), pad = tensor<int32, [2]>([5, 2])", {5}, {13}}),
      convTranspose({"1-D narrow", {1, 3, 5}, {3, 2, 4}, {2}, {1}, 1, valid, {0}, {12}, true}),
      // From 64 input positions the product runs packed over x in place, its rows laid out
      // per batch item. Full (40 - 1) * 4 + 8 = 164.
      convTranspose({"1-D upsampling, batch 2", {2, 16, 40}, {16, 6, 8}, {4}, {1}, 1, valid, {0}, {164}, true}),
      // Full (130 - 1) * 3 + 6 = 393, cut 2 before and 1 after; 17 x 6 = 102 rows.
      convTranspose({"1-D cropped, 130 positions", {1, 20, 130}, {20, 17, 6}, {3}, {1}, 1,
                     ", pad_type = string(\"custom\"), pad = tensor<int32, [2]>([2, 1])", {2}, {390}}),
  });
}

// The direct kernels share output planes among threads: uneven shares (10 planes over 3
// threads, fewer planes than threads) must still cover every plane once.
TEST(WindowOps, DirectConvolutionsOnSeveralThreads) {
  // Three threads, passed as the second argument to runOpCases.
  ModelConfiguration threads;
  threads.threads = 3;
  runOpCases({
      conv({"grouped, 10 planes", {1, 4, 5, 5}, {10, 2, 3, 3}, {1, 1}, {1, 1}, 2, "valid", {0, 0, 0, 0}, true}),
      conv({"depthwise, batch 2", {2, 3, 6, 6}, {3, 1, 3, 3}, {2, 2}, {1, 1}, 3, "same", {0, 1, 0, 1}}),
      conv({"3-D, 2 planes", {1, 1, 4, 4, 5}, {2, 1, 2, 3, 2}, {1, 1, 2}, {1, 1, 1}, 1, "custom", {1, 0, 0, 1, 1, 1}, true}),
      convTranspose({"1-D grouped", {2, 4, 5}, {4, 2, 3}, {2}, {1}, 2, ", pad_type = string(\"valid\")", {0}, {11}, true}),
      convTranspose({"2-D output_shape", {1, 4, 3, 4}, {4, 2, 3, 3}, {2, 2}, {1, 1}, 2,
                     ", pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 1, 0, 1]), output_shape = tensor<int32, [4]>([1, 4, 6, 8])",
                     {1, 0}, {6, 8}, true}),
  }, threads);
}

// Pads reach MIL only when padType is "custom", and reach numpy always. ceil and exclude only
// shape the numpy call. The MIL attributes arrive through extra, so the caller must keep extra and
// the two flags in agreement.
OpCase poolCase(const std::string& op, const std::string& kind, mil::Shape xs, const std::vector<int>& kernel, const std::vector<int>& strides,
                const std::string& padType, const std::vector<int>& pads, const std::string& extra = "", bool ceil = false, bool exclude = false) {
  std::string body = "{0} = " + op + "(x = x, kernel_sizes = " + ints(kernel) + ", strides = " + ints(strides) + ", pad_type = string(\"" +
                     padType + "\")";
  if (padType == "custom") body += ", pad = " + ints(pads);
  // The name includes extra, so the two avg_pool "same" cases, which differ only in exclude versus
  // include, get distinct names.
  return {op + " " + padType + extra, {{"x", std::move(xs)}}, body + extra + ")",
          {"pool(x, '" + kind + "', " + list(kernel) + ", " + list(strides) + ", " + pairs(pads) + ", " + (ceil ? "True" : "False") + ", " +
           (exclude ? "True" : "False") + ")"}};
}

TEST(WindowOps, Pooling) {
  const std::string ceil = ", ceil_mode = bool(true)";
  const std::string exclude = ", exclude_padding_from_average = bool(true)";
  const std::string include = ", exclude_padding_from_average = bool(false)";
  // Worked pads. max_pool "same" on 5 with kernel 3 at stride 1 needs 2, split 1 and 1. avg_pool
  // width 6 at stride 2 gives 3 outputs, needing (3 - 1) * 2 + 3 - 6 = 1, placed after. same_lower
  // on 9 at stride 2 gives 5 outputs, needing 2. l2_pool on 8 at stride 2 gives 4 outputs, needing
  // 1, placed after.
  runOpCases({
      poolCase("max_pool", "max", {2, 3, 6, 7}, {2, 2}, {2, 2}, "valid", {0, 0, 0, 0}),
      poolCase("max_pool", "max", {1, 2, 5, 5}, {3, 3}, {1, 1}, "same", {1, 1, 1, 1}),
      poolCase("max_pool", "max", {1, 2, 7, 6}, {3, 2}, {2, 2}, "custom", {1, 0, 0, 1}, ceil, true),
      poolCase("max_pool", "max", {2, 3, 11}, {4}, {3}, "valid", {0, 0}, ceil, true),
      poolCase("avg_pool", "avg", {1, 2, 5, 6}, {3, 3}, {1, 2}, "same", {1, 1, 0, 1}, exclude, false, true),
      poolCase("avg_pool", "avg", {1, 2, 5, 6}, {3, 3}, {1, 2}, "same", {1, 1, 0, 1}, include),
      poolCase("avg_pool", "avg", {1, 2, 7, 7}, {3, 3}, {2, 2}, "custom", {1, 1, 0, 0}, include + ceil, true),
      poolCase("avg_pool", "avg", {2, 2, 9}, {3}, {2}, "same_lower", {1, 1}, exclude, false, true),
      poolCase("l2_pool", "l2", {1, 3, 6, 5}, {2, 3}, {2, 1}, "custom", {0, 1, 1, 1}),
      poolCase("l2_pool", "l2", {2, 2, 8}, {3}, {2}, "same", {0, 1}),
      poolCase("max_pool", "max", {1, 2, 4, 4, 5}, {2, 2, 3}, {2, 1, 2}, "valid", {0, 0, 0, 0, 0, 0}),
  });
}

TEST(WindowOps, UpsampleAndResize) {
  const mil::Shape s4 = {1, 2, 3, 4}, s3 = {2, 3, 4};
  // bilinear is given the sample coordinates along height and width. align_corners maps the ends
  // onto the ends, as linspace(0, 2, 6) shows for 3 rows to 6. Half-pixel samples at (i + 0.5) /
  // scale - 0.5. In the fractional nearest case, height becomes 3 * 1.5 → 4 rows and width 4 * 2.5
  // = 10, each index taken as floor(i / scale). For example, row 3 reads 3 / 1.5 = 2.
  runOpCases({
      {"upsample_nearest_neighbor integer", {{"x", s4}},
       "{0} = upsample_nearest_neighbor(x = x, scale_factor_height = int32(2), scale_factor_width = int32(3))",
       {"np.repeat(np.repeat(x, 2, axis=-2), 3, axis=-1)"}},
      {"upsample_nearest_neighbor fractional", {{"x", s3}},
       "{0} = upsample_nearest_neighbor(x = x, scale_factor_height = fp32(1.5), scale_factor_width = fp32(2.5))",
       {"x[..., (np.arange(4) / 1.5).astype(int), :][..., (np.arange(10) / 2.5).astype(int)]"}},
      {"upsample_bilinear align_corners", {{"x", s4}},
       "{0} = upsample_bilinear(x = x, scale_factor_height = fp32(2), scale_factor_width = fp32(2), align_corners = bool(true))",
       {"bilinear(x, np.linspace(0, 2, 6), np.linspace(0, 3, 8))"}},
      {"upsample_bilinear half pixel", {{"x", s4}},
       "{0} = upsample_bilinear(x = x, scale_factor_height = fp32(2), scale_factor_width = fp32(1.5), align_corners = bool(false))",
       {"bilinear(x, (np.arange(6) + 0.5) / 2 - 0.5, (np.arange(6) + 0.5) / 1.5 - 0.5)"}},
      {"upsample_bilinear legacy", {{"x", s3}},
       "{0} = upsample_bilinear(x = x, scale_factor_height = fp32(2), scale_factor_width = fp32(3), align_corners = bool(false), "
       "half_pixel_centers = bool(false))",
       {"bilinear(x, np.arange(6) / 2, np.arange(12) / 3)"}},
      {"resize_bilinear strict align corners", {{"x", s4}},
       "{0} = resize_bilinear(x = x, target_size_height = int32(5), target_size_width = int32(1), sampling_mode = string(\"STRICT_ALIGN_CORNERS\"))",
       {"bilinear(x, np.linspace(0, 2, 5), [0])"}},
      {"resize_bilinear align corners", {{"x", s4}},
       "{0} = resize_bilinear(x = x, target_size_height = int32(5), target_size_width = int32(1), sampling_mode = string(\"ALIGN_CORNERS\"))",
       {"bilinear(x, np.linspace(0, 2, 5), [1.5])"}},
      {"resize_bilinear default", {{"x", s4}},
       "{0} = resize_bilinear(x = x, target_size_height = int32(5), target_size_width = int32(7))",
       {"bilinear(x, np.arange(5) * 3 / 5, np.arange(7) * 4 / 7)"}},
      {"resize_bilinear offset corners", {{"x", s4}},
       "{0} = resize_bilinear(x = x, target_size_height = int32(2), target_size_width = int32(7), sampling_mode = string(\"OFFSET_CORNERS\"))",
       {"bilinear(x, 0.75 + np.arange(2) * 1.5, 2 / 7 + np.arange(7) * 4 / 7)"}},
      {"resize_bilinear unaligned corners", {{"x", s3}},
       "{0} = resize_bilinear(x = x, target_size_height = int32(6), target_size_width = int32(3), sampling_mode = string(\"UNALIGN_CORNERS\"))",
       {"bilinear(x, (np.arange(6) + 0.5) / 2 - 0.5, (np.arange(3) + 0.5) * 4 / 3 - 0.5)"}},
      {"resize_nearest_neighbor", {{"x", s4}},
       "{0} = resize_nearest_neighbor(x = x, target_size_height = int32(5), target_size_width = int32(2))",
       {"x[..., np.arange(5) * 3 // 5, :][..., np.arange(2) * 4 // 2]"}},
  });
}

// resize: the last resized_dims axes take the trailing sizes of `shape` (0 keeps x's), in
// the named sampling and interpolation modes; a shape known only per prediction takes the
// declared output's sizes.
TEST(WindowOps, Resize) {
  const mil::Shape s4 = {1, 2, 3, 4}, s3 = {2, 3, 4};
  // Builds the body; extra is appended verbatim and must start with ", ".
  auto resize = [](const std::string& shape, int dims, const std::string& extra) {
    return "{0} = resize(x = x, shape = " + shape + ", resized_dims = uint32(" + std::to_string(dims) + ")" + extra + ")";
  };
  const std::string nearest = ", interpolation_mode = string(\"NEAREST_NEIGHBOR\")";
  auto sampling = [](const char* mode) { return std::string(", sampling_mode = string(\"") + mode + "\")"; };
  // Worked shapes. [2, 5, 2] with resized_dims 2 takes the trailing 5 and 2. [0, 8] keeps the
  // height of 3, so numpy samples rows at arange(3). The per-prediction case declares its output
  // [1, 2, 6, 8] itself.
  runOpCases({
      {"linear default, two axes", {{"x", s4}}, resize("tensor<int32, [4]>([1, 2, 5, 7])", 2, ""),
       {"bilinear(x, np.arange(5) * 3 / 5, np.arange(7) * 4 / 7)"}},
      {"linear align corners, last axis", {{"x", s3}}, resize("tensor<int32, [1]>([6])", 1, sampling("ALIGN_CORNERS")),
       {"bilinear(x, np.arange(3), np.linspace(0, 3, 6))"}},
      {"linear unaligned, 0 keeps the height", {{"x", s4}}, resize("tensor<int32, [2]>([0, 8])", 2, sampling("UNALIGN_CORNERS")),
       {"bilinear(x, np.arange(3), (np.arange(8) + 0.5) / 2 - 0.5)"}},
      {"linear strict align corners", {{"x", s4}}, resize("tensor<int32, [3]>([2, 5, 2])", 2, sampling("STRICT_ALIGN_CORNERS")),
       {"bilinear(x, np.linspace(0, 2, 5), np.linspace(0, 3, 2))"}},
      {"nearest default", {{"x", s4}}, resize("tensor<int32, [2]>([5, 2])", 2, nearest),
       {"x[..., np.arange(5) * 3 // 5, :][..., np.arange(2) * 4 // 2]"}},
      {"nearest align corners", {{"x", s4}}, resize("tensor<int32, [2]>([5, 7])", 2, nearest + sampling("ALIGN_CORNERS")),
       {"x[..., np.floor(np.linspace(0, 2, 5) + 0.5).astype(int), :][..., np.floor(np.linspace(0, 3, 7) + 0.5).astype(int)]"}},
      {"nearest offset corners", {{"x", s3}}, resize("tensor<int32, [2]>([4, 3])", 2, nearest + sampling("OFFSET_CORNERS")),
       {"x[..., np.floor((np.arange(4) + 0.5) * 3 / 4).astype(int), :][..., np.floor((np.arange(3) + 0.5) * 4 / 3).astype(int)]"}},
      {"shape known per prediction", {{"x", s4}, {"s", {2}, true, 1, 9}}, "tensor<fp32, [1, 2, 6, 8]> y0 = resize(x = x, shape = s, resized_dims = uint32(2))",
       {"bilinear(x, np.arange(6) * 3 / 6, np.arange(8) * 4 / 8)"}},
  });
}

TEST(WindowOps, ResizeRejectsWhatItCannotDo) {
  struct Case {
    const char* label;
    std::string op;
    CoreMLErrorCode code;
  };
  // Each op must make load throw the listed code, against an output declared as [1, 2, 4, 5].
  const Case cases[] = {
      {"three axes", "resize(x = x, shape = tensor<int32, [3]>([2, 5, 5]), resized_dims = uint32(3))", CoreMLErrorCode::unsupportedOperation},
      {"shape shorter than resized_dims", "resize(x = x, shape = tensor<int32, [1]>([5]), resized_dims = uint32(2))", CoreMLErrorCode::shapeMismatch},
      {"negative size", "resize(x = x, shape = tensor<int32, [2]>([-1, 5]), resized_dims = uint32(2))", CoreMLErrorCode::shapeMismatch},
      {"unknown interpolation", "resize(x = x, shape = tensor<int32, [2]>([4, 5]), resized_dims = uint32(2), interpolation_mode = string(\"CUBIC\"))",
       CoreMLErrorCode::unsupportedOperation},
      {"unknown sampling", "resize(x = x, shape = tensor<int32, [2]>([4, 5]), resized_dims = uint32(2), sampling_mode = string(\"EDGES\"))",
       CoreMLErrorCode::unsupportedOperation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder is built for each case.
    ModelFolder folder("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 2, 3, 4]> x) {\n        tensor<fp32, [1, 2, 4, 5]> y = " + c.op +
                       ";\n    } -> (y);\n}\n");
    try {
      Model::load(folder.path());
      // ADD_FAILURE rather than FAIL, so the loop continues to the remaining cases.
      ADD_FAILURE() << "loaded";
    } catch (const CoreMLError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
}

}  // namespace
}  // namespace parlwise::coreml::test
