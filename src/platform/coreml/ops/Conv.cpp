// conv over one to three spatial axes: x [N, Cin, *D], weight [Cout, Cin / groups, *K]. A
// handful of output positions without groups runs as a direct product with the weight rows.
// One axis without groups over many positions with stride 1 and constant weights runs the
// packed product of PositionGemm.h; otherwise one axis runs as one matrix product over a
// strided view of x (im2col when both stride and dilation exceed 1), two axes as im2col and a
// matrix product;
// the rest (grouped, depthwise, three axes) directly in plain C++, output planes shared among
// the threads.
#include <algorithm>
#include <array>
#include <vector>

#include "platform/coreml/ops/PositionGemm.h"
#include "platform/coreml/ops/SmallProducts.h"
#include "platform/coreml/ops/Window.h"

namespace parlwise::coreml::ops {

namespace {

// Direct convolution; padding reads as zeros.
ggml_tensor* directConv(OpContext& c, const Window& win, int64_t groups) {
  const mil::Shape& xs = c.shape("x");
  const mil::Shape& ws = c.shape("weight");
  const mil::Shape out = win.outShape(xs[0], ws[0]);
  std::vector<ggml_tensor*> args = {dense(c, "x"), dense(c, "weight")};
  std::vector<mil::Shape> shapes = {xs, ws};
  if (c.has("bias")) {
    args.push_back(dense(c, "bias"));
    shapes.push_back(c.shape("bias"));
  }
  return kernelNode(c, args, shapes, out, [win, groups](const KernelArgs& a) {
    const int64_t n = a.outShape[0], cout = a.outShape[1], cin = a.inShapes[1][1];
    const int64_t perGroup = cout / groups, inCount = win.inCount(), kCount = win.kernelCount();
    // Each thread computes whole output planes.
    const auto [first, last] = a.share(n * cout);
    float* dst = a.out + first * win.outCount();
    for (int64_t p = first; p < last; ++p) {
      const int64_t b = p / cout, o = p % cout, g = o / perGroup;
      for (int64_t z = 0; z < win.out[0]; ++z)
        for (int64_t y = 0; y < win.out[1]; ++y)
          for (int64_t x = 0; x < win.out[2]; ++x) {
            float acc = a.in.size() > 2 ? a.in[2][o] : 0.0f;
            for (int64_t i = 0; i < cin; ++i) {
              const float* plane = a.in[0] + (b * cin * groups + g * cin + i) * inCount;
              const float* kern = a.in[1] + (o * cin + i) * kCount;
              for (int64_t kz = 0; kz < win.kernel[0]; ++kz) {
                const int64_t iz = z * win.stride[0] - win.before[0] + kz * win.dilation[0];
                if (iz < 0 || iz >= win.in[0]) continue;
                for (int64_t ky = 0; ky < win.kernel[1]; ++ky) {
                  const int64_t iy = y * win.stride[1] - win.before[1] + ky * win.dilation[1];
                  if (iy < 0 || iy >= win.in[1]) continue;
                  const float* row = plane + (iz * win.in[1] + iy) * win.in[2];
                  const float* krow = kern + (kz * win.kernel[1] + ky) * win.kernel[2];
                  for (int64_t kx = 0; kx < win.kernel[2]; ++kx) {
                    const int64_t ix = x * win.stride[2] - win.before[2] + kx * win.dilation[2];
                    if (ix >= 0 && ix < win.in[2]) acc += krow[kx] * row[ix];
                  }
                }
              }
            }
            *dst++ = acc;
          }
    }
  }, true);
}

// Rows of the inputs of output positions, (batch, y, x) major and (channel, ky, kx) minor,
// zero-padded to `width`, for the (batch, y) pairs [first, last); padding reads as zeros.
void gatherWindows(const float* x, const Window& win, int64_t cin, int64_t width, int64_t first, int64_t last, float* out) {
  const int64_t inH = win.in[1], inW = win.in[2], outH = win.out[1], outW = win.out[2];
  const int64_t kh = win.kernel[1], kw = win.kernel[2], used = cin * kh * kw;
  for (int64_t g = first; g < last; ++g) {
    const int64_t b = g / outH, oy = g % outH;
    for (int64_t ox = 0; ox < outW; ++ox) {
      float* dst = out + (g * outW + ox) * width;
      for (int64_t i = 0; i < cin; ++i) {
        const float* plane = x + (b * cin + i) * inH * inW;
        for (int64_t ky = 0; ky < kh; ++ky, dst += kw) {
          const int64_t iy = oy * win.stride[1] - win.before[1] + ky * win.dilation[1];
          if (iy < 0 || iy >= inH) {
            std::fill_n(dst, kw, 0.0f);
            continue;
          }
          for (int64_t kx = 0; kx < kw; ++kx) {
            const int64_t ix = ox * win.stride[2] - win.before[2] + kx * win.dilation[2];
            dst[kx] = ix >= 0 && ix < inW ? plane[iy * inW + ix] : 0.0f;
          }
        }
      }
      std::fill_n(dst, width - used, 0.0f);
    }
  }
}

// The windows of every output position as a node (see gatherWindows). Each thread writes
// whole output rows (ggml's im2col shares input channels, so its threads write into the same
// cache lines).
ggml_tensor* im2col(OpContext& c, const Window& win, int64_t width) {
  const mil::Shape& xs = c.shape("x");
  const int64_t n = xs[0], cin = xs[1];
  return kernelNode(c, {dense(c, "x")}, {xs}, {n * win.out[1] * win.out[2], width}, [=](const KernelArgs& a) {
    const auto [first, last] = a.share(n * win.out[1]);
    gatherWindows(a.in[0], win, cin, width, first, last, a.out);
  }, true);
}

// A convolution over a handful of output positions, with weights known at load: the windows
// gathered once, and each weight row read once against all of them, the bias added and, for
// fp16 results, rounded there. Returns the result rounded as the output's type stores it.
ggml_tensor* fewPositionsConv(OpContext& c, const Window& win) {
  const mil::Shape& xs = c.shape("x");
  const mil::Shape& ws = c.shape("weight");
  const int64_t n = xs[0], cin = xs[1], cout = ws[0], row = mil::elementCount(ws) / cout;
  const int64_t spatial = win.outCount(), rows = n * win.out[1];
  const bool round = c.outputType().dtype == mil::DataType::Float16;
  std::vector<ggml_tensor*> args = {dense(c, "x"), c.derivedTensor(c.constant("weight"))};
  std::vector<mil::Shape> shapes = {xs, {cout, row}};
  if (c.has("bias")) {
    args.push_back(dense(c, "bias"));
    shapes.push_back(c.shape("bias"));
  }
  return kernelNode(c, args, shapes, win.outShape(n, cout), [=](const KernelArgs& a) {
    constexpr int64_t kInline = 8192;
    float inlineWindows[kInline];
    std::vector<float> heap(n * spatial * row > kInline ? size_t(n * spatial * row) : 0);
    float* windows = heap.empty() ? inlineWindows : heap.data();
    gatherWindows(a.in[0], win, cin, row, 0, rows, windows);
    const auto [first, last] = a.share(cout);
    for (int64_t b = 0; b < n; ++b) {
      float* out = a.out + b * cout * spatial;
      smallProduct(a.in[1], row, first, last, windows + b * spatial * row, row, spatial, row, out, spatial);
      for (int64_t o = first; o < last; ++o) {
        float* plane = out + o * spatial;
        if (a.in.size() > 2) std::for_each(plane, plane + spatial, [v = a.in[2][o]](float& y) { y += v; });
        if (round) exec::roundToHalf(plane, plane, spatial);
      }
    }
  }, true);
}

// Up to this many weights a convolution over fewer than kFewPositions positions reads them
// directly in fp32; larger ones keep the product's compact fp16 weights.
constexpr int64_t kFewPositionsWeights = int64_t(1) << 20;

// Below this many output positions a one-axis convolution takes the im2col path: the copy is
// tiny, and the weights as the product's first operand with whole-register rows run ggml's
// fast kernel, which the strided windows (rows of kernel * Cin values) rarely can.
constexpr int64_t kFewPositions = 16;

// im2col and one matrix product, for one or two spatial axes without groups.
ggml_tensor* matrixConv(OpContext& c, const Window& win) {
  ggml_context* ctx = c.ctx();
  const mil::Shape& ws = c.shape("weight");
  const int64_t cout = ws[0], row = mil::elementCount(ws) / cout;
  // Weights as the first operand, the orientation ggml's fast matrix kernels take, with
  // the reduced axis zero-padded to whole vector registers, which those kernels need.
  const int64_t extra = (16 - row % 16) % 16;
  ggml_tensor* c2 = im2col(c, win, row + extra);  // [row + extra, positions]
  const int64_t positions = c2->ne[1];
  ggml_tensor* w2 = ggml_reshape_2d(ctx, contiguous(ctx, c.tensor("weight")), row, cout);
  // A weight known at load is laid out once: rows padded, and kept in fp16 when the
  // program computes in fp16 (its activations are fp16 values, so nothing is lost).
  const bool half = c.type("x").dtype == mil::DataType::Float16 && c.type("weight").dtype == mil::DataType::Float16;
  if (c.isConstant("weight") && (extra || half)) {
    w2 = c.derivedTensor(c.derived<mil::HostTensor>("conv padded rows", {"weight"}, [&] {
      const std::vector<float> f = c.constant("weight").toFloats();
      std::vector<float> padded(size_t((row + extra) * cout), 0.0f);
      for (int64_t o = 0; o < cout; ++o) std::copy_n(f.begin() + o * row, row, padded.begin() + o * (row + extra));
      return mil::HostTensor::fromFloats(mil::DataType::Float32, {cout, row + extra}, padded);
    }), half);
  } else if (extra) {
    w2 = ggml_pad(ctx, w2, int(extra), 0, 0, 0);
  }
  ggml_tensor* y = ggml_mul_mat(ctx, w2, c2);  // [Cout, positions]
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [positions, Cout]
  const int64_t n = c.shape("x")[0], spatial = positions / n;
  y = ggml_reshape_3d(ctx, y, spatial, n, cout);
  if (n > 1) y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
  y = ggml_reshape_3d(ctx, y, spatial, cout, n);
  if (c.has("bias")) y = rowBroadcast(ctx, y, ggml_reshape_3d(ctx, contiguous(ctx, c.tensor("bias")), 1, cout, 1), Arith::add);
  return y;
}


// A view of `t` with these sizes and strides, which may overlap: ggml sizes a view as if dense,
// so it is made small and then widened; every element it reaches lies inside `t`.
ggml_tensor* strided(ggml_context* ctx, ggml_tensor* t, std::array<int64_t, 4> ne, std::array<size_t, 4> nb) {
  ggml_tensor* v = ggml_view_1d(ctx, t, 1, 0);
  for (int i = 0; i < 4; ++i) v->ne[i] = ne[size_t(i)], v->nb[i] = nb[size_t(i)];
  return v;
}

// The leading zeros of x when x is a zero padding of the time axis alone (ggml's axis 0) of a
// dense fp32 tensor, whose source a window can read in its place; -1 otherwise.
int64_t timePadding(const ggml_tensor* x) {
  if (x->op != GGML_OP_PAD || x->src[0]->type != GGML_TYPE_F32 || !ggml_is_contiguous(x->src[0])) return -1;
  // op_params: before and after per axis, then the circular flag.
  for (int i = 2; i < 9; ++i)
    if (x->op_params[i] != 0) return -1;
  return x->op_params[0];
}

// The input of a one-axis window, its length and the zeros before it: the zeros of a padding
// just before are read as window padding, so no padded copy is made.
struct TimeInput {
  ggml_tensor* x;
  int64_t length, before;
};
TimeInput timeInput(OpContext& c, const Window& win) {
  TimeInput t{dense(c, "x"), win.in[2], win.before[2]};
  if (const int64_t lead = timePadding(t.x); lead >= 0) {
    t.x = t.x->src[0];
    t.length = t.x->ne[0];
    t.before += lead;
  }
  return t;
}

// The packed product over x in place, the output channel-major as it comes, bias included.
ggml_tensor* positionConv(OpContext& c, const Window& win) {
  const mil::Shape& ws = c.shape("weight");
  const int64_t n = c.shape("x")[0], cout = ws[0], cin = ws[1], lout = win.out[2];
  const TimeInput in = timeInput(c, win);
  const bool packedBias = c.has("bias") && c.isConstant("bias") && mil::elementCount(c.shape("bias")) == cout;
  auto pack = [&] {
    const std::vector<float> bias = packedBias ? c.constant("bias").toFloats() : std::vector<float>{};
    const std::vector<float> f = c.constant("weight").toFloats();
    return packRows(f.data(), cout, cin * win.kernel[2], packedBias ? bias.data() : nullptr);
  };
  auto w = packedBias ? c.derived<PackedRows>("conv rows", {"weight", "bias"}, pack) : c.derived<PackedRows>("conv rows", {"weight"}, pack);
  const TapWindow taps{cin, in.length, win.kernel[2], win.dilation[2], in.before};
  const int64_t items = positionGemmItems(*w, n, lout);
  ggml_tensor* y = kernelNode(c, {in.x}, {{n, cin, in.length}}, {n, cout, lout}, [w, taps, items, lout](const KernelArgs& a) {
    const auto [first, last] = a.share(items);
    positionGemm(*w, taps, a.in[0], a.out, lout, first, last);
  }, true);
  if (c.has("bias") && !packedBias) y = rowBroadcast(c.ctx(), y, ggml_reshape_3d(c.ctx(), contiguous(c.ctx(), c.tensor("bias")), 1, cout, 1), Arith::add);
  return y;
}

// One axis with stride 1 or dilation 1, without groups: one matrix product over a strided view
// of x itself, so no im2col copy (kernel times the input) is ever held. x is laid out
// channel-minor in blocks, one per batch item and dilation residue, each block holding that
// residue's positions in order; the inputs of an output are then one run of kernel * Cin values.
// Rows are taken at one stride across all blocks: the few that straddle two blocks are computed
// and dropped, which keeps the weights a single operand. The row count is rounded up to whole
// tiles of ggml's fast product (which takes no other), reading zeros past the last block.
ggml_tensor* windowedConv(OpContext& c, const Window& win) {
  ggml_context* ctx = c.ctx();
  const mil::Shape& ws = c.shape("weight");
  const int64_t n = c.shape("x")[0], cin = ws[1], cout = ws[0];
  const int64_t k = win.kernel[2], s = win.stride[2], d = win.dilation[2], lout = win.out[2];
  const int64_t rows = (lout + d - 1) / d;  // outputs per block
  const int64_t block = d > 1 ? rows + k - 1 : ((rows - 1) * s + k + s - 1) / s * s;  // positions per block
  const int64_t blocks = n * d, perBlock = block / s;
  const int64_t needed = (blocks * block - k) / s + 1;
  // Small products gain nothing from whole tiles; rounding them up only adds work.
  const int64_t total = needed >= 256 ? (needed + 15) / 16 * 16 : needed;
  const int64_t positions = std::max(blocks * block, (total - 1) * s + k);

  // [N, Cin, L] -> [positions, Cin]: padded, split by residue and transposed in one pass.
  // Plain names, not a structured binding: clang 14 cannot capture those.
  const TimeInput timed = timeInput(c, win);
  ggml_tensor* const x = timed.x;
  const int64_t in = timed.length, before = timed.before;
  ggml_tensor* xt = kernelNode(c, {x}, {{n, cin, in}}, {positions, cin}, [=](const KernelArgs& a) {
    constexpr int64_t tile = 32;
    const int64_t tiles = (positions + tile - 1) / tile;
    const auto [first, last] = a.share(tiles);
    for (int64_t t = first; t < last; ++t) {
      const int64_t p0 = t * tile, p1 = std::min(positions, p0 + tile);
      for (int64_t i0 = 0; i0 < cin; i0 += tile) {
        const int64_t i1 = std::min(cin, i0 + tile);
        for (int64_t p = p0; p < p1; ++p) {
          float* dst = a.out + p * cin;
          const int64_t blk = p / block, b = blk / d;
          // Position within the padded input of that batch item and residue.
          const int64_t q = (blk % d) + (p % block) * d - before;
          if (blk >= blocks || q < 0 || q >= in) {
            std::fill(dst + i0, dst + i1, 0.0f);
            continue;
          }
          const float* src = a.in[0] + b * cin * in + q;
          for (int64_t i = i0; i < i1; ++i) dst[i] = src[i * in];
        }
      }
    }
  }, true);
  const size_t rowStride = xt->nb[1] * size_t(s);
  ggml_tensor* windows = strided(ctx, xt, {k * cin, total, 1, 1}, {xt->nb[0], rowStride, rowStride * size_t(total), rowStride * size_t(total)});

  // Weight rows in the windows' order: kernel tap major, input channel minor.
  ggml_tensor* w = nullptr;
  if (c.isConstant("weight")) {
    w = c.derivedTensor(c.derived<mil::HostTensor>("conv tap-major rows", {"weight"}, [&] {
      const std::vector<float> f = c.constant("weight").toFloats();
      std::vector<float> laid(f.size());
      for (int64_t o = 0; o < cout; ++o)
        for (int64_t i = 0; i < cin; ++i)
          for (int64_t t = 0; t < k; ++t) laid[size_t((o * k + t) * cin + i)] = f[size_t((o * cin + i) * k + t)];
      return mil::HostTensor::fromFloats(mil::DataType::Float32, {cout, k * cin}, laid);
    }));
  } else {
    ggml_tensor* raw = ggml_reshape_3d(ctx, contiguous(ctx, c.tensor("weight")), k, cin, cout);
    w = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, raw, 1, 0, 2, 3)), k * cin, cout);
  }

  ggml_tensor* y = ggml_mul_mat(ctx, windows, w);  // [total, Cout]
  if (blocks == 1) {
    y = ggml_view_3d(ctx, y, lout, cout, 1, y->nb[1], y->nb[1] * size_t(cout), 0);
  } else {
    // [rows, d, N, Cout] -> [d, rows, Cout, N]: positions interleaved again, batch outermost.
    const size_t f = sizeof(float), stride = f * size_t(perBlock);
    ggml_tensor* parts = strided(ctx, y, {rows, d, n, cout}, {f, stride, stride * size_t(d), y->nb[1]});
    y = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, parts, 1, 0, 3, 2)), d * rows, cout, n);
    if (d * rows != lout) y = ggml_view_3d(ctx, y, lout, cout, n, y->nb[1], y->nb[2], 0);
  }
  if (c.has("bias")) y = rowBroadcast(ctx, y, ggml_reshape_3d(ctx, contiguous(ctx, c.tensor("bias")), 1, cout, 1), Arith::add);
  return y;
}

}  // namespace

