// pad(x, pad, mode, constant_val): reflect along the last axis, or zeros on any axis.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerPad(exec::OpRegistry& r) {
  r.add({"pad", [](OpContext& c) {
           const mil::Shape& xs = c.type("x").shape;
           const auto pad = c.ints("pad");
           if (pad.size() % 2 || pad.size() / 2 > xs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "pad length does not fit x");
           // pad pairs cover the last pad.size()/2 axes.
           int before[4] = {0, 0, 0, 0}, after[4] = {0, 0, 0, 0};
           const size_t first = xs.size() - pad.size() / 2;
           for (size_t i = 0; i < pad.size() / 2; ++i) {
             const int g = exec::ggmlAxis(int64_t(first + i), xs);
             if (pad[2 * i] < 0 || pad[2 * i + 1] < 0) c.fail(CoreMLErrorCode::unsupportedOperation, "negative padding");
             before[g] = int(pad[2 * i]);
             after[g] = int(pad[2 * i + 1]);
           }
           const std::string mode = c.string("mode", "constant");
           ggml_tensor* x = contiguous(c.ctx(), c.tensor("x"));
           if (mode == "reflect") {
             for (int g = 1; g < 4; ++g)
               if (before[g] || after[g]) c.fail(CoreMLErrorCode::unsupportedOperation, "reflect padding only on the last axis");
             if (before[0] >= x->ne[0] || after[0] >= x->ne[0])
               c.fail(CoreMLErrorCode::shapeMismatch, "reflect padding must be shorter than the axis");
             return c.setOutput(0, ggml_pad_reflect_1d(c.ctx(), x, before[0], after[0]));
           }
           if (mode != "constant" || c.number("constant_val", 0) != 0.0f)
             c.fail(CoreMLErrorCode::unsupportedOperation, "only reflect or zero padding is supported");
           c.setOutput(0, ggml_pad_ext(c.ctx(), x, before[0], after[0], before[1], after[1], before[2], after[2], before[3], after[3]));
         }, true});
}

}  // namespace parlwise::coreml::ops
