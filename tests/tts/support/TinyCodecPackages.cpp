/*
 * Writes small ML program packages that meet the codec's input and output contracts while
 * computing simple, predictable functions of their inputs. Each writer assembles the text of a
 * main function from raw string fragments and int literals. writeProgramPackage wraps that text as
 * a program, parses it and writes the package after creating its folder. resizeLast lets option
 * values cut or pad the last axis of an output, so a test can produce a wrong size or name. The
 * shape-free decoder replaces window-sized constants with a convolution and a transposed
 * convolution.
 */
#include "TinyCodecPackages.h"

#include <QDir>
#include <QFileInfo>

#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/package/SpecificationWriter.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"

namespace parlwise::test {
namespace {

// e.g. {1, 500, 1} gives "tensor<int32, [3]>([1, 500, 1])".
std::string ints(std::initializer_list<int64_t> values) {
  std::string out = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
  bool first = true;
  for (int64_t v : values) {
    out += (first ? "" : ", ") + std::to_string(v);
    first = false;
  }
  return out + "])";
}

void writeProgramPackage(const QString& path, const std::string& body) {
  coreml::package::Specification spec;
  // The body must supply the whole function, including its "-> (...)" outputs.
  spec.program = coreml::mil::parseProgram("program(1.3)\n{\n" + body + "\n}\n");
  QDir().mkpath(QFileInfo(path).path());
  coreml::package::writePackage(path.toStdString(), spec);
}

// `name` = `x` cut or zero-padded along its last axis from `have` to `want` elements.
std::string resizeLast(const std::string& type, const std::string& name, const std::string& x, int64_t have, int64_t want,
                       std::initializer_list<int64_t> leading) {
  // The leading dims stay as given; only the last axis changes. For example, leading {1, 16} with
  // have 180 and want 200 pads with "[0, 0, 0, 0, 0, 20]" (a before/after pair per axis). With
  // want 100 it slices from [0, 0, 0] to [1, 16, 100].
  std::vector<int64_t> lead(leading);
  std::string shape;
  for (int64_t d : lead) shape += std::to_string(d) + ", ";
  const std::string out = "tensor<" + type + ", [" + shape + std::to_string(want) + "]> " + name + " = ";
  // Equal sizes still emit a statement, so the output gets the requested name.
  if (want == have) return out + "identity(x = " + x + ");\n";
  if (want < have) {
    std::string begin = "tensor<int32, [" + std::to_string(lead.size() + 1) + "]>([", end = begin;
    for (int64_t d : lead) begin += "0, ", end += std::to_string(d) + ", ";
    return out + "slice_by_index(x = " + x + ", begin = " + begin + "0]), end = " + end + std::to_string(want) + "]));\n";
  }
  std::string pad = "tensor<int32, [" + std::to_string(2 * (lead.size() + 1)) + "]>([";
  for (size_t i = 0; i < lead.size(); ++i) pad += "0, 0, ";
  return out + "pad(x = " + x + ", pad = " + pad + "0, " + std::to_string(want - have) + "]), mode = string(\"constant\"));\n";
}

}  // namespace

// Only codebooks 0 and 1 of the 16 are read. Tiling each by 1920 and flattening makes sample i
// take frame i / 1920 (500 × 1920 = 960000). The ramp uses i across the whole window, so it does
// not restart at each frame.
void writeTinyDecoderPackage(const QString& path, const TinyDecoderOptions& o) {
  writeProgramPackage(path, R"(  func main<ios18>(tensor<int32, [1, 500, 16]> audio_codes) {
    tensor<fp32, [1, 500, 16]> codes = cast(x = audio_codes, dtype = string("fp32"));
    tensor<fp32, [1, 500, 1]> c0 = slice_by_index(x = codes, begin = )" + ints({0, 0, 0}) + ", end = " + ints({1, 500, 1}) + R"();
    tensor<fp32, [1, 500, 1]> c1 = slice_by_index(x = codes, begin = )" + ints({0, 0, 1}) + ", end = " + ints({1, 500, 2}) + R"();
    tensor<fp32, [1, 500, 1920]> t0 = tile(x = c0, reps = )" + ints({1, 1, 1920}) + R"();
    tensor<fp32, [1, 500, 1920]> t1 = tile(x = c1, reps = )" + ints({1, 1, 1920}) + R"();
    tensor<fp32, [1, 1, 960000]> f0 = reshape(x = t0, shape = )" + ints({1, 1, 960000}) + R"();
    tensor<fp32, [1, 1, 960000]> f1 = reshape(x = t1, shape = )" + ints({1, 1, 960000}) + R"();
    tensor<fp32, [960000]> index = range_1d(start = fp32(0), end = fp32(960000), step = fp32(1));
    tensor<fp32, [960000]> ramp = mul(x = index, y = fp32(0.000001));
    tensor<fp32, [1, 1, 960000]> scaled = mul(x = f1, y = ramp);
    tensor<fp32, [1, 1, 960000]> window = add(x = f0, y = scaled);
    )" + resizeLast("fp32", o.outputName, "window", 960000, o.outputSamples, {1, 1}) +
                               "  } -> (" + o.outputName + ");");
}

