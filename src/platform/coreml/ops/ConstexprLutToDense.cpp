// constexpr_lut_to_dense: palette look-up. The older form packs n-bit indices into bytes
// (least significant bits first) with a flat palette; the newer form has uintN indices
// shaped like the output and one palette of scalars.
#include <bit>

#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/ops/Decoders.h"

namespace parlwise::coreml::ops {

void registerConstexprLutToDense(exec::OpRegistry& r) {
  r.add({"constexpr_lut_to_dense", [](exec::OpContext& c) {
           const mil::HostTensor& lut = c.constant("lut");
           mil::HostTensor indices = c.constant("indices");
           const int64_t entries = c.has("shape") ? lut.count() : (lut.shape.empty() ? 1 : lut.shape[lut.shape.size() - 2]);
           if (!c.has("shape")) {
             // Newer form: palettes of shape [..., entries, vector size]; only one scalar palette here.
             if (lut.shape.size() < 2 || lut.shape.back() != 1 || lut.count() != entries)
               c.fail(CoreMLErrorCode::unsupportedOperation, "only a single scalar palette is supported");
           }
           if (entries < 2 || !std::has_single_bit(uint64_t(entries)))
             c.fail(CoreMLErrorCode::shapeMismatch, "palette size " + std::to_string(entries) + " is not a power of two");
           const int64_t count = mil::elementCount(c.outputType().shape);
           if (c.has("shape")) {
             const int bits = std::countr_zero(uint64_t(entries));
             if (indices.bytes.size() * 8 < uint64_t(count) * uint64_t(bits))
               c.fail(CoreMLErrorCode::shapeMismatch, "indices hold too few bits for the output");
             // Reinterpret the packed bytes as uintN elements.
             mil::DataType dt;
             if (!mil::dataTypeFromName("uint" + std::to_string(bits), dt))
               c.fail(CoreMLErrorCode::unsupportedOperation, std::to_string(bits) + "-bit indices are not supported");
             indices.dtype = dt;
             indices.shape = {count};
           } else if (indices.count() != count) {
             c.fail(CoreMLErrorCode::shapeMismatch, "indices do not match the output shape");
           }
           std::vector<float> out(static_cast<size_t>(count));
           for (int64_t i = 0; i < count; ++i) {
             const int64_t k = indices.intAt(i);
             if (k < 0 || k >= entries) c.fail(CoreMLErrorCode::shapeMismatch, "index outside the palette");
             out[size_t(i)] = lut.floatAt(k);
           }
           setDecoded(c, out);
         }, true});
}

}  // namespace parlwise::coreml::ops
