#include "ml/Int8Matmul.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ml/Int8Kernels.h"
#include "ml/FlatRows.h"
#include "ml/JobCounter.h"
#include "ml/RmsNormRow.h"
#include "ml/SoftmaxExp.h"

namespace parlwise::ml {

namespace {

constexpr int32_t kPackedMark = 0x38493850;  // tags a leaf tensor's unused operation parameters

// [begin, end) of `count` items for thread `ith` of `nth`, in whole multiples of `grain`.
std::pair<int64_t, int64_t> share(int64_t count, int ith, int nth, int64_t grain) {
  const int64_t units = (count + grain - 1) / grain;
  const int64_t per = (units + nth - 1) / nth;
  const int64_t begin = std::min(count, ith * per * grain), end = std::min(count, (ith + 1) * per * grain);
  return {begin, end};
}

// A product's threads take chunks of its groups as they come free, so that one the system sets
// aside for a moment holds up no one.
constexpr int64_t kChunksPerThread = 8;
// One token's chunks read at most this much: the last chunk out sets the product's end, and one
// of the output projection's (152k rows) would otherwise be 5 MB, 0.25 ms of one core's reading.
constexpr size_t kMostChunkBytes = size_t(1) << 20;
// The norm's epsilon sits past ggml's custom-operation record and before the job counter.
constexpr int kEpsParam = 8;
static_assert(kEpsParam * sizeof(int32_t) >= sizeof(void (*)()) + sizeof(int64_t) + sizeof(void*));

int64_t flatColumns(const ggml_tensor* t) { return t->ne[1] * t->ne[2] * t->ne[3]; }


void quantizeOp(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t k = x->ne[0];
  const auto [begin, end] = share(flatColumns(x), ith, nth, 1);
  for (int64_t i = begin; i < end; ++i)
    int8::kernels()->quantizeActivations(flatRow(x, i), 0, 1, k, static_cast<uint8_t*>(dst->data) + size_t(i) * dst->nb[1]);
}

// As ggml's RMS norm computes it, so that fusing it changes no bit.
void rmsNormed(const float* x, const ggml_tensor* weight, float eps, int64_t k, float* out) {
  const float scale = rmsScale(x, k, eps);
  const auto* w = static_cast<const float*>(weight->data);
  for (int64_t i = 0; i < k; ++i) out[i] = x[i] * scale * w[i];
}

#if defined(__x86_64__) && defined(__GNUC__)
// silu(gate) * values = gate * sigmoid(gate) * values, the sigmoid from e^-|gate| alone (so
// that e^x is taken where it is accurate, x <= 0). k is whole blocks of the packing, so whole
// registers.
__attribute__((target("avx512f,fma"))) void swiglu(const float* gate, const float* values, int64_t k, float* out) {
  static_assert(int8::kBlock % 16 == 0);
  const __m512 one = _mm512_set1_ps(1.f), zero = _mm512_setzero_ps();
  for (int64_t i = 0; i < k; i += 16) {
    const __m512 g = _mm512_loadu_ps(gate + i);
    const __m512 e = exp16(_mm512_sub_ps(zero, _mm512_abs_ps(g)));  // e^-|g|
    const __m512 sigmoid = _mm512_mask_div_ps(_mm512_div_ps(one, _mm512_add_ps(one, e)), _mm512_cmp_ps_mask(g, zero, _CMP_LT_OQ),
                                              e, _mm512_add_ps(one, e));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_mul_ps(g, sigmoid), _mm512_loadu_ps(values + i)));
  }
}
bool gatedKernelRuns() {
  static const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return runs;
}
#else
void swiglu(const float*, const float*, int64_t, float*) {}
bool gatedKernelRuns() { return false; }
#endif

void addResidual(const ggml_tensor* residual, const int8::Product& p, int64_t rowBegin, int64_t rowEnd) {
  for (int64_t t = 0; t < p.tokens; ++t) {
    const float* r = flatRow(residual, t);
    float* y = p.y + size_t(t) * p.yStride;
    for (int64_t i = rowBegin; i < rowEnd; ++i) y[i] += r[i];
  }
}

