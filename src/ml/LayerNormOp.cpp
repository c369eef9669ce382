/*
 * Builds one ggml custom operation that layer-normalises each row of x and applies an optional
 * weight and bias in the same pass. layerNormOpApplies checks the CPU and the operand shapes.
 * layerNormOp then places x, weight and bias as fixed sources and smuggles eps through the
 * userdata pointer. At compute time each thread takes one contiguous block of rows and calls the
 * AVX-512 or AVX2 instantiation of normRow. normRow makes three passes over a row: the sum for the
 * mean, the squared deviations, and the scaled write. Without an x86-64 GCC or clang build,
 * applies returns false and the operation aborts.
 */
#include "ml/LayerNormOp.h"

#include <cmath>

#include "ml/FlatRows.h"
#include "ml/PanelKernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "foundation/SimdLanes.h"
// Defined only on x86-64 GCC or clang builds; every kernel below and the true branch of
// layerNormOpApplies depend on it.
#define PARLWISE_LAYER_NORM_KERNELS 1
// The row kernel is written once over the vector width and flattened into each instruction
// set's function, so no vector ever crosses a call: GCC's note on vector-return ABIs is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace parlwise::ml {

namespace {

// A null tensor passes, which is how a missing weight or bias is accepted.
bool isVector(const ggml_tensor* t, int64_t n) {
  return !t || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n);
}


#ifdef PARLWISE_LAYER_NORM_KERNELS
// The lanes of an accumulator, stored by the caller, added up.
float laneSum(const float* lanes, int64_t n) {
  float s = 0.f;
  for (int64_t i = 0; i < n; ++i) s += lanes[i];
  return s;
}

// One row: its mean, the variance about the mean, then the scale, weight and bias in the pass
// that writes the row.
template <class L>
void normRow(const float* x, float* y, int64_t n, const float* w, const float* b, float eps) {
  constexpr int64_t kW = L::kWidth;
  // The largest multiple of the vector width, e.g. n = 100 with kW = 16 gives whole = 96 and a
  // scalar tail of 4.
  const int64_t whole = n / kW * kW;
  alignas(64) float lanes[kW];
  typename L::V acc = L::all(0.f);
  for (int64_t i = 0; i < whole; i += kW) acc = L::add(acc, L::load(x + i));
  L::store(lanes, acc);
  // The vector lanes are summed first, then the scalar tail is added in order.
  float sum = laneSum(lanes, kW);
  for (int64_t i = whole; i < n; ++i) sum += x[i];
  const float mean = sum / float(n);

  const typename L::V negMean = L::all(-mean);
  acc = L::all(0.f);
  for (int64_t i = 0; i < whole; i += kW) {
    const typename L::V d = L::add(L::load(x + i), negMean);
    acc = L::fma(d, d, acc);
  }
  L::store(lanes, acc);
  float squares = laneSum(lanes, kW);
  for (int64_t i = whole; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
  // The variance divides by n (not n - 1), and eps goes inside the square root.
  const float scale = 1.0f / std::sqrt(squares / float(n) + eps);

  const typename L::V s = L::all(scale);
  for (int64_t i = 0; i < whole; i += kW) {
    // Weight and bias are applied only when non-null, matching the scalar tail below.
    typename L::V v = L::mul(L::add(L::load(x + i), negMean), s);
    if (w) v = L::mul(v, L::load(w + i));
    if (b) v = L::add(v, L::load(b + i));
    L::store(y + i, v);
  }
  for (int64_t i = whole; i < n; ++i) {
    float v = (x[i] - mean) * scale;
    if (w) v *= w[i];
    if (b) v += b[i];
    y[i] = v;
  }
}

struct Rows {
  const ggml_tensor* x;
  ggml_tensor* dst;
  const float *weight, *bias;
  float eps;
};

template <class L>
void normRows(const Rows& r, int64_t first, int64_t end) {
  // Input rows come through flatRow, but output rows are written contiguously at i * ne0 floats.
  for (int64_t i = first; i < end; ++i)
    normRow<L>(flatRow(r.x, i), static_cast<float*>(r.dst->data) + i * r.x->ne[0], r.x->ne[0], r.weight, r.bias, r.eps);
}

__attribute__((target("avx2,fma"), flatten)) void normRowsAvx2(const Rows& r, int64_t first, int64_t end) {
  normRows<simd::Avx2>(r, first, end);
}
__attribute__((target("avx512f,avx2,fma"), flatten)) void normRowsAvx512(const Rows& r, int64_t first, int64_t end) {
  normRows<simd::Avx512>(r, first, end);
}

void layerNormRows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  float eps;
  static_assert(sizeof eps <= sizeof userdata);
  // eps travels as raw bits inside the userdata pointer, and the static_assert above guarantees it
  // fits.
  __builtin_memcpy(&eps, &userdata, sizeof eps);
  const Rows r{dst->src[0], dst, dst->src[1] ? static_cast<const float*>(dst->src[1]->data) : nullptr,
               dst->src[2] ? static_cast<const float*>(dst->src[2]->data) : nullptr, eps};
  // Rows are split in blocks of ceil(rows / nth), e.g. 10 rows on 4 threads gives 3, 3, 3, 1; a
  // thread whose first clamps to rows gets none.
  const int64_t rows = ggml_nrows(dst), per = (rows + nth - 1) / nth;
  const int64_t first = std::min(rows, per * ith), end = std::min(rows, first + per);
  if (panel::widestTiles() == panel::Tiles::avx512) normRowsAvx512(r, first, end);
  else normRowsAvx2(r, first, end);
}
#endif

}  // namespace

bool layerNormOpApplies(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias) {
#ifdef PARLWISE_LAYER_NORM_KERNELS
  // Requires ne0 > 0 so the mean never divides by zero, and unit-stride floats along ne0 so rows
  // can be loaded as vectors.
  return panel::kernelsSupported() && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] > 0 &&
         isVector(weight, x->ne[0]) && isVector(bias, x->ne[0]);
#else
  (void)x, (void)weight, (void)bias;
  return false;
#endif
}

ggml_tensor* layerNormOp(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
#ifdef PARLWISE_LAYER_NORM_KERNELS
  GGML_ASSERT(layerNormOpApplies(x, weight, bias));
  // Operands in a fixed place: a missing weight or bias is a null source.
  ggml_tensor* operands[] = {x, weight, bias};
  void* userdata = nullptr;
  // The inverse of the copy in layerNormRows: the float's bytes fill the start of the pointer.
  __builtin_memcpy(&userdata, &eps, sizeof eps);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], operands, 3, layerNormRows,
                        GGML_N_TASKS_MAX, userdata);
#else
  (void)ctx, (void)x, (void)weight, (void)bias, (void)eps;
  GGML_ABORT("no layer norm kernels on this CPU");
#endif
}

}  // namespace parlwise::ml
