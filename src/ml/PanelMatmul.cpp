#include "ml/PanelMatmul.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "ml/JobCounter.h"
#include "ml/PanelKernels.h"

namespace parlwise::ml {

namespace {

// Below this many columns ggml's product keeps up: widening a panel would not pay.
constexpr int64_t kMinColumns = 16;
// Columns one widened panel is multiplied against before the next panel: a convolution's
// thousands of columns in one run are read from memory once per panel.
constexpr int64_t kRunColumns = 384;

int64_t flatColumns(const ggml_tensor* t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

std::optional<panel::RowType> rowType(ggml_type t) {
  switch (t) {
    case GGML_TYPE_F16: return panel::RowType::f16;
    case GGML_TYPE_BF16: return panel::RowType::bf16;
    case GGML_TYPE_Q8_0: return panel::RowType::q8_0;
    case GGML_TYPE_Q4_1: return panel::RowType::q4_1;
    case GGML_TYPE_Q5_1: return panel::RowType::q5_1;
    default: return std::nullopt;
  }
}

// What an operation computes beyond the product, carried in ggml's userdata word: the
// convolution stride (0 for a plain product), erf GELU, and the zero border of a convolution's
// result.
struct Options {
  int stride = 0;
  bool gelu = false;
  int border = 0;
};

void* encode(Options o) { return reinterpret_cast<void*>(intptr_t(o.stride) | intptr_t(o.gelu) << 8 | intptr_t(o.border) << 16); }

Options decode(const void* userdata) {
  const auto bits = reinterpret_cast<intptr_t>(userdata);
  return {int(bits & 0xFF), bool(bits >> 8 & 1), int(bits >> 16 & 0xFF)};
}

// Column i (a flat index over ne1..ne3) of x, stepping `stride` elements along ne1 and ne2.
const char* column(const ggml_tensor* x, int64_t i, int64_t ne1, int64_t ne2, int stride) {
  const int64_t i1 = i % ne1, i2 = (i / ne1) % ne2, i3 = i / (ne1 * ne2);
  return static_cast<const char*>(x->data) + i1 * stride * x->nb[1] + i2 * stride * x->nb[2] + i3 * x->nb[3];
}

// Where result column i (a flat index over the pixels inside the border) goes.
float* resultColumn(const ggml_tensor* dst, int64_t i, int64_t ne1, int64_t ne2, int border) {
  const int64_t i1 = i % ne1, i2 = (i / ne1) % ne2, i3 = i / (ne1 * ne2);
  return reinterpret_cast<float*>(static_cast<char*>(dst->data) + (i1 + border) * dst->nb[1] +
                                  (i2 + border) * dst->nb[2] + i3 * dst->nb[3]);
}

// This thread's share of the border pixels of a convolution's result, zeroed.
void clearBorder(ggml_tensor* dst, int border, int ith, int nth) {
  const int64_t w = dst->ne[1], h = dst->ne[2], pixels = w * h * dst->ne[3];
  for (int64_t i = ith; i < pixels; i += nth) {
    const int64_t x = i % w, y = (i / w) % h;
    if (x >= border && x < w - border && y >= border && y < h - border) continue;
    std::fill_n(reinterpret_cast<float*>(static_cast<char*>(dst->data) + i * dst->nb[1]), dst->ne[0], 0.f);
  }
}

// dst = src[0] (the weights) times the columns of src[1], plus src[2] (a bias) when present.
void productOp(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* bias = dst->src[2];
  const Options o = decode(userdata);
  const bool conv = o.stride > 0;
  const int64_t in = w->ne[0], kw = conv ? w->ne[1] : 1, kh = conv ? w->ne[2] : 1;
  const int64_t m = dst->ne[0];
  // Pixels inside the border, in the result's order.
  const int64_t ne1 = dst->ne[1] - 2 * o.border, ne2 = dst->ne[2] - 2 * o.border, n = ne1 * ne2 * dst->ne[3];
  if (o.border) clearBorder(dst, o.border, ith, nth);
  // The taps of a kernel row are adjacent in memory when channels fill each pixel: one run each.
  const bool rowRuns = conv && x->nb[1] == size_t(in) * sizeof(float);
  std::vector<int64_t> offsets;
  for (int64_t ty = 0; ty < kh; ++ty)
    for (int64_t tx = 0; tx < (rowRuns ? 1 : kw); ++tx) offsets.push_back(int64_t(tx * x->nb[1] + ty * x->nb[2]));

  // Jobs are one panel of rows by one run of columns; enough of them to even out the threads,
  // and runs short enough that the activations they read stay in the caches between panels.
  // Each job widens its panel afresh, so no more runs than that.
  const int64_t step = panel::jobRows();
  const int64_t panels = (m + step - 1) / step;
  const int64_t balanced = (3 * nth + panels - 1) / panels, cached = (n + kRunColumns - 1) / kRunColumns;
  const int64_t runs = std::clamp<int64_t>(std::max(balanced, cached), 1, (n + 47) / 48);
  const int64_t perRun = (n + runs - 1) / runs;
  const int64_t jobs = panels * runs;
  thread_local std::vector<const char*> columns;
  thread_local std::vector<float*> results;
  const panel::Product p{static_cast<const uint8_t*>(w->data), *rowType(w->type), int64_t(w->nb[conv ? 3 : 1]), m,
                        int64_t(offsets.size()), rowRuns ? kw * in : in, offsets.data(), nullptr, nullptr,
                        bias ? static_cast<const float*>(bias->data) : nullptr, o.gelu};
  int64_t loaded = -1;
  JobCounter counter(dst);
  for (int64_t job = counter.claim(); job < jobs; job = counter.claim()) {
    const int64_t run = job / panels, panel = job % panels;
    const int64_t begin = run * perRun, count = std::min(n, begin + perRun) - begin;
    if (count <= 0) continue;
    if (run != loaded) {
      columns.resize(size_t(count));
      results.resize(size_t(count));
      for (int64_t j = 0; j < count; ++j) {
        columns[size_t(j)] = column(x, begin + j, conv ? ne1 : x->ne[1], conv ? ne2 : x->ne[2], conv ? o.stride : 1);
        results[size_t(j)] = resultColumn(dst, begin + j, ne1, ne2, o.border);
      }
      loaded = run;
    }
    panel::Product q = p;
    q.columns = columns.data();
    q.results = results.data();
    const int64_t row = panel * step;
    panel::multiply(q, row, std::min(m, row + step), count);
  }
  counter.leave(nth);
}

// x's values through erf GELU, split among the threads.
void geluOp(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst), per = (n / nth + 7) / 8 * 8;
  const int64_t begin = std::min(n, per * ith), end = ith == nth - 1 ? n : std::min(n, begin + per);
  panel::geluErf(static_cast<const float*>(x->data) + begin, static_cast<float*>(dst->data) + begin, end - begin);
}

}  // namespace

// Here, not beside the kernels: that file is compiled for AVX2 throughout.
bool panel::kernelsSupported() {
#if defined(__x86_64__) && defined(__GNUC__)
  // F16C from CPUID: clang's __builtin_cpu_supports does not know the name.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                                __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
  return supported;
#else
  return false;
#endif
}

bool panelProductApplies(const ggml_tensor* w, const ggml_tensor* x) {
  return panel::kernelsSupported() && rowType(w->type) && ggml_is_contiguous(w) && x->type == GGML_TYPE_F32 &&
         x->nb[0] == sizeof(float) && flatColumns(x) >= kMinColumns;
}

ggml_tensor* panelProduct(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, bool gelu) {
  GGML_ASSERT(panelProductApplies(w, x) && x->ne[0] == w->ne[0]);
  GGML_ASSERT(!bias || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == w->ne[1]));
  ggml_tensor* operands[] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], operands, bias ? 3 : 2, productOp,
                        GGML_N_TASKS_MAX, encode({0, gelu, 0}));
}

ggml_tensor* panelConv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride, bool gelu,
                         int border) {
  GGML_ASSERT((kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_BF16) && ggml_is_contiguous(kernel) && x->type == GGML_TYPE_F32 &&
              x->ne[0] == kernel->ne[0] && x->nb[0] == sizeof(float) && stride > 0 && stride < 256 && border >= 0 && border < 256);
  GGML_ASSERT(!bias || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == kernel->ne[3]));
  const int64_t ow = (x->ne[1] - kernel->ne[1]) / stride + 1, oh = (x->ne[2] - kernel->ne[2]) / stride + 1;
  ggml_tensor* operands[] = {kernel, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, kernel->ne[3], ow + 2 * border, oh + 2 * border, x->ne[3], operands,
                        bias ? 3 : 2, productOp, GGML_N_TASKS_MAX, encode({stride, gelu, border}));
}

ggml_tensor* panelGeluErf(ggml_context* ctx, ggml_tensor* x) {
  GGML_ASSERT(panel::kernelsSupported() && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
  return ggml_map_custom1(ctx, x, geluOp, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace parlwise::ml
