/*
 * Converts affine-quantised matrices into ggml types. These hold bits-wide unsigned values packed
 * into U32 words, plus one float scale and bias per group of a row. Widths up to 4 and width 5
 * repack exactly into Q4_1 and Q5_1 blocks. Any other pairing is dequantised a row at a time and
 * requantised to Q8_0, F16 or F32, or to the packed int8 layout. Every entry point runs
 * validateAffine first, and faults are thrown as malformed SafetensorsErrors naming the tensor and
 * its file.
 */
#include "ml/MlxQuant.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cstring>

#include "ml/RowQuant.h"

namespace parlwise::ml {

namespace {

// Must match ggml-common.h.
struct BlockQ4_1 {
  ggml_fp16_t d, m;
  uint8_t qs[16];
};
struct BlockQ5_1 {
  ggml_fp16_t d, m;
  uint8_t qh[4];
  uint8_t qs[16];
};
// Pins the block layouts that the reinterpret_casts in convertAffineInto write into.
static_assert(sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_1) == 24);

[[noreturn]] void bad(const TensorView& t, const QString& why) {
  throw SafetensorsError(SafetensorsErrorCode::malformed,
                         QStringLiteral("Quantised tensor \"%1\" in %2: %3")
                             .arg(QString::fromStdString(t.name), QString::fromStdString(t.path().string()), why));
}

bool isFloatType(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16; }

}  // namespace

// A width is supported exactly when it maps to some ggml type.
bool isSupportedAffineBits(int bits) { return ggmlTypeForAffineBits(bits) != GGML_TYPE_COUNT; }
bool isSupportedGroupSize(int g) { return g == 32 || g == 64 || g == 128; }

ggml_type ggmlTypeForAffineBits(int bits) {
  switch (bits) {
    // Widths 2 to 4 all fit Q4_1's 4-bit values; 6 and 8 fall to Q8_0, reached through
    // dequantising.
    case 2: case 3: case 4: return GGML_TYPE_Q4_1;
    case 5: return GGML_TYPE_Q5_1;
    case 6: case 8: return GGML_TYPE_Q8_0;
    default: return GGML_TYPE_COUNT;
  }
}

// Element i starts at bit i × bits of the row's little-endian words, e.g. bits = 3 and i = 10
// gives p = 30, word 0, shift 30; since 30 + 3 > 32, bit 0 of word 1 becomes the value's top bit.
uint32_t unpackAffine(const std::byte* rowWords, int64_t i, int bits) {
  const int64_t p = i * bits;
  const int64_t w = p >> 5;
  const int sh = int(p & 31);
  uint32_t lo = 0;
  std::memcpy(&lo, rowWords + 4 * w, 4);
  // Widened to 64 bits so that shifting the next word left by up to 32 is defined.
  uint64_t v = lo >> sh;
  if (sh + bits > 32) {
    uint32_t hi = 0;
    std::memcpy(&hi, rowWords + 4 * (w + 1), 4);
    v |= uint64_t(hi) << (32 - sh);
  }
  return uint32_t(v & ((1u << bits) - 1));
}