// src[1] is either the quantised activations or, for one token, the float input: each thread
// then quantises it for itself (normalised first where src[2] is a norm's weight, or the SwiGLU
// taken of a gated input), which costs less than an operation and its barrier. src[3] is a
// residual to add, or null.
void productOp(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* norm = dst->src[2];
  const ggml_tensor* residual = dst->src[3];
  const int8::Kernels& kernels = *int8::kernels();
  const int64_t k = packedInt8Inputs(w);
  const uint8_t* activations = static_cast<const uint8_t*>(x->data);
  if (x->type == GGML_TYPE_F32) {
    thread_local std::vector<uint8_t> own;
    own.resize(int8::activationRowBytes(k));
    const float* input = flatRow(x, 0);
    if (x->ne[0] == 2 * k) {  // a gated input: only then is x wider than the product
      thread_local std::vector<float> gated;
      gated.resize(size_t(k));
      swiglu(input, input + k, k, gated.data());
      input = gated.data();
    } else if (norm) {
      thread_local std::vector<float> normed;
      normed.resize(size_t(k));
      float eps;
      std::memcpy(&eps, &dst->op_params[kEpsParam], sizeof(float));
      rmsNormed(input, norm, eps, k, normed.data());
      input = normed.data();
    }
    kernels.quantizeActivations(input, 0, 1, k, own.data());
    activations = own.data();
  }
  const int8::Product p{static_cast<const uint8_t*>(w->data), k, packedInt8Outputs(w), activations,
                        x->type == GGML_TYPE_F32 ? 1 : flatColumns(x), static_cast<float*>(dst->data),
                        size_t(dst->nb[1] / sizeof(float))};
  const int64_t groups = w->ne[1], grain = p.tokens == 1 ? 1 : kernels.manyTokenGrain;
  const int64_t units = (groups + grain - 1) / grain;
  int64_t chunk = grain * std::max<int64_t>(1, units / (kChunksPerThread * nth));
  if (p.tokens == 1) chunk = std::clamp<int64_t>(int64_t(kMostChunkBytes / size_t(w->nb[1])), 1, chunk);
  JobCounter jobs(dst);
  for (int64_t begin = jobs.claim() * chunk; begin < groups; begin = jobs.claim() * chunk) {
    const int64_t end = std::min(groups, begin + chunk);
    kernels.multiply(p, begin, end);
    if (residual) addResidual(residual, p, begin * int8::kGroupRows, std::min(p.rows, end * int8::kGroupRows));
  }
  jobs.leave(nth);
}

void rowsOp(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* ids = dst->src[1];
  const auto [begin, end] = share(ids->ne[0], ith, nth, 1);
  for (int64_t i = begin; i < end; ++i) {
    const int32_t id = *reinterpret_cast<const int32_t*>(static_cast<const char*>(ids->data) + i * ids->nb[0]);
    GGML_ASSERT(id >= 0 && id < packedInt8Outputs(w));
    dequantizePackedRow(w, id, reinterpret_cast<float*>(static_cast<char*>(dst->data) + i * dst->nb[1]));
  }
}

}  // namespace

bool packedInt8Available() {
  static const bool available = [] {
    const char* env = std::getenv("PARLWISE_ML_INT8");
    return int8::kernelsSupported() && !(env && std::strcmp(env, "0") == 0);
  }();
  return available;
}

const char* packedInt8Layout() { return packedInt8Available() ? int8::kLayoutTag : "none"; }

ggml_tensor* newPackedInt8(ggml_context* ctx, int64_t k, int64_t rows) {
  GGML_ASSERT(k % int8::kBlock == 0 && k <= INT32_MAX && rows <= INT32_MAX);
  const int64_t groups = (rows + int8::kGroupRows - 1) / int8::kGroupRows;
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, int64_t(int8::groupBytes(k)), groups);
  t->op_params[0] = kPackedMark;
  t->op_params[1] = int32_t(k);
  t->op_params[2] = int32_t(rows);
  return t;
}

bool isPackedInt8(const ggml_tensor* t) {
  return t && t->type == GGML_TYPE_I8 && t->op == GGML_OP_NONE && t->op_params[0] == kPackedMark;
}
int64_t packedInt8Inputs(const ggml_tensor* t) { return t->op_params[1]; }
int64_t packedInt8Outputs(const ggml_tensor* t) { return t->op_params[2]; }

