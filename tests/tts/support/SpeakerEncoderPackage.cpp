/*
 * Builds the text of an ML program for a small speaker encoder, parses it and writes it as a
 * package at the given path. The Writer appends one typed statement per operation to body_ and
 * names each result v0, v1 and so on from a counter. Each helper returns the name of its result,
 * so the order of helper calls is the order of the statements, and every name is declared before
 * it is used. Parameters are fetched by name from the weights callback and written inline as
 * constant literals. A parameter of the wrong size throws before anything is written.
 */
#include "SpeakerEncoderPackage.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <stdexcept>

#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/package/SpecificationWriter.h"

namespace parlwise::test {
namespace {

// kFrames and kMels must agree with the input signature spelled out in program(). kChannels /
// kScale gives the width of each split in a block (16 / 4 = 4). kMfa is the channel count after
// the two blocks' outputs are merged.
constexpr int64_t kFrames = 1500, kMels = 128, kChannels = 16, kScale = 4, kMfa = 24, kAttention = 8;

std::string s(int64_t v) { return std::to_string(v); }

// Formats an int32 tensor literal, e.g. {0, 2, 1} gives "tensor<int32, [3]>([0, 2, 1])".
std::string ints(const std::vector<int64_t>& values) {
  std::string out = "tensor<int32, [" + s(int64_t(values.size())) + "]>([";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + s(values[i]);
  return out + "])";
}

// e.g. {1, 24, 1} gives "[1, 24, 1]", the form used in the type of each statement.
std::string shapeText(const std::vector<int64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + s(dims[i]);
  return out + "]";
}

class Writer {
 public:
  explicit Writer(const SpeakerEncoderWeights& weights) : weights_(weights) {}