float floatAt(const TensorView& t, int64_t index) {
  const std::byte* p = t.data + index * int64_t(dtypeSize(t.dtype));
  switch (t.dtype) {
    case DType::F32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case DType::F16: {
      ggml_fp16_t h;
      std::memcpy(&h, p, 2);
      return ggml_fp16_to_fp32(h);
    }
    case DType::BF16: {
      uint16_t b;
      std::memcpy(&b, p, 2);
      // A bfloat16 is the upper 16 bits of a float32, so shifting it up gives the float exactly.
      const uint32_t bits = uint32_t(b) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    // Other dtypes read as 0; validateAffine only lets float scales and biases through.
    default: return 0.f;
  }
}

void validateAffine(const AffineMatrix& m) {
  const auto& w = *m.weight;
  if (!isSupportedAffineBits(m.spec.bits)) bad(w, QStringLiteral("unsupported quantization width of %1 bits").arg(m.spec.bits));
  if (!isSupportedGroupSize(m.spec.groupSize)) bad(w, QStringLiteral("unsupported group size %1").arg(m.spec.groupSize));
  if (w.dtype != DType::U32 || w.shape.size() != 2) bad(w, QStringLiteral("packed weight must be a 2-D U32 tensor"));
  const int64_t packed = w.dim(1);
  // Whole elements per row, e.g. 3 words of 3-bit values are 96 bits, which is 32 elements.
  if ((packed * 32) % m.spec.bits != 0) bad(w, QStringLiteral("row of %1 words does not hold whole %2-bit elements").arg(packed).arg(m.spec.bits));
  const int64_t k = m.columns();
  if (k % m.spec.groupSize != 0) bad(w, QStringLiteral("row length %1 is not a multiple of the group size %2").arg(k).arg(m.spec.groupSize));
  for (const TensorView* t : {m.scales, m.biases}) {
    // Scales and biases need one float per group for each weight row.
    if (!isFloatType(t->dtype) || t->shape.size() != 2 || t->dim(0) != w.dim(0) || t->dim(1) != k / m.spec.groupSize)
      bad(*t, QStringLiteral("expected a float [%1, %2] tensor for %3 bits in groups of %4 (does the config state the right width?)")
                  .arg(w.dim(0)).arg(k / m.spec.groupSize).arg(m.spec.bits).arg(m.spec.groupSize));
  }
}

void dequantizeAffineRow(const AffineMatrix& m, int64_t r, float* out) {
  const int64_t k = m.columns();
  const int64_t groups = k / m.spec.groupSize;
  // Row r begins at r × words per row × 4 bytes.
  const std::byte* row = m.weight->data + r * m.weight->dim(1) * 4;
  for (int64_t g = 0; g < groups; ++g) {
    const float s = floatAt(*m.scales, r * groups + g);
    const float b = floatAt(*m.biases, r * groups + g);
    for (int64_t j = g * m.spec.groupSize; j < (g + 1) * m.spec.groupSize; ++j)
      out[j] = s * float(unpackAffine(row, j, m.spec.bits)) + b;
  }
}

std::vector<uint8_t> convertAffine(const AffineMatrix& m, ggml_type type) {
  validateAffine(m);
  // The output holds rows × ggml's row size for the type, e.g. 34 bytes per 32 values for Q8_0.
  std::vector<uint8_t> out(size_t(m.rows()) * ggml_row_size(type, m.columns()));
  convertAffineInto(m, type, out.data());
  return out;
}

void convertAffineIntoPackedInt8(const AffineMatrix& m, uint8_t* out) {
  validateAffine(m);
  if (ggmlTypeForAffineBits(m.spec.bits) != GGML_TYPE_Q8_0)
    bad(*m.weight, QStringLiteral("no packed 8-bit form of %1 bits").arg(m.spec.bits));
  // Only widths that map to Q8_0 are allowed; each row is dequantised through the callback and
  // then packed.
  quantizeRowsPackedInt8(m.rows(), m.columns(), [&](int64_t r, float* row) { dequantizeAffineRow(m, r, row); }, out);
}

void convertAffineInto(const AffineMatrix& m, ggml_type type, uint8_t* out) {
  validateAffine(m);
  const int64_t rows = m.rows(), k = m.columns();
  const int64_t groups = k / m.spec.groupSize;
  const size_t rowBytes = ggml_row_size(type, k);
  const int bits = m.spec.bits;
  // Exact means each value fits the block's unsigned range unchanged, so d·q + m reproduces s·q +
  // b, up to the F16 rounding of scale and bias.
  const bool exact = (type == GGML_TYPE_Q4_1 && bits <= 4) || (type == GGML_TYPE_Q5_1 && bits == 5);
  if (!exact && type != GGML_TYPE_Q8_0 && type != GGML_TYPE_F16 && type != GGML_TYPE_F32)
    bad(*m.weight, QStringLiteral("no conversion of %1 bits to %2").arg(bits).arg(QString::fromLatin1(ggml_type_name(type))));
  // Each range of rows gets its own float row buffer, so concurrent ranges share nothing but the
  // output.
  parallelRows(rows, [&](int64_t begin, int64_t end) {
    std::vector<float> row(static_cast<size_t>(k));
    uint8_t q[32];
    for (int64_t r = begin; r < end; ++r) {
      uint8_t* dst = out + size_t(r) * rowBytes;
      if (!exact) {
        dequantizeAffineRow(m, r, row.data());
        if (type == GGML_TYPE_F32) std::memcpy(dst, row.data(), size_t(k) * 4);
        else if (type == GGML_TYPE_Q8_0) quantizeRowQ8_0(row.data(), dst, k);
        else ggml_quantize_chunk(type, row.data(), dst, 0, 1, k, nullptr);
        continue;
      }
      const std::byte* packed = m.weight->data + r * m.weight->dim(1) * 4;
      for (int64_t b = 0; b < k / 32; ++b) {
        // Group sizes are multiples of 32, so a block never straddles groups, e.g. group size 64
        // and b = 3 gives g = 1.
        const int64_t g = b * 32 / m.spec.groupSize;
        const ggml_fp16_t d = ggml_fp32_to_fp16(floatAt(*m.scales, r * groups + g));
        const ggml_fp16_t mn = ggml_fp32_to_fp16(floatAt(*m.biases, r * groups + g));
        for (int j = 0; j < 32; ++j) q[j] = uint8_t(unpackAffine(packed, b * 32 + j, bits));
        if (type == GGML_TYPE_Q4_1) {
          auto* blk = reinterpret_cast<BlockQ4_1*>(dst) + b;
          blk->d = d;
          blk->m = mn;
          // Elements j and j + 16 share byte j, low and high nibble.
          for (int j = 0; j < 16; ++j) blk->qs[j] = uint8_t(q[j] | (q[j + 16] << 4));
        } else {
          auto* blk = reinterpret_cast<BlockQ5_1*>(dst) + b;
          blk->d = d;
          blk->m = mn;
          uint32_t qh = 0;
          // Q5_1 keeps each element's fifth bit as bit j of qh and its low four bits as in Q4_1.
          for (int j = 0; j < 32; ++j) qh |= uint32_t((q[j] >> 4) & 1) << j;
          std::memcpy(blk->qh, &qh, 4);
          for (int j = 0; j < 16; ++j) blk->qs[j] = uint8_t((q[j] & 15) | ((q[j + 16] & 15) << 4));
        }
      }
    }
  });
}

}  // namespace parlwise::ml
