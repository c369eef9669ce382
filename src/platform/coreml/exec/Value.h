#pragma once
// A value of the program while its graph is built: known at load (constant) or computed per
// prediction (a ggml node, fp32 storage for float types, int32 for integer types).
#include <memory>

#include "platform/coreml/mil/Types.h"

struct ggml_tensor;

namespace parlwise::coreml::exec {

struct Value {
  mil::TensorType type;
  std::shared_ptr<const mil::HostTensor> constant;
  ggml_tensor* node = nullptr;
  bool halfStorage = false;  // a constant kept as fp16 (weights of fp16 matrix products)
  // An fp16 cast whose fp32 node is not rounded yet: a matrix product reads it at higher
  // precision as it is, any other reader gets the rounded values.
  bool unrounded = false;
};

}  // namespace parlwise::coreml::exec
