/*
 * Builds the MIL text of a fixed-length decoder together with its weight blob, then writes both
 * into a folder. As program() walks the network, DecoderWriter appends one line per operation to a
 * body string. Each weight() call both stores a random blob and emits a const that points at that
 * blob's offset, so the order of weight() calls fixes the layout of weight.bin. program() keeps
 * appending to the same body and blob list, so it is meant to run once per writer. weights() and
 * weightBytes() then read the blobs it left.
 */
#pragma once
// A decoder program of the full codec's shapes with random weights, as a compiled folder: 16
// codebooks of 2048 x 256 summed and projected to 512, a causal conv to 1024, two x2 transposed
// convs each with a ConvNeXt block (depthwise k7, layer norm, 1024 -> 4096 -> 1024), a conv to
// 1536, four upsampling blocks (rates 8, 5, 4, 3; channels halving to 96) each with Snake, a
// transposed conv and three residual units (dilations 1, 3, 9; k7 then k1), and a Snake + conv
// to one channel. The transformer between the projection and the upsampling is left out: at
// 12.5 frames per second its cost is small beside the convolutions at 24 kHz.
#include <QDir>
#include <QFile>
#include <QString>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ModelFolder.h"

namespace parlwise::bench {

namespace test = parlwise::coreml::test;

class DecoderWriter {
 public:
  explicit DecoderWriter(int frames) : frames_(frames) {}

  std::string program() {
    const int F = frames_;
    // Codes arrive as [1, F, 16]; transposing them to [1, 16, F] lets each codebook's codes be
    // sliced out as one vector of length F.
    body_ += "    tensor<int32, [1, 16, " + s(F) + "]> codes_t = transpose(x = audio_codes, perm = " + ints({0, 2, 1}) + ");\n";
    std::string sum;
    for (int k = 0; k < 16; ++k) {
      const std::string table = weight({2048, 256}, 0.1f);
      const std::string row = tmp(), emb = tmp();
      body_ += "    tensor<int32, [" + s(F) + "]> " + row + " = slice_by_index(x = codes_t, begin = " + ints({0, k, 0}) + ", end = " +
               ints({1, k + 1, F}) + ", squeeze_mask = tensor<bool, [3]>([true, true, false]));\n";
      body_ += "    tensor<fp32, [" + s(F) + ", 256]> " + emb + " = gather(x = " + table + ", indices = " + row + ", axis = int32(0));\n";
      // The first embedding starts the sum and each later one is added to it, so 16 tables produce
      // 15 add ops.
      if (sum.empty()) {
        sum = emb;
      } else {
        const std::string next = tmp();
        body_ += "    tensor<fp32, [" + s(F) + ", 256]> " + next + " = add(x = " + sum + ", y = " + emb + ");\n";
        sum = next;
      }
    }
    const std::string proj = tmp();
    body_ += "    tensor<fp32, [" + s(F) + ", 512]> " + proj + " = linear(x = " + sum + ", weight = " + weight({512, 256}, 0.06f) + ");\n";
    const std::string t = tmp();
    body_ += "    tensor<fp32, [512, " + s(F) + "]> " + t + " = transpose(x = " + proj + ", perm = " + ints({1, 0}) + ");\n";
    std::string x = tmp();
    body_ += "    tensor<fp32, [1, 512, " + s(F) + "]> " + x + " = expand_dims(x = " + t + ", axes = " + ints({0}) + ");\n";
    // C and L track the channels and length of x, which every helper needs in order to write the
    // type of its result.
    int C = 512, L = F;
    x = causalConv(x, C, 1024, L, 3, 1);
    C = 1024;
    for (int i = 0; i < 2; ++i) {
      // Each ×2 transposed conv doubles L, so 10 frames become 20 and then 40.
      x = upsample(x, C, C, L, 2);
      L *= 2;
      x = convNext(x, C, L);
    }
    x = causalConv(x, C, 1536, L, 7, 1);
    C = 1536;
    // Channels halve from 1536 through 768, 384 and 192 to 96, and L is multiplied by each rate in
    // turn.
    for (int rate : {8, 5, 4, 3}) {
      x = snake(x, C, L);
      x = upsample(x, C, C / 2, L, rate);
      C /= 2;
      L *= rate;
      // Each residual unit keeps the shape [1, C, L], so adding it back to x is elementwise.
      for (int dilation : {1, 3, 9}) {
        std::string y = snake(x, C, L);
        y = causalConv(y, C, C, L, 7, dilation);
        y = snake(y, C, L);
        y = causalConv(y, C, C, L, 1, 1);
        x = binary("add", x, y, C, L);
      }
    }
    x = snake(x, C, L);
    x = causalConv(x, C, 1, L, 7, 1);
    // Clipping holds the output samples within [-1, 1].
    body_ += "    tensor<fp32, [1, 1, " + s(L) + "]> audio_values = clip(x = " + x + ", alpha = fp32(-1), beta = fp32(1));\n";
    // The body is wrapped only at the end, once every op exists, into a single main function from
    // audio_codes to audio_values.
    return "program(1.3)\n{\n  func main<ios18>(tensor<int32, [1, " + s(F) + ", 16]> audio_codes) {\n" + body_ +
           "  } -> (audio_values);\n}\n";
  }

