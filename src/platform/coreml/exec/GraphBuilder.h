#pragma once
// Turns a function's operations into one ggml graph, keeping every value by name.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/exec/OpContext.h"

namespace parlwise::coreml::mil {
class WeightStore;
}

namespace parlwise::coreml::exec {

class GraphBuilder {
 public:
  GraphBuilder(ggml_context* persistent, ggml_context* graph, const mil::WeightStore* weights);

  ggml_context* graphContext() const { return graph_; }
  ggml_context* persistentContext() const { return persistent_; }

  // Resolves a binding (a name in scope or a literal) to a value.
  Value resolve(const mil::Binding& binding, const std::string& context);
  Value& named(const std::string& name, const std::string& context);
  void define(const std::string& name, Value value);
  bool defined(const std::string& name) const { return values_.count(name) > 0; }

  // A constant's graph node, created once per value.
  ggml_tensor* upload(const Value& value);
  // Leaf tensor whose data the caller writes per run.
  ggml_tensor* newInput(const mil::TensorType& type, const std::string& name);

  void* keep(std::shared_ptr<void> data);
  void addStateWrite(Port write) { stateWrites_.push_back(std::move(write)); }
  const std::vector<Port>& stateWrites() const { return stateWrites_; }
  // Copies constant data into the allocated persistent tensors.
  void finishUploads();

 private:
  ggml_context* persistent_;
  ggml_context* graph_;
  const mil::WeightStore* weights_;
  std::map<std::string, Value> values_;
  std::map<const mil::HostTensor*, ggml_tensor*> uploaded_;
  std::vector<std::pair<ggml_tensor*, std::shared_ptr<const mil::HostTensor>>> pending_;
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<Port> stateWrites_;
};

// Maps a MIL shape (outermost first, rank <= 4) onto ggml's ne (innermost first).
void ggmlDims(const mil::Shape& shape, int64_t ne[4]);
// ggml's dimension index for a MIL axis (negative axes count from the end).
int ggmlAxis(int64_t axis, size_t rank);
mil::Shape milShape(const ggml_tensor* t, size_t rank);

}  // namespace parlwise::coreml::exec
