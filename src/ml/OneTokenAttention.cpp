/*
 * Builds two ggml custom operations for attending one query token over F16 key/value caches: one
 * over caches already filled, and one that first norms, rotates and stores the new key and value
 * rows. Node building writes the scalars into op_params words from 8 on, and the compute callbacks
 * read them back. At run time each thread claims key/value heads from a shared JobCounter and runs
 * attendHead on each claimed head: a scored dot-product pass, a max-shifted exponential pass, then
 * a value pass divided by the exponentials' total. The Applies checks must hold before a node is
 * built, since the builders assert them; on other compilers or CPUs the callbacks are empty and
 * cpuRunsKernel is false, so the Applies checks are false.
 */
#include "ml/OneTokenAttention.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "ml/JobCounter.h"
#include "ml/RmsNormRow.h"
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
// Key rows requested ahead of the one being scored; the hint runs past the last row harmlessly,
// since prefetches do not fault.
constexpr int64_t kPrefetchRows = 8;

// Words after the scale for the step's eps, rope theta and key count; the key count is stored as
// an integer, not a float.
constexpr int kEpsParam = 9, kThetaParam = 10, kKeysParam = 11;

// The word holds a float's bits, copied rather than cast so the int32 storage is not read through
// a float pointer.
float param(const ggml_tensor* t, int word) {
  float f;
  std::memcpy(&f, &t->op_params[word], sizeof(float));
  return f;
}

void setParam(ggml_tensor* t, int word, float f) { std::memcpy(&t->op_params[word], &f, sizeof(float)); }

// The F16 rows of one key/value head of a cache [headDim, rows, heads].
struct CacheRows {
  // Rows may be spaced by any stride, but each row's halves must be adjacent, which rowsContiguous
  // checks.
  char* data;
  size_t stride;
  ggml_fp16_t* row(int64_t j) const { return reinterpret_cast<ggml_fp16_t*>(data + size_t(j) * stride); }
  static CacheRows of(const ggml_tensor* t, int64_t head) { return {static_cast<char*>(t->data) + size_t(head) * t->nb[2], t->nb[1]}; }
};

#ifdef PARLWISE_ONE_TOKEN_ATTENTION

