/*
 * Turns float rows, fetched one at a time through a RowSource callback, into ggml's Q8_0 blocks.
 * The output is either each row at r times its row size, or groups of int8::kGroupRows rows
 * quantized into scratch and then handed to packQ8_0Group. Ranges of rows or groups are split out
 * by parallelRows, and each range gets its own scratch vectors. floatRow reads one row of a
 * two-dimensional BF16, F16 or float view as floats.
 */
#include "ml/RowQuant.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <cstring>

#include "ml/Int8Kernels.h"
#include "ml/Int8Matmul.h"

namespace parlwise::ml {

void quantizeRowQ8_0(const float* row, uint8_t* dst, int64_t k) {
  // The converter is looked up once, after ggml_cpu_init; static initialisation runs once even
  // when several threads quantize at the same time.
  static const ggml_from_float_t fromFloat = [] {
    ggml_cpu_init();
    return ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
  }();
  fromFloat(row, dst, k);
}

void quantizeRowsQ8_0(int64_t rows, int64_t k, const RowSource& source, uint8_t* dst) {
  const size_t rowBytes = ggml_row_size(GGML_TYPE_Q8_0, k);
  parallelRows(rows, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(k));
    for (int64_t r = begin; r < end; ++r) {
      source(r, row.data());
      quantizeRowQ8_0(row.data(), dst + size_t(r) * rowBytes, k);
    }
  });
}

void quantizeRowsPackedInt8(int64_t rows, int64_t k, const RowSource& source, uint8_t* dst) {
  const int64_t groups = (rows + int8::kGroupRows - 1) / int8::kGroupRows;
  const size_t q8RowBytes = ggml_row_size(GGML_TYPE_Q8_0, k);
  parallelRows(groups, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(k));
    std::vector<uint8_t> q8(size_t(int8::kGroupRows) * q8RowBytes);
    for (int64_t g = begin; g < end; ++g) {
      // The last group holds only the remaining rows, and packQ8_0Group is given that smaller
      // count.
      const int64_t first = g * int8::kGroupRows, count = std::min<int64_t>(int8::kGroupRows, rows - first);
      for (int64_t i = 0; i < count; ++i) {
        source(first + i, row.data());
        quantizeRowQ8_0(row.data(), q8.data() + size_t(i) * q8RowBytes, k);
      }
      packQ8_0Group(q8.data(), q8RowBytes, count, k, dst + size_t(g) * int8::groupBytes(k));
    }
  }, 4);
}

void floatRow(const TensorView& t, int64_t r, float* out) {
  const int64_t k = t.dim(1);
  const size_t element = dtypeSize(t.dtype);
  // Row r starts r * k elements in, so this relies on the view's rows being contiguous.
  const std::byte* row = t.data + size_t(r * k) * element;
  thread_local std::vector<std::byte> aligned;
  // A misaligned row is copied into a per-thread buffer first, so that the typed reads below are
  // aligned. That buffer is overwritten by the next misaligned call on the same thread.
  if (reinterpret_cast<uintptr_t>(row) % element != 0) {  // an unpadded header
    aligned.resize(size_t(k) * element);
    std::memcpy(aligned.data(), row, aligned.size());
    row = aligned.data();
  }
  switch (t.dtype) {
    case DType::BF16: ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(row), out, k); break;
    case DType::F16: ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(row), out, k); break;
    // Any other dtype is copied as raw floats.
    default: std::memcpy(out, row, size_t(k) * sizeof(float)); break;
  }
}

}  // namespace parlwise::ml
