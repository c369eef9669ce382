// one_hot (a new axis of on/off values) and non_zero (the coordinates of the non-zero
// elements). non_zero's result size depends on the values, so x must be known at load.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerOneHot(exec::OpRegistry& r) {
  r.add({"one_hot", [](OpContext& c) {
           const mil::Shape& is = c.shape("indices");
           // The output shape depends on the depth, so a depth computed at run time is rejected.
           if (!c.has("one_hot_vector_size") || !c.isConstant("one_hot_vector_size"))
             c.fail(CoreMLErrorCode::unsupportedOperation, "one_hot_vector_size must be known at load");
           const int64_t depth = c.integer("one_hot_vector_size", 0);
           if (depth < 1) c.fail(CoreMLErrorCode::shapeMismatch, "one_hot_vector_size must be positive");
           // The axis counts within the output's rank, so -1 puts the new axis last.
           const auto axis = size_t(exec::milAxis(c.integer("axis", -1), is.size() + 1));
           const float on = c.number("on_value", 1), off = c.number("off_value", 0);
           mil::Shape out = is;
           out.insert(out.begin() + long(axis), depth);
           int64_t inner = 1;
           // inner counts the index elements after the axis. For indices [2, 3] with axis 1, the
           // output is [2, D, 3], inner is 3 and outer is 2.
           for (size_t a = axis; a < is.size(); ++a) inner *= is[a];
           c.setOutput(0, kernelNode(c, {c.tensor("indices")}, {is}, out, [depth, inner, on, off](const KernelArgs& k) {
                         const int64_t outer = mil::elementCount(k.inShapes[0]) / inner;
                         for (int64_t o = 0; o < outer; ++o)
                           for (int64_t d = 0; d < depth; ++d)
                             for (int64_t e = 0; e < inner; ++e)
                               k.out[(o * depth + d) * inner + e] = int64_t(k.in[0][o * inner + e]) == d ? on : off;
                       }), out);
         }, true});
  r.add({"non_zero", [](OpContext& c) {
           if (!c.isConstant("x")) c.fail(CoreMLErrorCode::unsupportedOperation, "non_zero needs x known at load");
           const mil::HostTensor& x = c.constant("x");
           const std::vector<float> values = x.toFloats();
           const auto strides = rowStrides(x.shape);
           std::vector<int64_t> coords;
           int64_t found = 0;
           // Runs once at load over the constant's values, in row-major order.
           for (size_t e = 0; e < values.size(); ++e) {
             if (values[e] == 0.0f) continue;
             ++found;
             // The coordinate along axis a is (e / stride[a]) % shape[a]. For shape [2, 3] and e =
             // 4, the strides {3, 1} give (1, 1).
             for (size_t a = 0; a < x.shape.size(); ++a) coords.push_back((int64_t(e) / strides[a]) % x.shape[a]);
           }
           // The result is an Int32 constant of [found, rank]. With no non-zero values it is [0,
           // rank].
           c.setConstantOutput(0, mil::HostTensor::fromInts(mil::DataType::Int32, {found, int64_t(x.shape.size())}, coords));
         }});
}

}  // namespace parlwise::coreml::ops
