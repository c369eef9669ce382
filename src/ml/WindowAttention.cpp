/*
 * Computes attention where each token sees only the tokens of its own window, as a custom ggml op.
 * windowAttention checks the operands and adds a node of [d*heads, tokens]. At compute time every
 * thread builds the same job list and claims jobs through a JobCounter, and each job scores up to
 * 32 queries of one head against all the keys of their window with AVX-512, applies softmax, sums
 * the values and writes its output rows. Where the AVX-512 path is not compiled in,
 * windowAttentionApplies() returns false and the op body does nothing. The windows are passed by
 * pointer, so they must stay alive until the graph is computed.
 */
#include "ml/WindowAttention.h"

#include <algorithm>
#include <cmath>

#include "ml/JobCounter.h"
#include "ml/SoftmaxExp.h"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 flags the undefined-vector idiom inside its own AVX-512 intrinsics headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define PARLWISE_WINDOW_ATTENTION 1
#define PARLWISE_AVX512 __attribute__((target("avx512f,avx2,fma")))
#endif

namespace parlwise::ml {

namespace {

// 32 queries fill two 16-lane float registers; each key's scores are kept for all 32 queries.
constexpr int64_t kQueries = 32;  // per job: two registers of queries
constexpr int64_t kGroup = 8;     // keys scored, or value columns summed, at once

// Token t's row of head h.
const float* rowOf(const ggml_tensor* x, int64_t t, int64_t h) {
  // q, k and v are laid out as ne {d, heads, tokens}, so nb[2] steps tokens and nb[1] steps heads.
  return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[2] + h * x->nb[1]);
}

// Jobs in order: for each head, each window's blocks of up to 32 queries.
struct Job {
  int64_t head, windowBegin, windowEnd, queryBegin, queryEnd;
};

// For example, bounds {0, 40, 100} and 2 heads give, per head, the query blocks [0,32), [32,40),
// [40,72) and [72,100): 8 jobs in all. An empty window yields no job, so every job has at least
// one key.
std::vector<Job> jobsOf(const std::vector<int64_t>& windows, int64_t heads) {
  std::vector<Job> jobs;
  for (int64_t h = 0; h < heads; ++h)
    for (size_t w = 0; w + 1 < windows.size(); ++w)
      for (int64_t q = windows[w]; q < windows[w + 1]; q += kQueries)
        jobs.push_back({h, windows[w], windows[w + 1], q, std::min(windows[w + 1], q + kQueries)});
  return jobs;
}

#ifdef PARLWISE_WINDOW_ATTENTION
// One job: queries [queryBegin, queryEnd) of one head against the keys of their window.
PARLWISE_AVX512 void attend(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, ggml_tensor* dst, const Job& job,
                            float scale) {
  const int64_t d = q->ne[0], keys = job.windowEnd - job.windowBegin, queries = job.queryEnd - job.queryBegin;
  thread_local std::vector<float> storage;
  // The 16 extra floats (64 bytes) let qt be rounded up to a 64-byte boundary, as the aligned
  // 512-bit loads and stores need. Each section is a multiple of 32 floats, so scores and out stay
  // aligned too. The buffer is thread_local, so it is reused across jobs.
  storage.resize(size_t((2 * d + keys) * kQueries + 16));
  float* qt = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t(63));
  float* scores = qt + d * kQueries;   // [keys][32]
  float* out = scores + keys * kQueries;  // [d][32]

  // The queries transposed and scaled, absent ones zero: qt[e][i].
  std::fill_n(qt, d * kQueries, 0.f);
  for (int64_t i = 0; i < queries; ++i) {
    const float* row = rowOf(q, job.queryBegin + i, job.head);
    for (int64_t e = 0; e < d; ++e) qt[e * kQueries + i] = row[e] * scale;
  }

  // Scores of eight keys at a time; a short last group repeats its first key and drops it.
  for (int64_t j0 = 0; j0 < keys; j0 += kGroup) {
    const int64_t n = std::min(kGroup, keys - j0);
    const float* key[kGroup];
    // For example, with keys=20 the last group has j0=16 and n=4; lanes 4 to 7 reread key 16, so
    // no row past the window is read, and their scores are not stored.
    for (int64_t t = 0; t < kGroup; ++t) key[t] = rowOf(k, job.windowBegin + j0 + (t < n ? t : 0), job.head);
    __m512 lo[kGroup], hi[kGroup];
    for (int t = 0; t < kGroup; ++t) lo[t] = hi[t] = _mm512_setzero_ps();
    for (int64_t e = 0; e < d; ++e) {
      const __m512 q0 = _mm512_load_ps(qt + e * kQueries), q1 = _mm512_load_ps(qt + e * kQueries + 16);
#pragma GCC unroll 8
      for (int t = 0; t < kGroup; ++t) {
        const __m512 x = _mm512_set1_ps(key[t][e]);
        lo[t] = _mm512_fmadd_ps(q0, x, lo[t]);
        hi[t] = _mm512_fmadd_ps(q1, x, hi[t]);
      }
    }
    for (int64_t t = 0; t < n; ++t) {
      _mm512_store_ps(scores + (j0 + t) * kQueries, lo[t]);
      _mm512_store_ps(scores + (j0 + t) * kQueries + 16, hi[t]);
    }
  }

