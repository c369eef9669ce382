// write_state: the state takes `data` once the run ends.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerWriteState(exec::OpRegistry& r) {
  r.add({"write_state", [](OpContext& c) {
           const exec::Value& state = c.value("input");  // fails typed when missing
           const mil::Argument& target = c.op().arguments.at("input");
           if (!target.bindings.front().isName || !state.type.isState)
             c.fail(CoreMLErrorCode::typeMismatch, "'input' must be a state");
           ggml_tensor* data = c.rawTensor("data");
           if (c.shape("data") != state.type.shape)
             c.fail(CoreMLErrorCode::shapeMismatch, "data of shape " + mil::shapeText(c.shape("data")) + " does not have the shape " +
                                                        mil::shapeText(state.type.shape) + " of state '" + target.bindings.front().name + "'");
           c.writeState(target.bindings.front().name, state.type, data);
         }, true, true});
}

}  // namespace parlwise::coreml::ops
