// write_state: the state takes `data` once the run ends.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerWriteState(exec::OpRegistry& r) {
  r.add({"write_state", [](OpContext& c) {
           const exec::Value& state = c.value("input");  // fails typed when missing
           const mil::Argument& target = c.op().arguments.at("input");
           if (!target.bindings.front().isName || !state.type.isState)
             c.fail(CoreMLErrorCode::typeMismatch, "'input' must be a state");
           ggml_tensor* data = c.tensor("data");
           if (ggml_nelements(data) != mil::elementCount(state.type.shape))
             c.fail(CoreMLErrorCode::shapeMismatch, "data does not have the shape of state '" + target.bindings.front().name + "'");
           c.writeState(target.bindings.front().name, state.type, data);
         }, true});
}

}  // namespace parlwise::coreml::ops
