// constexpr_blockwise_shift_scale: scale * (data - offset), scale and offset per block.
#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/ops/Decoders.h"

namespace parlwise::coreml::ops {

void registerConstexprBlockwiseShiftScale(exec::OpRegistry& r) {
  r.add({"constexpr_blockwise_shift_scale", [](exec::OpContext& c) {
           const mil::HostTensor& data = c.constant("data");
           const mil::HostTensor& scale = c.constant("scale");
           const mil::HostTensor* offset = c.has("offset") ? &c.constant("offset") : nullptr;
           // Each block tensor must have data's rank, and each of its extents must divide data's.
           // Zero or negative extents are rejected before the modulo is taken. For data [8,4] and
           // scale [2,4], each block covers 4×1 elements.
           auto checkBlocks = [&](const mil::HostTensor& p, const char* name) {
             if (p.shape.size() != data.shape.size())
               c.fail(CoreMLErrorCode::shapeMismatch, std::string(name) + " must have the rank of data");
             for (size_t a = 0; a < p.shape.size(); ++a)
               if (p.shape[a] <= 0 || data.shape[a] % p.shape[a])
                 c.fail(CoreMLErrorCode::shapeMismatch, std::string(name) + " does not divide data into blocks");
           };
           checkBlocks(scale, "scale");
           if (offset) {
             checkBlocks(*offset, "offset");
             // Offset and scale are both read at the same block index b, so they must share a
             // shape.
             if (offset->shape != scale.shape) c.fail(CoreMLErrorCode::shapeMismatch, "offset and scale differ in shape");
           }
           std::vector<float> out(static_cast<size_t>(data.count()));
           for (int64_t i = 0; i < data.count(); ++i) {
             // b is the flat index of the block that element i falls in, and it is used for scale
             // and offset alike.
             const int64_t b = blockIndex(i, data.shape, scale.shape);
             // Without an offset the shift is 0, so the result is scale * data.
             const float shift = offset ? offset->floatAt(b) : 0.0f;
             out[size_t(i)] = scale.floatAt(b) * (data.floatAt(i) - shift);
           }
           setDecoded(c, out);
         }, true});
}

}  // namespace parlwise::coreml::ops
