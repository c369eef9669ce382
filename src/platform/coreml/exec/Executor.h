#pragma once
// Runs one function of an ML program on the CPU as one ggml graph built for one set of input
// shapes. Inputs and outputs can be bound to caller memory, so nothing is copied per run.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/mil/Program.h"

struct ggml_tensor;

namespace parlwise::coreml::mil {
class WeightStore;
}

namespace parlwise::coreml::exec {

class ThreadPool;
class DerivedWeights;

struct Port {
  std::string name;
  mil::TensorType type;        // concrete shape
  // fp16 for fp16 data inputs and outputs, int32 for integers, else fp32; contiguous
  ggml_tensor* tensor = nullptr;
};

struct ExecutorOptions {
  // Shapes of inputs the program declares flexible (or any input, which must then agree).
  std::map<std::string, mil::Shape> inputShapes;
  // Inputs (or states) whose memory the caller also hands in as the output (or new state): an
  // update of a slice is then written in place instead of into a copy.
  std::set<std::string> inPlace;
  int threads = 1;
  // Threads shared by the graphs of one model (its predictions are serialised); null: the
  // executor keeps its own.
  std::shared_ptr<ThreadPool> pool;
  // The forms of weights the model's graphs share (DerivedWeights.h); null: made per graph.
  std::shared_ptr<DerivedWeights> derived;
  // False: the program is only lowered into a graph, to check it (and to make its weights'
  // forms); the executor holds no memory and cannot run.
  bool allocate = true;
};

class Executor {
 public:
  // `weights` may be null for programs without blob constants. Throws CoreMLError.
  Executor(const mil::Function& function, const mil::WeightStore* weights, const ExecutorOptions& options = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  const std::vector<Port>& inputs() const { return inputs_; }    // data inputs, then states
  const std::vector<Port>& outputs() const { return outputs_; }  // function outputs
  const std::vector<Port>& stateWrites() const { return stateWrites_; }  // name = state written

  // Points input i at caller memory of its exact storage type for the next runs (nullptr: the
  // executor's own buffer, which is then what the caller writes).
  void bindInput(size_t i, void* data);
  // Computes output i straight into caller memory; false when the output is not a node of its
  // own (a view or an input), which the caller then copies.
  bool bindOutput(size_t i, void* data);
  // True when output i (or state write i) already lives in input memory `data`.
  bool outputIsIn(const Port& port, const void* data) const;

  void run();
  // The memory the graph holds: its working memory and its copies of constants.
  size_t heldBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Port> inputs_, outputs_, stateWrites_;
};

// Rounds n fp32 values to the nearest fp16 (ties to even), as fp16 arithmetic stores them.
void roundToHalf(const float* src, float* dst, int64_t n);

// The function's inputs with flexible dimensions.
bool hasFlexibleInputs(const mil::Function& function);

}  // namespace parlwise::coreml::exec
