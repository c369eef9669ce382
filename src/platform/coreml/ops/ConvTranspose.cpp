// conv_transpose over one to three spatial axes: x [N, Cin, *D], weight [Cin, Cout / groups, *K].
// Every input element spreads over the full output (in - 1) * stride + (K - 1) * dilation + 1,
// of which the window starting at the leading padding is kept; an output_shape beyond the
// full extent reads zeros there. One axis without groups (the upsampling of audio networks)
// runs as one matrix product and a threaded overlap-add; the rest directly in plain C++, output
// planes shared among the threads.
#include "platform/coreml/ops/PositionGemm.h"
#include "platform/coreml/ops/Window.h"

namespace parlwise::coreml::ops {

namespace {

Window transposedWindow(OpContext& c, const mil::Shape& xs, const mil::Shape& ws) {
  if (ws.size() != xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "weight must have the rank of x");
  const auto [window, padType, pad] = windowParams(c, xs, std::vector<int64_t>(ws.begin() + 2, ws.end()));
  Window w = window;
  std::vector<int64_t> requested;
  if (c.has("output_shape")) {
    requested = c.ints("output_shape");
    if (requested.size() == xs.size()) requested.erase(requested.begin(), requested.begin() + 2);
    if (requested.size() != w.dims) c.fail(CoreMLErrorCode::shapeMismatch, "output_shape must give every spatial axis");
  }
  for (size_t a = 0; a < w.dims; ++a) {
    const size_t s = w.slot(a);
    const int64_t full = (w.in[s] - 1) * w.stride[s] + (w.kernel[s] - 1) * w.dilation[s] + 1;
    int64_t out = full;
    if (padType == "custom") {
      w.before[s] = pad[2 * a];
      out = full - pad[2 * a] - pad[2 * a + 1];
    } else if (padType != "valid") {
      out = w.in[s] * w.stride[s];
      const int64_t total = std::max<int64_t>(0, full - out);
      w.before[s] = padType == "same" ? total / 2 : total - total / 2;
    }
    if (!requested.empty()) out = requested[a];
    if (w.before[s] < 0 || out < 1) c.fail(CoreMLErrorCode::shapeMismatch, "conv_transpose computes an empty output");
    w.out[s] = out;
  }
  return w;
}

// What the overlap-add of one node needs; cols holds row (channel, tap) of batch item b at
// (channel * kernel + tap) * tapStride + b * batchStride.
struct OverlapAdd {
  int64_t batch, cout, kernel, inLength, outLength, stride, dilation, before, tapStride, batchStride;
  bool bias;
};

// dst [N, Cout, Lout] = bias + the sum of every cols value that lands on t = l * stride +
// k * dilation - before; each thread takes whole output channels. A tap's inputs
// are one contiguous row, so reads stream and the output line stays in cache.
void overlapAdd(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& p = *static_cast<const OverlapAdd*>(userdata);
  const float* cols = static_cast<const float*>(dst->src[0]->data);
  const float* bias = p.bias ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  float* out = static_cast<float*>(dst->data);
  const int64_t rows = p.batch * p.cout, per = (rows + nth - 1) / nth;
  for (int64_t r = ith * per; r < std::min(rows, (ith + 1) * per); ++r) {
    const int64_t b = r / p.cout, o = r % p.cout;
    float* line = out + r * p.outLength;
    std::fill_n(line, p.outLength, bias ? bias[o] : 0.0f);
    for (int64_t k = 0; k < p.kernel; ++k) {
      const float* taps = cols + (o * p.kernel + k) * p.tapStride + b * p.batchStride;
      const int64_t shift = k * p.dilation - p.before;  // t = l * stride + shift
      // The inputs l whose t lies in [0, outLength).
      const int64_t first = shift >= 0 ? 0 : (-shift + p.stride - 1) / p.stride;
      const int64_t last = shift >= p.outLength ? 0 : std::min(p.inLength, (p.outLength - 1 - shift) / p.stride + 1);
      for (int64_t l = first; l < last; ++l) line[l * p.stride + shift] += taps[l];
    }
  }
}

// cols = W^T x (one product over the input channels: the packed product of PositionGemm.h
// over x in place for many positions and a constant weight, else ggml's threaded kernels),
// then the overlap-add of the kernel taps into the output. A constant weight is laid out for
// the product once, when the graph is built.
ggml_tensor* matrixConvTranspose(OpContext& c, const Window& win) {
  ggml_context* ctx = c.ctx();
  const mil::Shape& xs = c.shape("x");
  const mil::Shape& ws = c.shape("weight");
  const int64_t n = xs[0], cin = xs[1], length = xs[2], cout = ws[1], k = ws[2];
  auto params = std::make_shared<OverlapAdd>(OverlapAdd{n, cout, k, length, win.out[2], win.stride[2], win.dilation[2], win.before[2],
                                                        n * length, length, c.has("bias")});
  // Weight rows (output channel, tap) of Cin values: [Cin, K * Cout] in ggml's order.
  ggml_tensor* w = nullptr;
  ggml_tensor* cols = nullptr;
  if (c.isConstant("weight")) {
    auto laid = [&] {
      const std::vector<float> f = c.constant("weight").toFloats();  // [Cin, Cout, K]
      std::vector<float> rows(f.size());
      for (int64_t i = 0; i < cin; ++i)
        for (int64_t o = 0; o < cout; ++o)
          for (int64_t t = 0; t < k; ++t) rows[size_t((o * k + t) * cin + i)] = f[size_t((i * cout + o) * k + t)];
      return rows;
    };
    if (n * length >= kPositionGemmMinPositions && positionGemmAvailable()) {
      // cols [N, Cout * K, L], channel-major as x is.
      auto packed = c.derived<PackedRows>("transposed conv rows", {"weight"}, [&] { return packRows(laid().data(), cout * k, cin, nullptr); });
      const TapWindow taps{cin, length, 1, 1, 0};
      const int64_t items = positionGemmItems(*packed, n, length);
      cols = kernelNode(c, {dense(c, "x")}, {xs}, {n, cout * k, length}, [packed, taps, items, length](const KernelArgs& a) {
        const auto [first, last] = a.share(items);
        positionGemm(*packed, taps, a.in[0], a.out, length, first, last);
      }, true);
      params->tapStride = length;
      params->batchStride = cout * k * length;
    } else {
      w = c.derivedTensor(c.derived<mil::HostTensor>("transposed conv laid rows", {"weight"},
                                                     [&] { return mil::HostTensor::fromFloats(mil::DataType::Float32, {cout * k, cin}, laid()); }));
    }
  } else {
    // ggml's axis 0 is MIL's last: the weight is [K, Cout, Cin].
    ggml_tensor* raw = dense(c, "weight");
    w = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, raw, 1, 2, 0, 3)), cin, k * cout);
  }
  if (!cols) {
    ggml_tensor* x = dense(c, "x");
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [Cin, L, N]
    // The long axis as the product's rows: [L * N, K * Cout], one row per (channel, tap).
    cols = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, x, cin, length * n), w);
  }
  void* userdata = c.keep(params);
  std::vector<ggml_tensor*> args = {cols};
  if (params->bias) {
    ggml_tensor* bias = dense(c, "bias");
    args.push_back(bias->type == GGML_TYPE_F32 ? bias : ggml_cast(ctx, bias, GGML_TYPE_F32));
  }
  return ggml_custom_4d(ctx, GGML_TYPE_F32, win.out[2], cout, n, 1, args.data(), int(args.size()), overlapAdd, GGML_N_TASKS_MAX,
                        userdata);
}

}  // namespace