void packQ8_0Group(const uint8_t* q8, size_t q8RowBytes, int64_t rows, int64_t k, uint8_t* dst) {
  constexpr size_t kQ8Block = 2 + int8::kBlock;  // F16 scale, 32 values
  std::memset(dst, 0, int8::groupBytes(k));
  for (int64_t b = 0; b < k / int8::kBlock; ++b) {
    uint8_t* out = dst + size_t(b) * int8::kBlockBytes;
    for (int64_t lane = 0; lane < std::min<int64_t>(rows, int8::kGroupRows); ++lane) {
      const uint8_t* block = q8 + size_t(lane) * q8RowBytes + size_t(b) * kQ8Block;
      std::memcpy(out + int8::kScalesOffset + 2 * lane, block, 2);
      for (int j = 0; j < int8::kBlock; ++j)
        out[size_t(j / 4) * 64 + size_t(lane) * 4 + size_t(j % 4)] = uint8_t(int(int8_t(block[2 + j])) + 128);
    }
  }
}

void dequantizePackedRow(const ggml_tensor* w, int64_t row, float* out) {
  const int64_t k = packedInt8Inputs(w);
  const int64_t lane = row % int8::kGroupRows;
  const auto* group = static_cast<const uint8_t*>(w->data) + size_t(row / int8::kGroupRows) * w->nb[1];
  for (int64_t b = 0; b < k / int8::kBlock; ++b) {
    const uint8_t* in = group + size_t(b) * int8::kBlockBytes;
    ggml_fp16_t d;
    std::memcpy(&d, in + int8::kScalesOffset + 2 * lane, 2);
    const float scale = ggml_fp16_to_fp32(d);
    for (int j = 0; j < int8::kBlock; ++j)
      out[b * int8::kBlock + j] = scale * float(int(in[size_t(j / 4) * 64 + size_t(lane) * 4 + size_t(j % 4)]) - 128);
  }
}

ggml_tensor* packedInt8Product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const ProductExtras& extras) {
  const int64_t k = packedInt8Inputs(w);
  GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] == (extras.gatedInput ? 2 * k : k));
  GGML_ASSERT(!extras.gatedInput || (gatedKernelRuns() && flatColumns(x) == 1 && !extras.normWeight));
  ggml_tensor* norm = extras.normWeight;
  ggml_tensor* residual = extras.residual;
  GGML_ASSERT(!norm || (flatColumns(x) == 1 && norm->type == GGML_TYPE_F32 && ggml_is_contiguous(norm) && ggml_nelements(norm) == k));
  GGML_ASSERT(!residual || (residual->type == GGML_TYPE_F32 && residual->nb[0] == sizeof(float) &&
                            residual->ne[0] == packedInt8Outputs(w) && flatColumns(residual) == flatColumns(x)));
  ggml_tensor* xq = x;
  if (flatColumns(x) > 1) {
    ggml_tensor* args[] = {x};
    xq = ggml_custom_4d(ctx, GGML_TYPE_I8, int64_t(int8::activationRowBytes(k)), flatColumns(x), 1, 1, args, 1, quantizeOp,
                        GGML_N_TASKS_MAX, nullptr);
  }
  ggml_tensor* operands[] = {w, xq, norm, residual};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, packedInt8Outputs(w), x->ne[1], x->ne[2], x->ne[3], operands,
                                  residual ? 4 : norm ? 3 : 2, productOp, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kEpsParam], &extras.normEps, sizeof(float));
  return y;
}

bool int8GatedInputRuns() { return gatedKernelRuns(); }

ggml_tensor* packedInt8Rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids) {
  GGML_ASSERT(ids->type == GGML_TYPE_I32 && ggml_nrows(ids) == 1);
  ggml_tensor* args[] = {w, ids};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, packedInt8Inputs(w), ids->ne[0], 1, 1, args, 2, rowsOp, GGML_N_TASKS_MAX,
                        nullptr);
}

}  // namespace parlwise::ml