void registerConv(exec::OpRegistry& r) {
  r.add({"conv", [](OpContext& c) {
           const mil::Shape& xs = c.type("x").shape;
           const mil::Shape& ws = c.type("weight").shape;
           if (ws.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "weight must have the rank of x");
           const int64_t groups = c.integer("groups", 1);
           if (groups < 1 || xs[1] % groups || ws[0] % groups || ws[1] * groups != xs[1])
             c.fail(CoreMLErrorCode::shapeMismatch, "weight expects " + std::to_string(ws[1]) + " input channels per group of " +
                                                        std::to_string(groups) + ", x has " + std::to_string(xs[1]));
           const Window win = forwardWindow(c, xs, std::vector<int64_t>(ws.begin() + 2, ws.end()));
           const mil::Shape out = win.outShape(xs[0], ws[0]);
           ggml_tensor* y = nullptr;
           if (groups == 1 && win.dims <= 2 && xs[0] * win.outCount() < kFewPositions && c.isConstant("weight") &&
               mil::elementCount(ws) <= kFewPositionsWeights)
             return c.setRoundedOutput(0, fewPositionsConv(c, win), out);
           if (groups > 1 || win.dims > 2)
             y = directConv(c, win, groups);
           else if (win.dims == 1 && win.stride[2] == 1 && xs[0] * win.out[2] >= kPositionGemmMinPositions && c.isConstant("weight") &&
                    positionGemmAvailable())
             y = positionConv(c, win);
           else if (win.dims == 1 && (win.stride[2] == 1 || win.dilation[2] == 1) &&
                    (xs[0] * win.out[2] >= kFewPositions || mil::elementCount(ws) / ws[0] % 16 == 0))
             y = reshapeTo(c, windowedConv(c, win), out);
           else
             y = reshapeTo(c, matrixConv(c, win), out);
           c.setOutput(0, y, out);
         }});
}

}  // namespace parlwise::coreml::ops