  // Serialises the blobs in the order weight() created them.
  std::vector<uint8_t> weights() const { return test::blobFile(blobs_); }
  size_t weightBytes() const {
    size_t total = 0;
    for (const auto& b : blobs_) total += b.data.size();
    return total;
  }

 private:
  static std::string s(int64_t v) { return std::to_string(v); }
  // Writes a literal int32 tensor; for example {0, 2, 1} becomes tensor<int32, [3]>([0, 2, 1]).
  static std::string ints(std::initializer_list<int64_t> v) {
    std::string out = "tensor<int32, [" + s(int64_t(v.size())) + "]>([";
    bool first = true;
    for (int64_t x : v) out += (first ? "" : ", ") + s(x), first = false;
    return out + "])";
  }
  static std::string shape(const std::vector<int64_t>& dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + s(dims[i]);
    return out + "]";
  }
  // Values and weight constants share one counter, so every name v0, v1, … is unique in the
  // program.
  std::string tmp() { return "v" + s(next_++); }
  static std::string act(int C, int L) { return "tensor<fp32, [1, " + s(C) + ", " + s(L) + "]>"; }

  // A constant of random values in the blob file, laid out as the blob writer lays it out.
  std::string weight(const std::vector<int64_t>& dims, float scale) {
    int64_t count = 1;
    for (int64_t d : dims) count *= d;
    // Four bytes per fp32 element, so a {512, 256} table takes 524,288 bytes.
    test::Blob blob{2, std::vector<uint8_t>(size_t(count) * 4)};
    auto* f = reinterpret_cast<float*>(blob.data.data());
    // rng_() % 2001 spans 0 to 2000, so values fall on steps of 0.001 × scale within [-scale,
    // scale].
    for (int64_t i = 0; i < count; ++i) f[i] = scale * (float(rng_() % 2001) / 1000.0f - 1.0f);
    blobs_.push_back(std::move(blob));
    // This has to follow the push_back, because the record is sized from blobs_.back().
    const uint64_t offset = offsetOfLast();
    const std::string name = tmp();
    body_ += "    tensor<fp32, " + shape(dims) + "> " + name + " = const()[val = tensor<fp32, " + shape(dims) +
             ">(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + s(int64_t(offset)) + ")))];\n";
    return name;
  }
  uint64_t offsetOfLast() {
    // Header 64, then per blob a 64-byte record and its data rounded up to 64.
    const uint64_t record = end_;
    // For example, a first blob of 100 bytes gets its record at 64 and moves end_ to 64 + 64 + 128
    // = 256.
    end_ = record + 64 + (blobs_.back().data.size() + 63) / 64 * 64;
    return record;
  }

  std::string causalConv(const std::string& x, int cin, int cout, int L, int k, int dilation) {
    std::string in = x;
    // A k1 conv is left unpadded. Otherwise (k − 1) × dilation zeros go only before the sequence,
    // so the valid conv keeps length L and sees no later samples; k7 with dilation 9 pads 54.
    if (k > 1) {
      in = tmp();
      body_ += "    tensor<fp32, [1, " + s(cin) + ", " + s(L + (k - 1) * dilation) + "]> " + in + " = pad(x = " + x + ", pad = " +
               ints({0, 0, 0, 0, (k - 1) * dilation, 0}) + ", mode = string(\"constant\"));\n";
    }
    // The weight scale is 1/sqrt(cin × k); for cin 512 and k 3 it is 1/sqrt(1536) ≈ 0.0255.
    const std::string w = weight({cout, cin, k}, 1.0f / std::sqrt(float(cin * k))), b = weight({cout}, 0.01f), y = tmp();
    body_ += "    " + act(cout, L) + " " + y + " = conv(x = " + in + ", weight = " + w + ", bias = " + b + ", strides = " + ints({1}) +
             ", dilations = " + ints({dilation}) + ", groups = int32(1), pad_type = string(\"valid\"));\n";
    return y;
  }

  std::string upsample(const std::string& x, int cin, int cout, int L, int rate) {
    // A kernel of twice the rate makes the valid transposed conv yield (L + 1) × rate samples, and
    // the slice keeps the first L × rate of them. For L 40 and rate 8 that is 328, cut to 320.
    const std::string w = weight({cin, cout, 2 * rate}, 1.0f / std::sqrt(float(cin * 2))), b = weight({cout}, 0.01f);
    const std::string full = tmp(), y = tmp();
    body_ += "    " + act(cout, (L + 1) * rate) + " " + full + " = conv_transpose(x = " + x + ", weight = " + w + ", bias = " + b +
             ", strides = " + ints({rate}) + ", dilations = " + ints({1}) + ", groups = int32(1), pad_type = string(\"valid\"));\n";
    body_ += "    " + act(cout, L * rate) + " " + y + " = slice_by_index(x = " + full + ", begin = " + ints({0, 0, 0}) + ", end = " +
             ints({1, cout, int64_t(L) * rate}) + ");\n";
    return y;
  }

  std::string snake(const std::string& x, int C, int L) {
    // Computes x + inv × sin(alpha × x)², with alpha and inv as per-channel [1, C, 1] constants
    // that broadcast along L.
    const std::string alpha = weight({1, C, 1}, 1.0f), inv = weight({1, C, 1}, 0.5f);
    const std::string ax = binary("mul", x, alpha, C, L), sn = tmp();
    body_ += "    " + act(C, L) + " " + sn + " = sin(x = " + ax + ");\n";
    const std::string sq = binary("mul", sn, sn, C, L);
    return binary("add", x, binary("mul", sq, inv, C, L), C, L);
  }

  std::string binary(const char* op, const std::string& a, const std::string& b, int C, int L) {
    const std::string y = tmp();
    body_ += "    " + act(C, L) + " " + y + " = " + op + "(x = " + a + ", y = " + b + ");\n";
    return y;
  }

  std::string convNext(const std::string& x, int C, int L) {
    // The depthwise k7 conv (groups = C) runs on 6 zeros padded on the left. The layer norm and
    // the C → 4C → C MLP then work in [1, L, C] layout, and the result is transposed back and
    // added to x.
    const std::string padded = tmp(), dw = tmp(), tl = tmp(), norm = tmp(), h = tmp(), g = tmp(), o = tmp(), back = tmp();
    body_ += "    tensor<fp32, [1, " + s(C) + ", " + s(L + 6) + "]> " + padded + " = pad(x = " + x + ", pad = " + ints({0, 0, 0, 0, 6, 0}) +
             ", mode = string(\"constant\"));\n";
    body_ += "    " + act(C, L) + " " + dw + " = conv(x = " + padded + ", weight = " + weight({C, 1, 7}, 0.3f) + ", bias = " +
             weight({C}, 0.01f) + ", strides = " + ints({1}) + ", dilations = " + ints({1}) + ", groups = int32(" + s(C) +
             "), pad_type = string(\"valid\"));\n";
    // Putting channels last lets layer_norm over axis −1 and linear act on each time step.
    body_ += "    tensor<fp32, [1, " + s(L) + ", " + s(C) + "]> " + tl + " = transpose(x = " + dw + ", perm = " + ints({0, 2, 1}) + ");\n";
    body_ += "    tensor<fp32, [1, " + s(L) + ", " + s(C) + "]> " + norm + " = layer_norm(x = " + tl + ", axes = " + ints({-1}) +
             ", gamma = " + weight({C}, 1.0f) + ", beta = " + weight({C}, 0.01f) + ", epsilon = fp32(0.000001));\n";
    body_ += "    tensor<fp32, [1, " + s(L) + ", " + s(4 * C) + "]> " + h + " = linear(x = " + norm + ", weight = " +
             weight({4 * C, C}, 1.0f / std::sqrt(float(C))) + ", bias = " + weight({4 * C}, 0.01f) + ");\n";
    body_ += "    tensor<fp32, [1, " + s(L) + ", " + s(4 * C) + "]> " + g + " = gelu(x = " + h + ", mode = string(\"EXACT\"));\n";
    body_ += "    tensor<fp32, [1, " + s(L) + ", " + s(C) + "]> " + o + " = linear(x = " + g + ", weight = " +
             weight({C, 4 * C}, 0.5f / std::sqrt(float(C))) + ", bias = " + weight({C}, 0.01f) + ");\n";
    body_ += "    " + act(C, L) + " " + back + " = transpose(x = " + o + ", perm = " + ints({0, 2, 1}) + ");\n";
    return binary("add", x, back, C, L);
  }

  int frames_;
  int next_ = 0;
  // Starts past the 64-byte header and always marks where the next record begins.
  uint64_t end_ = 64;
  std::string body_;
  std::vector<test::Blob> blobs_;
  // A fixed seed gives the same weights for the same frame count on every run.
  std::mt19937 rng_{7};
};

// Writes the program of a `frames`-frame window ("audio_codes" [1, frames, 16] -> "audio_values"
// [1, 1, frames * 1920]) into `folder` as a compiled model folder; returns its weight bytes.
inline size_t writeRandomDecoder(const QString& folder, int frames) {
  // program() has to run before weights(), which serialises only the blobs that program() created.
  DecoderWriter writer(frames);
  const std::string program = writer.program();
  // mkpath creates the folder and its weights subfolder in one call.
  QDir().mkpath(folder + "/weights");
  QFile mil(folder + "/model.mil");
  mil.open(QIODevice::WriteOnly);
  mil.write(QByteArray::fromStdString(program));
  const std::vector<uint8_t> bytes = writer.weights();
  QFile bin(folder + "/weights/weight.bin");
  bin.open(QIODevice::WriteOnly);
  bin.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
  // Counts only the raw weight data, without header, records or padding, so the result is smaller
  // than weight.bin.
  return writer.weightBytes();
}

}  // namespace parlwise::bench
