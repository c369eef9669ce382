// cast between fp32 and fp16 (fp16 values are kept rounded in fp32 storage).
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

void registerCast(exec::OpRegistry& r) {
  r.add({"cast", [](OpContext& c) {
           const std::string dtype = c.string("dtype", "");
           const mil::DataType from = c.type("x").dtype;
           if ((dtype != "fp16" && dtype != "fp32") || !mil::isFloatType(from))
             c.fail(CoreMLErrorCode::unsupportedOperation, "cast from " + std::string(mil::dataTypeName(from)) + " to " +
                                                               dtype + " is not supported");
           c.setOutput(0, c.tensor("x"));
         }});
}

}  // namespace parlwise::coreml::ops