// 345600 = 180 × 1920, so each row of frames is one codec frame, and only its first sample is
// kept. The 16 offsets are 0, 100, …, 1500; broadcasting [1, 1, 180] + [1, 16, 1] gives [1, 16,
// 180]. The cast to int32 truncates.
void writeTinyEncoderPackage(const QString& path, const TinyEncoderOptions& o) {
  writeProgramPackage(path, R"(  func main<ios18>(tensor<fp32, [1, 1, 345600]> audio_samples) {
    tensor<fp32, [1, 180, 1920]> frames = reshape(x = audio_samples, shape = )" + ints({1, 180, 1920}) + R"();
    tensor<fp32, [1, 180, 1]> firsts = slice_by_index(x = frames, begin = )" + ints({0, 0, 0}) + ", end = " + ints({1, 180, 1}) + R"();
    tensor<fp32, [1, 1, 180]> row = reshape(x = firsts, shape = )" + ints({1, 1, 180}) + R"();
    tensor<fp32, [16]> offsets = range_1d(start = fp32(0), end = fp32(1600), step = fp32(100));
    tensor<fp32, [1, 16, 1]> column = reshape(x = offsets, shape = )" + ints({1, 16, 1}) + R"();
    tensor<fp32, [1, 16, 180]> sum = add(x = row, y = column);
    )" + resizeLast("fp32", "sized", "sum", 180, o.frames, {1, 16}) +
                               "    tensor<int32, [1, 16, " + std::to_string(o.frames) + "]> " + o.outputName +
                               " = cast(x = sized, dtype = string(\"int32\"));\n  } -> (" + o.outputName + ");");
}

// Both reductions sum over axis 1, the 1500 frames. "moment" weights frame t by t, and the two [1,
// 128] results are joined into [1, 256].
void writeTinySpeakerEncoderPackage(const QString& path, const TinySpeakerEncoderOptions& o) {
  writeProgramPackage(path, R"(  func main<ios18>(tensor<fp32, [1, 1500, 128]> mels) {
    tensor<fp32, [1, 128]> total = reduce_sum(x = mels, axes = tensor<int32, [1]>([1]), keep_dims = bool(false));
    tensor<fp32, [1500]> t = range_1d(start = fp32(0), end = fp32(1500), step = fp32(1));
    tensor<fp32, [1, 1500, 1]> column = reshape(x = t, shape = )" + ints({1, 1500, 1}) + R"();
    tensor<fp32, [1, 1500, 128]> weighted = mul(x = mels, y = column);
    tensor<fp32, [1, 128]> moment = reduce_sum(x = weighted, axes = tensor<int32, [1]>([1]), keep_dims = bool(false));
    tensor<fp32, [1, 256]> )" + o.outputName + R"( = concat(values = (total, moment), axis = int32(1), interleave = bool(false));
  } -> ()" + o.outputName + ");");
}

