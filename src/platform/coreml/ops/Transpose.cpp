// transpose(x, perm): output axis j is input axis perm[j].
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerTranspose(exec::OpRegistry& r) {
  r.add({"transpose", [](OpContext& c) {
           const auto perm = c.ints("perm");
           const size_t rank = c.type("x").shape.size();
           if (perm.size() != rank) c.fail(CoreMLErrorCode::shapeMismatch, "perm does not match the rank of x");
           int dest[4] = {0, 1, 2, 3};  // ggml: where each source dimension goes
           std::vector<bool> seen(rank, false);
           for (size_t j = 0; j < rank; ++j) {
             const int src = exec::ggmlAxis(perm[j], c.type("x").shape);
             // A repeated axis would leave some other source axis with no place.
             if (seen[size_t(src)]) c.fail(CoreMLErrorCode::shapeMismatch, "perm repeats an axis");
             seen[size_t(src)] = true;
             // Output axis j, counted from the last, is ggml position rank - 1 - j, so dest maps
             // each source ggml axis to where ggml_permute moves it. Axes at or beyond rank keep
             // their own index.
             dest[src] = int(rank - 1 - j);
           }
           ggml_tensor* t = ggml_permute(c.ctx(), c.tensor("x"), dest[0], dest[1], dest[2], dest[3]);
           // ggml_permute gives a strided view, and ggml_cont copies it into contiguous memory.
           c.setOutput(0, ggml_cont(c.ctx(), t));
         }, true});
}

}  // namespace parlwise::coreml::ops