PARLWISE_AVX512 __m512 widen(const ggml_fp16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// out = the score-weighted sum of value rows, over total, for G query heads: the sums of 8 / G
// chunks of 16 stay in registers over all keys.
template <int G>
PARLWISE_AVX512 void valueSums(const CacheRows& v, const ggml_fp16_t* maskRow, int64_t keys, int64_t hd, const float* scores,
                               const float* total, float* out) {
  // Accumulators are G * kChunks <= 8 vectors: G = 3 gives 2 chunks of 16 per pass, G = 1 gives 8.
  constexpr int64_t kChunks = 8 / G;
  for (int64_t first = 0; first < hd / 16; first += kChunks) {
    // The last pass may be short: headDim 80 is 5 chunks, so with G = 2 (4 per pass) the passes
    // take 4, then 1.
    const int64_t chunks = first + kChunks <= hd / 16 ? kChunks : hd / 16 - first;
    __m512 acc[G][kChunks];
    for (int g = 0; g < G; ++g)
      for (int64_t i = 0; i < kChunks; ++i) acc[g][i] = _mm512_setzero_ps();
    for (int64_t j = 0; j < keys; ++j) {
      // A key masked to -infinity has zero weight, so its value row is never loaded.
      if (maskRow && ggml_fp16_to_fp32(maskRow[j]) == -INFINITY) continue;
      const ggml_fp16_t* row = v.row(j) + first * 16;
#pragma GCC unroll 8
      for (int64_t i = 0; i < kChunks; ++i) {
        if (i >= chunks) break;
        const __m512 vv = widen(row + i * 16);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[g][i] = _mm512_fmadd_ps(_mm512_set1_ps(scores[size_t(g * keys + j)]), vv, acc[g][i]);
      }
    }
    for (int g = 0; g < G; ++g) {
      // A total of 0 (every key masked) leaves zeros rather than dividing by zero.
      const __m512 inverse = _mm512_set1_ps(total[g] > 0.f ? 1.f / total[g] : 0.f);
      for (int64_t i = 0; i < chunks; ++i) _mm512_storeu_ps(out + g * hd + (first + i) * 16, _mm512_mul_ps(acc[g][i], inverse));
    }
  }
}

using ValueSums = void (*)(const CacheRows&, const ggml_fp16_t*, int64_t, int64_t, const float*, const float*, float*);
const ValueSums kValueSums[kMostGroup] = {valueSums<1>, valueSums<2>, valueSums<3>, valueSums<4>,
                                          valueSums<5>, valueSums<6>, valueSums<7>, valueSums<8>};

// Queries `queries[0..group)` (headDim floats each) against the first `keys` rows of one
// key/value head, into `out` (headDim floats per query, query after query).
PARLWISE_AVX512 void attendHead(const float* const* queries, int64_t group, const CacheRows& k, const CacheRows& v, int64_t keys,
                                int64_t hd, const ggml_fp16_t* maskRow, float scale, float* out) {
  const int64_t chunks = hd / 16;
  // Reused by each call on this thread; score of query g for key j sits at g * keys + j.
  thread_local std::vector<float> scores;
  scores.resize(size_t(group * keys));
  float most[kMostGroup];
  for (int64_t g = 0; g < group; ++g) most[g] = -INFINITY;
  // The loop below only requests rows kPrefetchRows ahead, so the first rows are requested here,
  // one 64-byte line at a time.
  for (int64_t j = 0; j < kPrefetchRows && j < keys; ++j)
    for (size_t b = 0; b < size_t(hd) * sizeof(ggml_fp16_t); b += 64) _mm_prefetch(reinterpret_cast<const char*>(k.row(j)) + b, _MM_HINT_T0);
  for (int64_t j = 0; j < keys; ++j) {
    const float m = maskRow ? ggml_fp16_to_fp32(maskRow[j]) : 0.f;
    if (m == -INFINITY) {
      for (int64_t g = 0; g < group; ++g) scores[size_t(g * keys + j)] = -INFINITY;
      continue;
    }
    const ggml_fp16_t* row = k.row(j);
    // The cache comes from memory: ask for the key rows ahead and the value row the second pass reads.
    const char* ahead = reinterpret_cast<const char*>(row) + kPrefetchRows * k.stride;
    const char* value = reinterpret_cast<const char*>(v.row(j));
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
      // The mask value is added to the score as a bias; 0 when there is no mask.
      const float s = _mm512_reduce_add_ps(dot[g]) * scale + m;
      scores[size_t(g * keys + j)] = s;
      most[g] = std::fmax(most[g], s);
    }
  }
  float total[kMostGroup];
  for (int64_t g = 0; g < group; ++g) {
    float* s = &scores[size_t(g * keys)];
    // With every key masked the maximum is -infinity; shifting by 0 instead avoids -infinity minus
    // -infinity.
    const __m512 top = _mm512_set1_ps(most[g] == -INFINITY ? 0.f : most[g]);
    __m512 sum = _mm512_setzero_ps();
    int64_t j = 0;
    for (; j + 16 <= keys; j += 16) {
      const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(s + j), top));
      _mm512_storeu_ps(s + j, e);
      sum = _mm512_add_ps(sum, e);
    }
    if (j < keys) {
      // Tail lanes: keys = 37 leaves j = 32 and mask 0x1F, five lanes.
      const __mmask16 left = __mmask16((1u << (keys - j)) - 1);
      const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(left, s + j), top));
      _mm512_mask_storeu_ps(s + j, left, e);
      // Lanes outside the mask were loaded as 0 and exponentiated to a nonzero value, so they are
      // zeroed before summing.
      sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(left, e));
    }
    total[g] = _mm512_reduce_add_ps(sum);
  }
  // Masked keys weigh 0: they are not read at all.
  kValueSums[group - 1](v, maskRow, keys, hd, scores.data(), total, out);
}

// Only the mask's first row is read, so one row serves every query head.
const ggml_fp16_t* maskOf(const ggml_tensor* mask) { return mask ? static_cast<const ggml_fp16_t*>(mask->data) : nullptr; }

// Query head c * group + g uses key/value head c and writes headDim floats at (c * group + g) *
// headDim.
void attendOp(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
  const float scale = param(dst, kScaleParam);
  const int64_t hd = q->ne[0], kvHeads = k->ne[2], group = q->ne[1] / kvHeads;
  JobCounter jobs(dst);
  for (int64_t c = jobs.claim(); c < kvHeads; c = jobs.claim()) {
    const float* queries[kMostGroup];
    for (int64_t g = 0; g < group; ++g)
      queries[g] = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + size_t(c * group + g) * q->nb[1]);
    attendHead(queries, group, CacheRows::of(k, c), CacheRows::of(v, c), k->ne[1], hd, maskOf(mask), scale,
               static_cast<float*>(dst->data) + size_t(c * group * hd));
  }
  jobs.leave(nth);
}

