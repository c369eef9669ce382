// constexpr_affine_dequantize: (quantized - zero_point) * scale, per tensor or per axis.
#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/ops/Decoders.h"

namespace parlwise::coreml::ops {

void registerConstexprAffineDequantize(exec::OpRegistry& r) {
  r.add({"constexpr_affine_dequantize", [](exec::OpContext& c) {
           const mil::HostTensor& q = c.constant("quantized_data");
           const mil::HostTensor& zero = c.constant("zero_point");
           const mil::HostTensor& scale = c.constant("scale");
           const size_t rank = q.shape.size();
           int64_t axis = c.integer("axis", 0);
           // A negative axis counts from the end: with rank 3, axis -1 becomes 2.
           if (axis < 0) axis += int64_t(rank);
           // A rank-0 tensor accepts only axis 0, and then along is 1.
           if (axis < 0 || axis >= int64_t(std::max<size_t>(rank, 1))) c.fail(CoreMLErrorCode::shapeMismatch, "axis outside the data's rank");
           const int64_t along = rank ? q.shape[size_t(axis)] : 1;
           // zero_point and scale must each hold either a single value or one value per slice
           // along the axis.
           for (const auto* p : {&zero, &scale})
             if (p->count() != 1 && p->count() != along)
               c.fail(CoreMLErrorCode::shapeMismatch, "zero_point and scale must be scalars or match axis " + std::to_string(axis));
           // inner is the product of the extents after the axis, so element i lies in slice (i /
           // inner) % along. For shape [4,3,2] and axis 1, inner is 2 and i = 7 falls in slice 3 %
           // 3 = 0.
           int64_t inner = 1;
           for (size_t a = size_t(axis) + 1; a < rank; ++a) inner *= q.shape[a];
           std::vector<float> out(static_cast<size_t>(q.count()));
           for (int64_t i = 0; i < q.count(); ++i) {
             const int64_t k = (i / inner) % along;
             const float zp = zero.floatAt(zero.count() == 1 ? 0 : k);
             const float s = scale.floatAt(scale.count() == 1 ? 0 : k);
             // The quantized values are read as integers, so fractional storage would be
             // truncated.
             out[size_t(i)] = (float(q.intAt(i)) - zp) * s;
           }
           setDecoded(c, out);
         }, true});
}

}  // namespace parlwise::coreml::ops