  // The input [1, 1500, 128] is transposed to channels first [1, 128, 1500]. A kernel-5 layer then
  // leads into two chained blocks with dilations 2 and 3. Both block outputs (32 channels) are
  // reduced to kMfa by "mfa". body_ and next_ carry over between calls, so call this once per
  // Writer.
  std::string program(int64_t dim) {
    std::string x = node({1, kMels, kFrames}, "transpose(x = mels, perm = " + ints({0, 2, 1}) + ")");
    x = tdnn("layer0", x, kMels, kChannels, 5, 1);
    const std::string b1 = block(1, x, 2), b2 = block(2, b1, 3);
    const std::string h = tdnn("mfa", concat({b1, b2}, 2 * kChannels), 2 * kChannels, kMfa, 1, 1);

    // Attentive statistics pooling with the global mean and deviation as context.
    const std::string m = node({1, kMfa, 1}, "reduce_mean(x = " + h + ", axes = " + ints({2}) + ", keep_dims = bool(true))");
    // Centring on the frame mean gives the population variance as the mean of the squares.
    const std::string centred = node({1, kMfa, kFrames}, "sub(x = " + h + ", y = " + m + ")");
    const std::string sd = deviation(node({1, kMfa, 1}, "reduce_mean(x = " + node({1, kMfa, kFrames}, "mul(x = " + centred + ", y = " +
                                                                                      centred + ")") +
                                                            ", axes = " + ints({2}) + ", keep_dims = bool(true))"));
    // The global mean and deviation are tiled over all frames, so each frame sees 24 + 24 + 24 =
    // 72 channels.
    const std::string context = concat({h, tile(m), tile(sd)}, 3 * kMfa);
    const std::string a = node({1, kAttention, kFrames}, "tanh(x = " + tdnn("asp.tdnn", context, 3 * kMfa, kAttention, 1, 1) + ")");
    // Softmax over axis 2 normalises over frames, so each of the 24 channels gets weights summing
    // to 1 across the 1500 frames.
    const std::string w = node({1, kMfa, kFrames}, "softmax(x = " + conv("asp.conv", a, kAttention, kMfa, 1, 1) + ", axis = int32(2))");
    const std::string mu = sum(node({1, kMfa, kFrames}, "mul(x = " + w + ", y = " + h + ")"));
    const std::string square = sum(node({1, kMfa, kFrames}, "mul(x = " + w + ", y = " + node({1, kMfa, kFrames}, "mul(x = " + h + ", y = " + h + ")") + ")"));
    // The variance is found as E[h²] − mu² under the attention weights. Rounding can leave it
    // slightly negative, which deviation clamps before the square root.
    const std::string variance = node({1, kMfa, 1}, "sub(x = " + square + ", y = " + node({1, kMfa, 1}, "mul(x = " + mu + ", y = " + mu + ")") + ")");
    // Pooling leaves one frame, so this norm runs on [1, 48, 1] with the "asp.bn.*" parameters.
    const std::string pooled = batchNorm("asp", concatShaped({mu, deviation(variance)}, {1, 2 * kMfa, 1}), {1, 2 * kMfa, 1}, 2 * kMfa);
    // With frames = 1 and kernel 1 the pad is 0, and "fc.weight" must hold dim × 48 values.
    const std::string fc = conv("fc", pooled, 2 * kMfa, dim, 1, 1, 1);
    // The final statement must carry the name listed after "->" below, so it is written here
    // directly rather than through node().
    body_ += "    tensor<fp32, [1, " + s(dim) + "]> speaker_embedding = reshape(x = " + fc + ", shape = " + ints({1, dim}) + ");\n";
    return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 1500, 128]> mels) {\n" + body_ + "  } -> (speaker_embedding);\n}\n";
  }

 private:
  // The shape is declared, not computed: the caller must pass the operation's true output shape.
  std::string node(const std::vector<int64_t>& shape, const std::string& expression) {
    const std::string name = "v" + s(next_++);
    body_.append("    tensor<fp32, ").append(shapeText(shape)).append("> ").append(name).append(" = ").append(expression).append(";\n");
    return name;
  }

  // The element count is the product of the shape, e.g. a layer0 weight {16, 128, 5} needs 10240
  // values. "%.9g" prints enough significant digits to round-trip a float.
  std::string constant(const std::string& parameter, const std::vector<int64_t>& shape) {
    const std::vector<float> values = weights_(parameter);
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    if (int64_t(values.size()) != count) throw std::runtime_error("parameter " + parameter + " has the wrong size");
    std::string literal = "tensor<fp32, " + shapeText(shape) + ">([";
    char number[32];
    for (size_t i = 0; i < values.size(); ++i) {
      std::snprintf(number, sizeof number, "%.9g", double(values[i]));
      literal += (i ? ", " : "") + std::string(number);
    }
    // The literal becomes its own const statement, so operations refer to weights by their v-name.
    return node(shape, "const()[val = " + literal + "])]");
  }

  std::string conv(const std::string& name, const std::string& x, int64_t cin, int64_t cout, int64_t kernel, int64_t dilation,
                   int64_t frames = kFrames) {
    const std::string w = constant(name + ".weight", {cout, cin, kernel}), b = constant(name + ".bias", {cout});
    // Padding by dilation × (kernel − 1) / 2 on each side keeps the frame count for odd kernels:
    // kernel 5 with dilation 1 pads 2, and kernel 3 with dilation 3 pads 3.
    const int64_t pad = dilation * (kernel - 1) / 2;
    return node({1, cout, frames}, "conv(x = " + x + ", weight = " + w + ", bias = " + b + ", strides = " + ints({1}) +
                                       ", dilations = " + ints({dilation}) + ", groups = int32(1), pad_type = string(\"custom\"), pad = " +
                                       ints({pad, pad}) + ")");
  }

  // The four statistics are read as "<name>.bn.gamma", "beta", "mean" and "var", each of length
  // channels.
  std::string batchNorm(const std::string& name, const std::string& x, const std::vector<int64_t>& shape, int64_t channels) {
    const std::string g = constant(name + ".bn.gamma", {channels}), b = constant(name + ".bn.beta", {channels});
    const std::string m = constant(name + ".bn.mean", {channels}), v = constant(name + ".bn.var", {channels});
    return node(shape, "batch_norm(x = " + x + ", mean = " + m + ", variance = " + v + ", gamma = " + g + ", beta = " + b +
                           ", epsilon = fp32(0.00001))");
  }

  // conv, ReLU, batch norm.
  std::string tdnn(const std::string& name, const std::string& x, int64_t cin, int64_t cout, int64_t kernel, int64_t dilation) {
    // One name covers both the convolution ("<name>.weight", "<name>.bias") and the norm
    // ("<name>.bn.*").
    const std::string y = node({1, cout, kFrames}, "relu(x = " + conv(name, x, cin, cout, kernel, dilation) + ")");
    return batchNorm(name, y, {1, cout, kFrames}, cout);
  }

  // Runs tdnn1 and splits the result into kScale slices of width channels. Slice 0 passes through
  // unchanged. Each later slice, after the first, is added to the previous slice's output before
  // its own dilated kernel-3 tdnn. The slices are then rejoined and passed through tdnn2. A gate
  // from the frame mean (squeeze to 4 channels, then back to 16) scales the result, and the block
  // input is added back.
  std::string block(int b, const std::string& x, int64_t dilation) {
    const std::string prefix = "block" + s(b) + ".";
    const std::string a = tdnn(prefix + "tdnn1", x, kChannels, kChannels, 1, 1);
    const int64_t width = kChannels / kScale;
    std::vector<std::string> ys;
    for (int64_t i = 0; i < kScale; ++i) {
      const std::string part = node({1, width, kFrames}, "slice_by_index(x = " + a + ", begin = " + ints({0, i * width, 0}) + ", end = " +
                                                             ints({1, (i + 1) * width, kFrames}) + ")");
      if (i == 0) {
        ys.push_back(part);
        continue;
      }
      // For i == 1, ys.back() is the raw slice 0, so nothing is added yet.
      const std::string in = i == 1 ? part : node({1, width, kFrames}, "add(x = " + part + ", y = " + ys.back() + ")");
      ys.push_back(tdnn(prefix + "res2." + s(i), in, width, width, 3, dilation));
    }
    const std::string r = tdnn(prefix + "tdnn2", concat(ys, kChannels), kChannels, kChannels, 1, 1);
    const std::string mean = node({1, kChannels, 1}, "reduce_mean(x = " + r + ", axes = " + ints({2}) + ", keep_dims = bool(true))");
    const std::string squeezed = node({1, 4, 1}, "relu(x = " + conv(prefix + "se1", mean, kChannels, 4, 1, 1, 1) + ")");
    const std::string gate = node({1, kChannels, 1}, "sigmoid(x = " + conv(prefix + "se2", squeezed, 4, kChannels, 1, 1, 1) + ")");
    // The residual add needs x to be [1, kChannels, kFrames]. That holds because layer0 and each
    // block output 16 channels.
    return node({1, kChannels, kFrames}, "add(x = " + node({1, kChannels, kFrames}, "mul(x = " + r + ", y = " + gate + ")") + ", y = " + x + ")");
  }

  // Joins along axis 1 (channels). The caller gives the total shape.
  std::string concatShaped(const std::vector<std::string>& parts, const std::vector<int64_t>& shape) {
    std::string values;
    for (size_t i = 0; i < parts.size(); ++i) values += (i ? ", " : "") + parts[i];
    return node(shape, "concat(values = (" + values + "), axis = int32(1), interleave = bool(false))");
  }
  // Every part must span kFrames, and channels must equal the sum of their channel counts.
  std::string concat(const std::vector<std::string>& parts, int64_t channels) { return concatShaped(parts, {1, channels, kFrames}); }
  // Expects a [1, kMfa, 1] input and repeats it across all frames.
  std::string tile(const std::string& x) { return node({1, kMfa, kFrames}, "tile(x = " + x + ", reps = " + ints({1, 1, kFrames}) + ")"); }
  std::string sum(const std::string& x) {
    return node({1, kMfa, 1}, "reduce_sum(x = " + x + ", axes = " + ints({2}) + ", keep_dims = bool(true))");
  }
  // The 1e-12 floor keeps sqrt away from negative or zero input.
  std::string deviation(const std::string& variance) {
    return node({1, kMfa, 1}, "sqrt(x = " + node({1, kMfa, 1}, "maximum(x = " + variance + ", y = fp32(0.000000000001))") + ")");
  }

  // A reference: the callback must outlive the Writer, which in writeSpeakerEncoderPackage is a
  // temporary.
  const SpeakerEncoderWeights& weights_;
  std::string body_;
  int next_ = 0;
};

}  // namespace

void writeSpeakerEncoderPackage(const QString& path, const SpeakerEncoderWeights& weights, int64_t dim) {
  coreml::package::Specification spec;
  spec.program = coreml::mil::parseProgram(Writer(weights).program(dim));
  // The package's parent folder is created first, so a path in a new folder can be written.
  QDir().mkpath(QFileInfo(path).path());
  coreml::package::writePackage(path.toStdString(), spec);
}

}  // namespace parlwise::test