// x RMS-normalised and times w, as ggml's RMS norm and product compute it, then turned by NEOX
// rotary embedding with these cos/sin pairs, into out.
PARLWISE_AVX512 void normRotate(const float* x, const float* w, float eps, const float* cosSin, int64_t hd, float* out) {
  // Each element is multiplied by the rmsScale result and then by its weight, as separate
  // products.
  const float scale = rmsScale(x, hd, eps);
  const int64_t half = hd / 2;
  // NEOX rotation pairs element i with i + half, not with its neighbour.
  for (int64_t i = 0; i < half; ++i) {
    const float x0 = x[i] * scale * w[i], x1 = x[i + half] * scale * w[i + half];
    const float c = cosSin[2 * i], s = cosSin[2 * i + 1];
    out[i] = x0 * c - x1 * s;
    out[i + half] = x0 * s + x1 * c;
  }
}

// Steps of 16 with no tail: n must be a multiple of 16, which the Applies checks require of
// headDim.
PARLWISE_AVX512 void storeHalf(const float* x, int64_t n, ggml_fp16_t* out) {
  for (int64_t i = 0; i < n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtps_ph(_mm512_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
}

// Per key/value head: its key and value rows into the caches, its queries normed and turned,
// then their attention; the rows a head writes are read by that head's thread alone.
void stepOp(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor *qkv = dst->src[0], *kCache = dst->src[1], *vCache = dst->src[2], *qNorm = dst->src[3];
  const ggml_tensor *kNorm = dst->src[4], *position = dst->src[5], *cacheRow = dst->src[6], *mask = dst->src[7];
  const float scale = param(dst, kScaleParam), eps = param(dst, kEpsParam), theta = param(dst, kThetaParam);
  const int64_t keys = dst->op_params[kKeysParam];
  // The stacked input is all query heads, then the key heads, then the value heads: headDim 128, 4
  // key/value heads and 3072 floats give 24 - 8 = 16 query heads, 4 per group.
  const int64_t hd = kCache->ne[0], kvHeads = kCache->ne[2], heads = qkv->ne[0] / hd - 2 * kvHeads, group = heads / kvHeads;
  // The cache row is read from its tensor when the graph runs, so one built node can serve
  // changing positions.
  const int64_t row = *static_cast<const int64_t*>(cacheRow->data);
  GGML_ASSERT(row >= 0 && row < kCache->ne[1]);
  const auto* in = static_cast<const float*>(qkv->data);
  const auto* qw = static_cast<const float*>(qNorm->data);
  const auto* kw = static_cast<const float*>(kNorm->data);
  // The rotation's cos/sin pairs, as ggml's rope caches them.
  thread_local std::vector<float> cosSin, turned;
  cosSin.resize(size_t(hd));
  // Slots 0..group-1 hold the turned queries, slot group the turned key.
  turned.resize(size_t((group + 1) * hd));
  // Pair i turns by position * theta^(-2i / headDim); with headDim 128 and theta 10000 each pair's
  // angle is the previous one times 10000^(-1/64).
  const float thetaScale = std::pow(theta, -2.0f / float(hd));
  float angle = float(*static_cast<const int32_t*>(position->data));
  for (int64_t i = 0; i < hd / 2; ++i, angle *= thetaScale) {
    cosSin[size_t(2 * i)] = std::cos(angle);
    cosSin[size_t(2 * i + 1)] = std::sin(angle);
  }
  JobCounter jobs(dst);
  for (int64_t c = jobs.claim(); c < kvHeads; c = jobs.claim()) {
    const CacheRows k = CacheRows::of(kCache, c), v = CacheRows::of(vCache, c);
    float* key = turned.data() + group * hd;
    normRotate(in + (heads + c) * hd, kw, eps, cosSin.data(), hd, key);
    // The key is stored normed and rotated, the value as given; both land before attention, so the
    // new token is attended to whenever its row is below keys.
    storeHalf(key, hd, k.row(row));
    storeHalf(in + (heads + kvHeads + c) * hd, hd, v.row(row));
    const float* queries[kMostGroup];
    for (int64_t g = 0; g < group; ++g) {
      normRotate(in + (c * group + g) * hd, qw, eps, cosSin.data(), hd, turned.data() + g * hd);
      queries[g] = turned.data() + g * hd;
    }
    attendHead(queries, group, k, v, keys, hd, maskOf(mask), scale, static_cast<float*>(dst->data) + size_t(c * group * hd));
  }
  jobs.leave(nth);
}

bool cpuRunsKernel() {
  // Checked once; a static local is initialised only once, even with several threads.
  static const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
  return runs;
}

#else
void attendOp(ggml_tensor*, int, int, void*) {}
void stepOp(ggml_tensor*, int, int, void*) {}
bool cpuRunsKernel() { return false; }
#endif

// Only the element stride is checked; row and head strides are read from nb[1] and nb[2].
bool rowsContiguous(const ggml_tensor* t) { return t->type == GGML_TYPE_F16 && t->nb[0] == sizeof(ggml_fp16_t); }

}  // namespace

// The group is limited to 8 by the score registers, and headDim must be a multiple of 16 because
// every chunk is a whole 16-lane vector.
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
  // One flat F32 row per node; the mask is passed as a fourth source only when present.
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], 1, 1, 1, args, mask ? 4 : 3, attendOp,
                                  GGML_N_TASKS_MAX, nullptr);
  // Words 0..7 (32 bytes) must hold the custom record's function pointer, task count and user-data
  // pointer, so the scale cannot overwrite them.
  static_assert(kScaleParam * sizeof(int32_t) >= sizeof(void (*)()) + sizeof(int64_t) + sizeof(void*));
  setParam(y, kScaleParam, scale);
  return y;
}

