#pragma once
// Helpers of the weight decoders (constexpr_* operations), which run once at load.
#include "platform/coreml/exec/OpContext.h"

namespace parlwise::coreml::ops {

// Row-major index of the element of a (smaller, same-rank) parameter tensor that covers
// element `index` of `full`, each parameter element covering a block of `full`.
inline int64_t blockIndex(int64_t index, const mil::Shape& full, const mil::Shape& param) {
  int64_t result = 0, stride = 1;
  for (size_t a = full.size(); a-- > 0;) {
    const int64_t coord = index % full[a];
    index /= full[a];
    const int64_t block = full[a] / param[a];
    result += (coord / block) * stride;
    stride *= param[a];
  }
  return result;
}

// The declared output as a constant of the decoded floats.
inline void setDecoded(exec::OpContext& c, const std::vector<float>& values) {
  const mil::TensorType& out = c.outputType();
  if (!mil::isFloatType(out.dtype)) c.fail(CoreMLErrorCode::unsupportedOperation, "decoded output must be a float type");
  if (int64_t(values.size()) != mil::elementCount(out.shape))
    c.fail(CoreMLErrorCode::shapeMismatch, "decodes " + std::to_string(values.size()) + " values, the output declares " +
                                               mil::shapeText(out.shape));
  c.setConstantOutput(0, mil::HostTensor::fromFloats(out.dtype, out.shape, values));
}

}  // namespace parlwise::coreml::ops
