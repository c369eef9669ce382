/*
 * Builds the depthwise convolution as a ggml graph of k shifted views of one padded input, each
 * scaled by its tap and summed; tensorFloats widens stored weights to F32, and foldBatchNorm
 * merges a following batch norm into those taps and bias.
 */
#include "ml/DepthwiseConv1d.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace parlwise::ml {

ggml_tensor* DepthwiseConv1d::operator()(ggml_context* ctx, ggml_tensor* x) const {
  const int64_t channels = taps->ne[0], k = taps->ne[1], t = x->ne[1];
  // Pads (k - 1) / 2 before and the rest after, so output i sees inputs i - pad to i - pad + k -
  // 1: k = 4 gives 1 before and 2 after.
  const int pad = int((k - 1) / 2);
  ggml_tensor* padded = ggml_pad_ext(ctx, x, 0, 0, pad, int(k - 1) - pad, 0, 0, 0, 0);  // [channels, T + k - 1]
  ggml_tensor* y = nullptr;
  for (int64_t j = 0; j < k; ++j) {
    ggml_tensor* shifted = ggml_view_2d(ctx, padded, channels, t, padded->nb[1], size_t(j) * padded->nb[1]);
    ggml_tensor* tap = ggml_view_1d(ctx, taps, channels, size_t(j) * taps->nb[1]);
    ggml_tensor* term = ggml_mul(ctx, shifted, tap);
    y = y ? ggml_add(ctx, y, term) : term;
  }
  return bias ? ggml_add(ctx, y, bias) : y;
}

std::vector<float> tensorFloats(const TensorView& t) {
  const int64_t n = t.elements();
  std::vector<float> out(static_cast<size_t>(n));
  switch (t.dtype) {
    case DType::F32: std::memcpy(out.data(), t.data, size_t(n) * 4); break;
    case DType::F16: {
      const auto* src = reinterpret_cast<const ggml_fp16_t*>(t.data);
      for (int64_t i = 0; i < n; ++i) out[size_t(i)] = ggml_fp16_to_fp32(src[i]);
      break;
    }
    case DType::BF16: {
      const auto* src = reinterpret_cast<const uint16_t*>(t.data);
      for (int64_t i = 0; i < n; ++i) {
        // A bf16 value is the top 16 bits of an F32, so shifting it up widens it exactly.
        const uint32_t bits = uint32_t(src[i]) << 16;
        std::memcpy(&out[size_t(i)], &bits, 4);
      }
      break;
    }
    case DType::F64: {
      const auto* src = reinterpret_cast<const double*>(t.data);
      for (int64_t i = 0; i < n; ++i) out[size_t(i)] = float(src[i]);
      break;
    }
    default: throw std::invalid_argument("not a float tensor: " + t.name);
  }
  return out;
}

void foldBatchNorm(std::vector<float>& taps, std::vector<float>& bias, const std::vector<float>& gamma,
                   const std::vector<float>& beta, const std::vector<float>& mean, const std::vector<float>& var,
                   float eps) {
  const size_t channels = bias.size(), k = taps.size() / channels;
  for (size_t c = 0; c < channels; ++c) {
    // Example: gamma 2, var 3 and eps 1 give s = 1, so bias 5, mean 1 and beta 0.5 become bias
    // 4.5.
    const float s = gamma[c] / std::sqrt(var[c] + eps);
    for (size_t j = 0; j < k; ++j) taps[j * channels + c] *= s;
    bias[c] = (bias[c] - mean[c]) * s + beta[c];
  }
}

}  // namespace parlwise::ml