bool oneTokenStepApplies(const OneTokenStep& s) {
  const ggml_tensor *k = s.keyCache, *v = s.valueCache;
  // Every tensor but the mask is required.
  if (!s.qkv || !s.qNorm || !s.kNorm || !s.position || !s.cacheRow || !k || !v) return false;
  if (!cpuRunsKernel() || !rowsContiguous(k) || !rowsContiguous(v) || k->ne[0] != v->ne[0] || k->ne[1] != v->ne[1] ||
      k->ne[2] != v->ne[2] || k->ne[3] != 1 || v->ne[3] != 1 || k->ne[2] < 1)
    return false;
  const int64_t hd = k->ne[0], kvHeads = k->ne[2];
  auto f32Vector = [&](const ggml_tensor* t, int64_t n) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n; };
  // More than 2 * kvHeads head-widths ensures at least one query head.
  const bool shapes = hd % 16 == 0 && s.qkv->ne[0] % hd == 0 && s.qkv->ne[0] / hd > 2 * kvHeads;
  const int64_t heads = shapes ? s.qkv->ne[0] / hd - 2 * kvHeads : 0;
  return shapes && heads % kvHeads == 0 && heads / kvHeads <= kMostGroup && f32Vector(s.qkv, s.qkv->ne[0]) &&
         f32Vector(s.qNorm, hd) && f32Vector(s.kNorm, hd) && s.position->type == GGML_TYPE_I32 && ggml_nelements(s.position) == 1 &&
         s.cacheRow->type == GGML_TYPE_I64 && ggml_nelements(s.cacheRow) == 1 && s.keys >= 1 && s.keys <= k->ne[1] &&
         (!s.mask || (s.mask->type == GGML_TYPE_F16 && s.mask->nb[0] == sizeof(ggml_fp16_t) && s.mask->ne[0] >= s.keys));
}

ggml_tensor* oneTokenStep(ggml_context* ctx, const OneTokenStep& s) {
  GGML_ASSERT(oneTokenStepApplies(s));
  const int64_t hd = s.keyCache->ne[0], heads = s.qkv->ne[0] / hd - 2 * s.keyCache->ne[2];
  ggml_tensor* args[] = {s.qkv, s.keyCache, s.valueCache, s.qNorm, s.kNorm, s.position, s.cacheRow, s.mask};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, hd * heads, 1, 1, 1, args, s.mask ? 8 : 7, stepOp, GGML_N_TASKS_MAX, nullptr);
  setParam(y, kScaleParam, s.scale);
  setParam(y, kEpsParam, s.eps);
  setParam(y, kThetaParam, s.ropeTheta);
  // Keys is at least 1 and at most the cache's rows, as oneTokenStepApplies requires, so the int32
  // word holds it for caches of up to 2^31 - 1 rows.
  y->op_params[kKeysParam] = int32_t(s.keys);
  return y;
}

}  // namespace parlwise::ml
