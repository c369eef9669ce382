// read_state: the state's value as the run began.
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerReadState(exec::OpRegistry& r) {
  r.add({"read_state", [](OpContext& c) {
           if (!c.type("input").isState) c.fail(CoreMLErrorCode::typeMismatch, "'input' must be a state");
           c.setOutput(0, c.tensor("input"));
         }, true});
}

}  // namespace parlwise::coreml::ops