void registerConvTranspose(exec::OpRegistry& r) {
  r.add({"conv_transpose", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& ws = c.shape("weight");
           const Window win = transposedWindow(c, xs, ws);
           const int64_t groups = c.integer("groups", 1);
           if (groups < 1 || xs[1] % groups || ws[0] != xs[1])
             c.fail(CoreMLErrorCode::shapeMismatch, "weight expects " + std::to_string(ws[0]) + " input channels in " + std::to_string(groups) +
                                                        " groups, x has " + std::to_string(xs[1]));
           const mil::Shape out = win.outShape(xs[0], ws[1] * groups);
           if (win.dims == 1 && groups == 1) return c.setOutput(0, matrixConvTranspose(c, win), out);
           std::vector<ggml_tensor*> args = {dense(c, "x"), dense(c, "weight")};
           std::vector<mil::Shape> shapes = {xs, ws};
           if (c.has("bias")) {
             if (mil::elementCount(c.shape("bias")) != out[1]) c.fail(CoreMLErrorCode::shapeMismatch, "bias must hold one value per output channel");
             args.push_back(dense(c, "bias"));
             shapes.push_back(c.shape("bias"));
           }
           c.setOutput(0, kernelNode(c, args, shapes, out, [win, groups](const KernelArgs& a) {
                         const int64_t n = a.outShape[0], cout = a.outShape[1], cin = a.inShapes[0][1];
                         const int64_t inPerGroup = cin / groups, outPerGroup = cout / groups;
                         const int64_t inCount = win.inCount(), outCount = win.outCount(), kCount = win.kernelCount();
                         // Each thread accumulates whole output planes from their group's inputs.
                         const auto [first, last] = a.share(n * cout);
                         for (int64_t p = first; p < last; ++p) {
                           const int64_t b = p / cout, o = p % cout, g = o / outPerGroup, col = o % outPerGroup;
                           float* dst = a.out + p * outCount;
                           std::fill_n(dst, outCount, a.in.size() > 2 ? a.in[2][o] : 0.0f);
                           for (int64_t i = g * inPerGroup; i < (g + 1) * inPerGroup; ++i) {
                             const float* plane = a.in[0] + (b * cin + i) * inCount;
                             const float* kern = a.in[1] + (i * outPerGroup + col) * kCount;
                             for (int64_t z = 0; z < win.in[0]; ++z)
                               for (int64_t y = 0; y < win.in[1]; ++y)
                                 for (int64_t x = 0; x < win.in[2]; ++x) {
                                   const float v = plane[(z * win.in[1] + y) * win.in[2] + x];
                                   for (int64_t kz = 0; kz < win.kernel[0]; ++kz) {
                                     const int64_t oz = z * win.stride[0] + kz * win.dilation[0] - win.before[0];
                                     if (oz < 0 || oz >= win.out[0]) continue;
                                     for (int64_t ky = 0; ky < win.kernel[1]; ++ky) {
                                       const int64_t oy = y * win.stride[1] + ky * win.dilation[1] - win.before[1];
                                       if (oy < 0 || oy >= win.out[1]) continue;
                                       float* row = dst + (oz * win.out[1] + oy) * win.out[2];
                                       const float* krow = kern + (kz * win.kernel[1] + ky) * win.kernel[2];
                                       for (int64_t kx = 0; kx < win.kernel[2]; ++kx) {
                                         const int64_t ox = x * win.stride[2] + kx * win.dilation[2] - win.before[2];
                                         if (ox >= 0 && ox < win.out[2]) row[ox] += v * krow[kx];
                                       }
                                     }
                                   }
                                 }
                           }
                         }
                       }, true), out);
         }});
}

}  // namespace parlwise::coreml::ops