void writeShapeFreeDecoderPackage(const QString& path, TinyDecoderReach reach) {
  auto floats = [](const std::vector<float>& values, const std::string& shape) {
    std::string out = "tensor<fp32, " + shape + ">([";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "])";
  };
  std::vector<float> upsample(2 * 1920);
  // The weight is [2, 1, 1920]. Input channel 0 adds 1 to each of a frame's 1920 samples, and
  // channel 1 adds j × 1e-6. Because j is counted inside the frame, the ramp restarts every frame.
  for (int j = 0; j < 1920; ++j) upsample[size_t(j)] = 1.0f, upsample[size_t(1920 + j)] = float(j) * 1e-6f;
  // The first two codebooks become two channels over 500 frames. Adding 1 makes code 0 read 1, so
  // the zero padding below can stand for a missing frame.
  std::string body = R"(  func main<ios18>(tensor<int32, [1, 500, 16]> audio_codes) {
    tensor<fp32, [1, 500, 16]> codes = cast(x = audio_codes, dtype = string("fp32"));
    tensor<fp32, [1, 500, 2]> pair = slice_by_index(x = codes, begin = )" + ints({0, 0, 0}) + ", end = " + ints({1, 500, 2}) + R"();
    tensor<fp32, [1, 2, 500]> rows = transpose(x = pair, perm = )" + ints({0, 2, 1}) + R"();
    tensor<fp32, [1, 2, 500]> shifted = add(x = rows, y = fp32(1));
)";
  if (reach == TinyDecoderReach::wholeWindow) {
    body += R"(    tensor<fp32, [1, 2, 1]> mean = reduce_mean(x = shifted, axes = )" + ints({2}) + R"(, keep_dims = bool(true));
    tensor<fp32, [1, 2, 500]> mixed = add(x = shifted, y = mean);
)";
  } else {
    const bool earlier = reach == TinyDecoderReach::earlierFrames;
    // Two taps over the frame before (or after) and the frame itself.
    const std::vector<float> taps = earlier ? std::vector<float>{0.5f, 1, 0, 0, 0, 0, 0, 1} : std::vector<float>{1, 0.5f, 0, 0, 0, 0, 1, 0};
    // Only the last axis gets one padding frame, so the valid kernel-2 convolution returns 500
    // frames.
    body += "    tensor<fp32, [1, 2, 501]> padded = pad(x = shifted, pad = " + (earlier ? ints({0, 0, 0, 0, 1, 0}) : ints({0, 0, 0, 0, 0, 1})) +
            R"(, mode = string("constant"));
    tensor<fp32, [1, 2, 500]> mixed = conv(x = padded, weight = )" + floats(taps, "[2, 2, 2]") + ", strides = " + ints({1}) +
            ", dilations = " + ints({1}) + R"(, groups = int32(1), pad_type = string("valid"));
)";
  }
  // Stride and kernel both equal 1920, so frames do not overlap and each becomes exactly 1920
  // samples (500 × 1920 = 960000).
  body += "    tensor<fp32, [1, 1, 960000]> audio_values = conv_transpose(x = mixed, weight = " + floats(upsample, "[2, 1, 1920]") +
          ", strides = " + ints({1920}) + ", dilations = " + ints({1}) + R"(, groups = int32(1), pad_type = string("valid"));
  } -> (audio_values);)";
  writeProgramPackage(path, body);
}

void writeTinyCodecPackages(const QString& folder) {
  // The folder is made first, and the three packages use default options under the cache's package
  // names.
  QDir().mkpath(folder);
  writeTinyDecoderPackage(folder + "/" + Qwen3TTSModelCache::kDecoderPackage);
  writeTinyEncoderPackage(folder + "/" + Qwen3TTSModelCache::kEncoderPackage);
  writeTinySpeakerEncoderPackage(folder + "/" + Qwen3TTSModelCache::kSpeakerEncoderPackage);
}

}  // namespace parlwise::test
