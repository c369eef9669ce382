// concat(values, axis); interleaving is not supported.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

// Ranks must match, and every axis but the joined one must agree. MIL axis a is compared as ggml
// axis rank - 1 - a, so with rank 3 and dim 0 only the last MIL axis may differ: [2,4,3] joins
// [2,4,5].
void registerConcat(exec::OpRegistry& r) {
  r.add({"concat", [](OpContext& c) {
           if (c.boolean("interleave", false)) c.fail(CoreMLErrorCode::unsupportedOperation, "interleave is not supported");
           const size_t n = c.count("values");
           if (n == 0) c.fail(CoreMLErrorCode::malformedProgram, "no values");
           const int dim = exec::ggmlAxis(c.integer("axis", 0), c.type("values", 0).shape);
           const mil::Shape& first = c.type("values", 0).shape;
           for (size_t i = 1; i < n; ++i) {
             const mil::Shape& other = c.type("values", i).shape;
             bool fits = other.size() == first.size();
             for (size_t a = 0; fits && a < first.size(); ++a)
               fits = int(first.size() - 1 - a) == dim || other[a] == first[a];
             if (!fits) c.fail(CoreMLErrorCode::shapeMismatch, "value " + std::to_string(i) + " has shape " + mil::shapeText(other) +
                                                                  ", which does not join " + mil::shapeText(first));
           }
           // Values are joined pairwise from left to right, each made contiguous first, so the
           // output keeps the order of values.
           ggml_tensor* out = contiguous(c.ctx(), c.tensor("values", 0));
           for (size_t i = 1; i < n; ++i) out = ggml_concat(c.ctx(), out, contiguous(c.ctx(), c.tensor("values", i)), dim);
           c.setOutput(0, out);
         }, true});
}

}  // namespace parlwise::coreml::ops