  // Softmax over the keys, every query in its own lane.
  __m512 max0 = _mm512_set1_ps(-INFINITY), max1 = max0;
  for (int64_t j = 0; j < keys; ++j) {
    max0 = _mm512_max_ps(max0, _mm512_load_ps(scores + j * kQueries));
    max1 = _mm512_max_ps(max1, _mm512_load_ps(scores + j * kQueries + 16));
  }
  __m512 sum0 = _mm512_setzero_ps(), sum1 = sum0;
  for (int64_t j = 0; j < keys; ++j) {
    // Subtracting the lane's maximum keeps every exponent argument at or below zero.
    const __m512 p0 = exp16(_mm512_sub_ps(_mm512_load_ps(scores + j * kQueries), max0));
    const __m512 p1 = exp16(_mm512_sub_ps(_mm512_load_ps(scores + j * kQueries + 16), max1));
    _mm512_store_ps(scores + j * kQueries, p0);
    _mm512_store_ps(scores + j * kQueries + 16, p1);
    sum0 = _mm512_add_ps(sum0, p0);
    sum1 = _mm512_add_ps(sum1, p1);
  }
  // The reciprocal is taken once and then multiplied into every output column.
  const __m512 inv0 = _mm512_div_ps(_mm512_set1_ps(1.f), sum0), inv1 = _mm512_div_ps(_mm512_set1_ps(1.f), sum1);

  // The weighted values, eight columns at a time: out[e][i].
  for (int64_t e0 = 0; e0 < d; e0 += kGroup) {
    __m512 lo[kGroup], hi[kGroup];
    for (int t = 0; t < kGroup; ++t) lo[t] = hi[t] = _mm512_setzero_ps();
    for (int64_t j = 0; j < keys; ++j) {
      const float* value = rowOf(v, job.windowBegin + j, job.head) + e0;
      const __m512 p0 = _mm512_load_ps(scores + j * kQueries), p1 = _mm512_load_ps(scores + j * kQueries + 16);
#pragma GCC unroll 8
      for (int t = 0; t < kGroup; ++t) {
        const __m512 x = _mm512_set1_ps(value[t]);
        lo[t] = _mm512_fmadd_ps(p0, x, lo[t]);
        hi[t] = _mm512_fmadd_ps(p1, x, hi[t]);
      }
    }
    for (int t = 0; t < kGroup; ++t) {
      _mm512_store_ps(out + (e0 + t) * kQueries, _mm512_mul_ps(lo[t], inv0));
      _mm512_store_ps(out + (e0 + t) * kQueries + 16, _mm512_mul_ps(hi[t], inv1));
    }
  }

  // Only real queries are written; out is transposed back into dst's row for the token, at the
  // head's offset of head * d.
  for (int64_t i = 0; i < queries; ++i) {
    float* row = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (job.queryBegin + i) * dst->nb[1]) + job.head * d;
    for (int64_t e = 0; e < d; ++e) row[e] = out[e * kQueries + i];
  }
}
#endif

void attentionOp(ggml_tensor* dst, int ith, int nth, void* userdata) {
  (void)ith;
#ifdef PARLWISE_WINDOW_ATTENTION
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2];
  const auto* windows = static_cast<const AttentionWindows*>(userdata);
  thread_local std::vector<Job> jobs;
  // Every thread rebuilds the identical list, so a claimed index means the same job on every
  // thread.
  jobs = jobsOf(windows->bounds, q->ne[1]);
  JobCounter counter(dst);
  for (int64_t j = counter.claim(); j < int64_t(jobs.size()); j = counter.claim())
    attend(q, k, v, dst, jobs[size_t(j)], windows->scale);
  counter.leave(nth);
#else
  (void)dst, (void)nth, (void)userdata;
#endif
}

}  // namespace

bool windowAttentionApplies(int64_t headDim) {
#ifdef PARLWISE_WINDOW_ATTENTION
  // The CPU check runs once and is then cached.
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512 && headDim > 0 && headDim % kGroup == 0;
#else
  (void)headDim;
  return false;
#endif
}

ggml_tensor* windowAttention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const AttentionWindows& windows) {
  GGML_ASSERT(windowAttentionApplies(q->ne[0]) && q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32);
  GGML_ASSERT(ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v) && q->nb[0] == sizeof(float) && k->nb[0] == sizeof(float) &&
              v->nb[0] == sizeof(float));
  // Bounds must begin at 0 and end at the token count ne[2]; each pair of adjacent bounds is one
  // window.
  GGML_ASSERT(windows.bounds.size() >= 2 && windows.bounds.front() == 0 && windows.bounds.back() == q->ne[2]);
  ggml_tensor* operands[] = {q, k, v};
  // GGML_N_TASKS_MAX lets every graph thread join in, and the output has ne {d * heads, tokens}.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], q->ne[2], 1, 1, operands, 3, attentionOp, GGML_N_TASKS_MAX,
                        const_cast<AttentionWindows*>(&windows));
}

}  // namespace parlwise::ml
