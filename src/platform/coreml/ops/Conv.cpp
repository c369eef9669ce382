// conv over one spatial axis: x [N, Cin, L], weight [Cout, Cin / groups, K], as im2col and a
// matrix product; grouped (and depthwise) convolutions directly in plain C++.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {
std::vector<int64_t> intsOr(OpContext& c, const char* param, std::vector<int64_t> fallback) {
  return c.has(param) ? c.ints(param) : fallback;
}
}  // namespace

void registerConv(exec::OpRegistry& r) {
  r.add({"conv", [](OpContext& c) {
           ggml_context* ctx = c.ctx();
           const mil::Shape& xs = c.type("x").shape;
           const mil::Shape& ws = c.type("weight").shape;
           if (xs.size() != 3 || ws.size() != 3)
             c.fail(CoreMLErrorCode::unsupportedOperation, "only 1-D convolution (rank-3 x and weight) is supported");
           const int64_t groups = c.integer("groups", 1);
           if (groups < 1 || xs[1] % groups || ws[0] % groups || ws[1] * groups != xs[1])
             c.fail(CoreMLErrorCode::shapeMismatch, "weight expects " + std::to_string(ws[1]) + " input channels per group of " +
                                                        std::to_string(groups) + ", x has " + std::to_string(xs[1]));
           const int64_t k = ws[2];
           const int stride = int(intsOr(c, "strides", {1}).at(0));
           const int dilation = int(intsOr(c, "dilations", {1}).at(0));
           const std::string padType = c.string("pad_type", "valid");
           int64_t left = 0, right = 0;
           if (padType == "custom") {
             const auto pad = c.ints("pad");
             if (pad.size() != 2) c.fail(CoreMLErrorCode::shapeMismatch, "pad must hold two values");
             left = pad[0];
             right = pad[1];
           } else if (padType == "same" || padType == "same_lower") {
             const int64_t out = (xs[2] + stride - 1) / stride;
             const int64_t total = std::max<int64_t>(0, (out - 1) * stride + (k - 1) * dilation + 1 - xs[2]);
             left = padType == "same" ? total / 2 : total - total / 2;
             right = total - left;
           } else if (padType != "valid") {
             c.fail(CoreMLErrorCode::unsupportedOperation, "pad_type '" + padType + "' is not supported");
           }
           if (stride < 1 || dilation < 1 || left < 0 || right < 0)
             c.fail(CoreMLErrorCode::shapeMismatch, "invalid stride, dilation or padding");

           ggml_tensor* x = contiguous(ctx, c.tensor("x"));
           if (left || right) x = ggml_pad_ext(ctx, x, int(left), int(right), 0, 0, 0, 0, 0, 0);
           const int64_t padded = xs[2] + left + right;
           if (padded < (k - 1) * dilation + 1) c.fail(CoreMLErrorCode::shapeMismatch, "input shorter than the kernel");
           if (groups > 1) {
             const int64_t ol = (padded - (k - 1) * dilation - 1) / stride + 1;
             const mil::Shape out = {xs[0], ws[0], ol};
             const mil::Shape paddedShape = {xs[0], xs[1], padded};
             std::vector<ggml_tensor*> args = {x, dense(c, "weight")};
             std::vector<mil::Shape> shapes = {paddedShape, ws};
             if (c.has("bias")) {
               args.push_back(dense(c, "bias"));
               shapes.push_back(c.shape("bias"));
             }
             return c.setOutput(0, kernelNode(c, args, shapes, out, [groups, stride, dilation](const KernelArgs& a) {
                                  const int64_t n = a.outShape[0], cout = a.outShape[1], ol = a.outShape[2];
                                  const int64_t cin = a.inShapes[1][1], kk = a.inShapes[1][2], len = a.inShapes[0][2];
                                  const int64_t perGroup = cout / groups;
                                  for (int64_t b = 0; b < n; ++b)
                                    for (int64_t o = 0; o < cout; ++o) {
                                      const int64_t g = o / perGroup;
                                      for (int64_t t = 0; t < ol; ++t) {
                                        float acc = a.in.size() > 2 ? a.in[2][o] : 0.0f;
                                        for (int64_t i = 0; i < cin; ++i) {
                                          const float* xr = a.in[0] + (b * cin * groups + g * cin + i) * len + t * stride;
                                          const float* wr = a.in[1] + (o * cin + i) * kk;
                                          for (int64_t j = 0; j < kk; ++j) acc += wr[j] * xr[j * dilation];
                                        }
                                        a.out[(b * cout + o) * ol + t] = acc;
                                      }
                                    }
                                }), out);
           }
           ggml_tensor* w = contiguous(ctx, c.tensor("weight"));
           ggml_tensor* cols = ggml_im2col(ctx, w, x, stride, 0, 0, 0, dilation, 0, false, GGML_TYPE_F32);  // [Cin*K, OL, N]
           const int64_t ol = cols->ne[1], n = cols->ne[2], cout = ws[0];
           // Weights as the first operand, the orientation ggml's fast matrix kernels take, with
           // the reduced axis zero-padded to whole vector registers, which those kernels need.
           ggml_tensor* w2 = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], cout);
           ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], ol * n);
           // A weight known at load is laid out once: rows padded, and kept in fp16 when the
           // program computes in fp16 (its activations are fp16 values, so nothing is lost).
           const int64_t extra = (16 - w2->ne[0] % 16) % 16;
           const bool half = c.type("x").dtype == mil::DataType::Float16 && c.type("weight").dtype == mil::DataType::Float16;
           if (c.isConstant("weight") && (extra || half)) {
             const int64_t row = w2->ne[0];
             const std::vector<float> f = c.constant("weight").toFloats();
             std::vector<float> padded(size_t((row + extra) * cout), 0.0f);
             for (int64_t o = 0; o < cout; ++o) std::copy_n(f.begin() + o * row, row, padded.begin() + o * (row + extra));
             w2 = c.derivedTensor(mil::HostTensor::fromFloats(mil::DataType::Float32, {cout, row + extra}, padded), half);
           } else if (extra) {
             w2 = ggml_pad(ctx, w2, int(extra), 0, 0, 0);
           }
           if (extra) c2 = ggml_pad(ctx, c2, int(extra), 0, 0, 0);
           ggml_tensor* y = ggml_mul_mat(ctx, w2, c2);  // [Cout, OL*N]
           y = ggml_cont(ctx, ggml_transpose(ctx, y));                                          // [OL*N, Cout]
           y = ggml_reshape_3d(ctx, y, ol, n, cout);
           if (n > 1) y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
           y = ggml_reshape_3d(ctx, y, ol, cout, n);
           if (c.has("bias")) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, contiguous(ctx, c.tensor("bias")), 1, cout, 1));
           c.setOutput(0, y);
         }});
}

}  // namespace parlwise::coreml::ops
