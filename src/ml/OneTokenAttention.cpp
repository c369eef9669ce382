#include "ml/OneTokenAttention.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "ml/JobCounter.h"
#include "ml/SoftmaxExp.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PARLWISE_ONE_TOKEN_ATTENTION 1
// GCC 12 flags the undefined-vector idiom inside its own AVX-512 intrinsics headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define PARLWISE_AVX512 __attribute__((target("avx512f,f16c,fma")))
#endif

namespace parlwise::ml {

namespace {

// Query heads per key/value head that the score registers hold.
constexpr int64_t kMostGroup = 8;
// The scale sits past ggml's custom-operation record and before the job counter.
constexpr int kScaleParam = 8;
constexpr int64_t kPrefetchRows = 8;

#ifdef PARLWISE_ONE_TOKEN_ATTENTION

PARLWISE_AVX512 __m512 widen(const ggml_fp16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// out = the score-weighted sum of value rows, over total, for G query heads: the sums of 8 / G
// chunks of 16 stay in registers over all keys.
template <int G>
PARLWISE_AVX512 void valueSums(const ggml_tensor* v, const ggml_fp16_t* maskRow, int64_t c, int64_t keys, int64_t hd,
                               const float* scores, const float* total, float* out) {
  constexpr int64_t kChunks = 8 / G;
  for (int64_t first = 0; first < hd / 16; first += kChunks) {
    const int64_t chunks = first + kChunks <= hd / 16 ? kChunks : hd / 16 - first;
    __m512 acc[G][kChunks];
    for (int g = 0; g < G; ++g)
      for (int64_t i = 0; i < kChunks; ++i) acc[g][i] = _mm512_setzero_ps();
    for (int64_t j = 0; j < keys; ++j) {
      if (maskRow && ggml_fp16_to_fp32(maskRow[j]) == -INFINITY) continue;
      const auto* row = reinterpret_cast<const ggml_fp16_t*>(static_cast<const char*>(v->data) + size_t(j) * v->nb[1] +
                                                             size_t(c) * v->nb[2]) + first * 16;
#pragma GCC unroll 8
      for (int64_t i = 0; i < kChunks; ++i) {
        if (i >= chunks) break;
        const __m512 vv = widen(row + i * 16);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[g][i] = _mm512_fmadd_ps(_mm512_set1_ps(scores[size_t(g * keys + j)]), vv, acc[g][i]);
      }
    }
    for (int g = 0; g < G; ++g) {
      const __m512 inverse = _mm512_set1_ps(total[g] > 0.f ? 1.f / total[g] : 0.f);
      for (int64_t i = 0; i < chunks; ++i) _mm512_storeu_ps(out + g * hd + (first + i) * 16, _mm512_mul_ps(acc[g][i], inverse));
    }
  }
}

using ValueSums = void (*)(const ggml_tensor*, const ggml_fp16_t*, int64_t, int64_t, int64_t, const float*, const float*, float*);
const ValueSums kValueSums[kMostGroup] = {valueSums<1>, valueSums<2>, valueSums<3>, valueSums<4>,
                                          valueSums<5>, valueSums<6>, valueSums<7>, valueSums<8>};

// Key/value head `c`: its `group` query heads into `out` (headDim floats each, head after head).
PARLWISE_AVX512 void attendHead(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask,
                                float scale, int64_t c, int64_t group, float* out) {
  const int64_t hd = q->ne[0], keys = k->ne[1], chunks = hd / 16;
  thread_local std::vector<float> scores;
  scores.resize(size_t(group * keys));
  const auto* maskRow = mask ? static_cast<const ggml_fp16_t*>(mask->data) : nullptr;
  const float* queries[kMostGroup];
  for (int64_t g = 0; g < group; ++g)
    queries[g] = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + size_t(c * group + g) * q->nb[1]);
  float most[kMostGroup];
  for (int64_t g = 0; g < group; ++g) most[g] = -INFINITY;
  const char* keyRows = static_cast<const char*>(k->data) + size_t(c) * k->nb[2];
  for (int64_t j = 0; j < kPrefetchRows && j < keys; ++j)
    for (size_t b = 0; b < size_t(hd) * sizeof(ggml_fp16_t); b += 64) _mm_prefetch(keyRows + size_t(j) * k->nb[1] + b, _MM_HINT_T0);
  for (int64_t j = 0; j < keys; ++j) {
    const float m = maskRow ? ggml_fp16_to_fp32(maskRow[j]) : 0.f;
    if (m == -INFINITY) {
      for (int64_t g = 0; g < group; ++g) scores[size_t(g * keys + j)] = -INFINITY;
      continue;
    }
    const auto* row = reinterpret_cast<const ggml_fp16_t*>(static_cast<const char*>(k->data) + size_t(j) * k->nb[1] + size_t(c) * k->nb[2]);
    // The cache comes from memory: ask for the key rows ahead and the value row the second pass reads.
    const char* ahead = reinterpret_cast<const char*>(row) + kPrefetchRows * k->nb[1];
    const char* value = static_cast<const char*>(v->data) + size_t(j) * v->nb[1] + size_t(c) * v->nb[2];
    for (size_t b = 0; b < size_t(hd) * sizeof(ggml_fp16_t); b += 64) {
      _mm_prefetch(ahead + b, _MM_HINT_T0);
      _mm_prefetch(value + b, _MM_HINT_T1);
    }
    __m512 dot[kMostGroup];
    for (int64_t g = 0; g < group; ++g) dot[g] = _mm512_setzero_ps();
    for (int64_t i = 0; i < chunks; ++i) {
      const __m512 kv = widen(row + i * 16);
      for (int64_t g = 0; g < group; ++g) dot[g] = _mm512_fmadd_ps(_mm512_loadu_ps(queries[g] + i * 16), kv, dot[g]);
    }
    for (int64_t g = 0; g < group; ++g) {
      const float s = _mm512_reduce_add_ps(dot[g]) * scale + m;
      scores[size_t(g * keys + j)] = s;
      most[g] = std::fmax(most[g], s);
    }
  }
  float total[kMostGroup];
  for (int64_t g = 0; g < group; ++g) {
    float* s = &scores[size_t(g * keys)];
    const __m512 top = _mm512_set1_ps(most[g] == -INFINITY ? 0.f : most[g]);
    __m512 sum = _mm512_setzero_ps();
    int64_t j = 0;
    for (; j + 16 <= keys; j += 16) {
      const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(s + j), top));
      _mm512_storeu_ps(s + j, e);
      sum = _mm512_add_ps(sum, e);
    }
    if (j < keys) {
      const __mmask16 left = __mmask16((1u << (keys - j)) - 1);
      const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(left, s + j), top));
      _mm512_mask_storeu_ps(s + j, left, e);
      sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(left, e));
    }
    total[g] = _mm512_reduce_add_ps(sum);
  }
  // Masked keys weigh 0: they are not read at all.
  kValueSums[group - 1](v, maskRow, c, keys, hd, scores.data(), total, out);
}

