// read_state: the state's value as the run began. A state is ours, so an update of it may be
// written in place (see slice_update).
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerReadState(exec::OpRegistry& r) {
  r.add({"read_state", [](OpContext& c) {
           if (!c.type("input").isState) c.fail(CoreMLErrorCode::typeMismatch, "'input' must be a state");
           c.updatableInPlace("input");
           c.setOutput(0, c.rawTensor("input"), c.shape("input"));
         }, true, true});
}

}  // namespace parlwise::coreml::ops
