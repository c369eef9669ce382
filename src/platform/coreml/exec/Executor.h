#pragma once
// Runs one function of an ML program on the CPU: the ggml graph is built once, at
// construction, and computed per run with the inputs and states copied in.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/mil/Program.h"

struct ggml_tensor;

namespace parlwise::coreml::mil {
class WeightStore;
}

namespace parlwise::coreml::exec {

struct Port {
  std::string name;
  mil::TensorType type;
  ggml_tensor* tensor = nullptr;  // fp32 for float types, int32 otherwise; contiguous
};

class Executor {
 public:
  // `weights` may be null for programs without blob constants. Throws CoreMLError.
  Executor(const mil::Function& function, const mil::WeightStore* weights);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  const std::vector<Port>& inputs() const { return inputs_; }    // data inputs, then states
  const std::vector<Port>& outputs() const { return outputs_; }  // function outputs
  const std::vector<Port>& stateWrites() const { return stateWrites_; }  // name = state written

  // Computes the graph; write input tensors' data before, read outputs' after.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Port> inputs_, outputs_, stateWrites_;
};

}  // namespace parlwise::coreml::exec
