#pragma once
// Matrices put on ggml's Q8_0 grid (one F16 scale per 32 inputs of a row) row by row, from any
// source of float rows, on the conversion threads: as Q8_0 rows, or packed for the int8 product
// (Int8Matmul.h). The result depends on the source rows alone.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "ml/Safetensors.h"
#include "ml/Threads.h"

namespace parlwise::ml {

// Row `row` of the source matrix as floats (its columns, k of them).
using RowSource = std::function<void(int64_t row, float* out)>;

// One row of k floats (a multiple of 32) as Q8_0 blocks, with the CPU backend's vectorised
// quantiser: ggml_quantize_chunk runs the scalar reference one, which made loads take seconds.
void quantizeRowQ8_0(const float* row, uint8_t* dst, int64_t k);

// rows * ggml_row_size(Q8_0, k) bytes into `dst`.
void quantizeRowsQ8_0(int64_t rows, int64_t k, const RowSource& source, uint8_t* dst);
// The packed int8 layout of the same values, into `dst` of that tensor's size.
void quantizeRowsPackedInt8(int64_t rows, int64_t k, const RowSource& source, uint8_t* dst);

// Row `r` of a 2-D F32/F16/BF16 tensor as floats.
void floatRow(const TensorView& t, int64_t r, float* out);

// `body(begin, end)` over [0, rows) on several threads, each taking at least `grain` rows.
template <typename F>
void parallelRows(int64_t rows, F&& body, int64_t grain = 64) {
  const int64_t threads = std::clamp<int64_t>(computeThreads(), 1, std::max<int64_t>(1, rows / grain));
  if (threads <= 1) {
    body(0, rows);
    return;
  }
  std::vector<std::thread> pool;
  const int64_t per = (rows + threads - 1) / threads;
  for (int64_t t = 0; t < threads; ++t) {
    const int64_t begin = t * per, end = std::min(rows, begin + per);
    if (begin < end) pool.emplace_back([&, begin, end] { body(begin, end); });
  }
  for (auto& th : pool) th.join();
}

}  // namespace parlwise::ml