void attendOp(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
  float scale;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const int64_t hd = q->ne[0], kvHeads = k->ne[2], group = q->ne[1] / kvHeads;
  JobCounter jobs(dst);
  for (int64_t c = jobs.claim(); c < kvHeads; c = jobs.claim())
    attendHead(q, k, v, mask, scale, c, group, static_cast<float*>(dst->data) + size_t(c * group * hd));
  jobs.leave(nth);
}

bool cpuRunsKernel() {
  static const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
  return runs;
}

#else
void attendOp(ggml_tensor*, int, int, void*) {}
bool cpuRunsKernel() { return false; }
#endif

bool rowsContiguous(const ggml_tensor* t) { return t->type == GGML_TYPE_F16 && t->nb[0] == sizeof(ggml_fp16_t); }

}  // namespace

bool oneTokenAttentionApplies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask) {
  const int64_t hd = q->ne[0];
  return cpuRunsKernel() && q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[2] == 1 && q->ne[3] == 1 &&
         hd % 16 == 0 && rowsContiguous(k) && rowsContiguous(v) && k->ne[0] == hd && v->ne[0] == hd &&
         k->ne[1] == v->ne[1] && k->ne[2] == v->ne[2] && k->ne[3] == 1 && v->ne[3] == 1 && k->ne[2] > 0 &&
         q->ne[1] % k->ne[2] == 0 && q->ne[1] / k->ne[2] <= kMostGroup &&
         (!mask || (mask->type == GGML_TYPE_F16 && mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] >= k->ne[1]));
}

ggml_tensor* oneTokenAttention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               float scale) {
  GGML_ASSERT(oneTokenAttentionApplies(q, k, v, mask));
  ggml_tensor* args[] = {q, k, v, mask};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], 1, 1, 1, args, mask ? 4 : 3, attendOp,
                                  GGML_N_TASKS_MAX, nullptr);
  static_assert(kScaleParam * sizeof(int32_t) >= sizeof(void (*)()) + sizeof(int64_t) + sizeof(void*));
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  return y;
}

}  // namespace parlwise::ml
