// constexpr_sparse_to_dense: a bit mask (packed bytes, least significant bit first, or a
// uint1 tensor) marks where the non-zero values go, in row-major order.
#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/ops/Decoders.h"

namespace parlwise::coreml::ops {

void registerConstexprSparseToDense(exec::OpRegistry& r) {
  r.add({"constexpr_sparse_to_dense", [](exec::OpContext& c) {
           const mil::HostTensor& values = c.constant("nonzero_data");
           mil::HostTensor mask = c.constant("mask");
           const int64_t count = mil::elementCount(c.outputType().shape);
           // A uint8 mask is read as packed bits: relabelling it as UInt1 makes intAt(i) return
           // bit i. It needs at least count bits, so 10 outputs need 2 bytes.
           if (mask.dtype == mil::DataType::UInt8) {
             if (int64_t(mask.bytes.size()) * 8 < count) c.fail(CoreMLErrorCode::shapeMismatch, "mask holds too few bits");
             mask.dtype = mil::DataType::UInt1;
           } else if (mask.dtype != mil::DataType::UInt1 || mask.count() != count) {
             c.fail(CoreMLErrorCode::shapeMismatch, "mask does not match the output");
           }
           // Positions the mask leaves unset stay 0.
           std::vector<float> out(static_cast<size_t>(count), 0.0f);
           // next walks nonzero_data in order, and each set bit takes the next value. Values
           // beyond the number of set bits are never read.
           int64_t next = 0;
           for (int64_t i = 0; i < count; ++i)
             if (mask.intAt(i)) {
               if (next >= values.count()) c.fail(CoreMLErrorCode::shapeMismatch, "mask marks more values than nonzero_data holds");
               out[size_t(i)] = values.floatAt(next++);
             }
           setDecoded(c, out);
         }, true});
}

}  // namespace parlwise::coreml::ops
