#pragma once
// Turns a function's operations into one ggml graph, keeping every value by name. Operations
// whose parameters are all known at load are computed then (shape arithmetic, weight
// transforms), so the graph holds only what depends on the inputs.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/exec/OpContext.h"

struct ggml_backend_buffer;

namespace parlwise::coreml::mil {
class WeightStore;
}

namespace parlwise::coreml::exec {

class DerivedWeights;

class GraphBuilder {
 public:
  GraphBuilder(ggml_context* persistent, ggml_context* graph, const mil::WeightStore* weights,
               std::shared_ptr<DerivedWeights> derived = nullptr);
  ~GraphBuilder();

  ggml_context* graphContext() const { return folding_ ? fold_.ctx : graph_; }
  // The model's kept forms of its weights; null where each graph makes its own.
  DerivedWeights* derivedWeights() const { return derived_.get(); }

  // Resolves a binding (a name in scope or a literal) to a value.
  Value resolve(const mil::Binding& binding, const std::string& context);
  Value& named(const std::string& name, const std::string& context);
  void define(const std::string& name, Value value);
  bool defined(const std::string& name) const { return values_.count(name) > 0; }

  // A constant's graph node, created once per value.
  ggml_tensor* upload(const Value& value);
  // Leaf tensor whose data the caller writes per run (fp16 storage for fp16 data inputs).
  ggml_tensor* newInput(const mil::TensorType& type, const std::string& name);

  void* keep(std::shared_ptr<void> data);
  void addStateWrite(Port write) { stateWrites_.push_back(std::move(write)); }
  const std::vector<Port>& stateWrites() const { return stateWrites_; }
  // Copies constant data into the allocated persistent tensors.
  void finishUploads();

  // How many operations read each value, and how many of them are lowered: an update may
  // overwrite a value's memory only once every other reader of that memory has been lowered
  // (the graph then computes them first, as it runs in program order).
  void countUses(const mil::Function& function);
  int uses(const std::string& name) const;
  // The operation that defines `name`, or null (inputs, literals).
  const mil::Operation* producer(const std::string& name) const;
  void consume(const mil::Operation& op);
  bool isLastReader(const mil::Operation& op, const std::string& name) const;
  // Values living in caller memory that may be updated in place (see ExecutorOptions::inPlace).
  std::set<std::string>& inPlace() { return inPlace_; }
  // True when `name`'s memory is that of a value that may be updated in place.
  bool inUpdatableMemory(const std::string& name) const;

  // Lowers `op` on the CPU at once when all its parameters are constants.
  bool tryFold(const mil::Operation& op, const OpInfo& info);
  bool folding() const { return folding_; }
  void addFoldedOutput(size_t index, ggml_tensor* node, mil::TensorType type);

 private:
  struct Scope {
    ggml_context* ctx = nullptr;
    std::map<std::pair<const mil::HostTensor*, bool>, ggml_tensor*> uploaded;  // by (constant, fp16 storage)
    std::vector<std::pair<ggml_tensor*, std::shared_ptr<const mil::HostTensor>>> pending;
  };
  Scope& scope() { return folding_ ? fold_ : main_; }
  static void setData(ggml_tensor* node, const mil::HostTensor& host);
  // Points a node at the constant's own bytes (the mapped weight file for blob constants)
  // instead of a copy in the model's buffer, where the node stores the constant's own type.
  bool placeInHost(ggml_tensor* node, const std::shared_ptr<const mil::HostTensor>& host);

  ggml_context* graph_;
  const mil::WeightStore* weights_;
  std::shared_ptr<DerivedWeights> derived_;
  Scope main_, fold_;
  bool folding_ = false;
  std::vector<std::tuple<size_t, ggml_tensor*, mil::TensorType>> foldedOutputs_;
  std::map<std::string, Value> values_;
  std::map<std::string, int> uses_, consumed_;
  std::map<std::string, const mil::Operation*> producers_;
  std::set<std::string> inPlace_;
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<ggml_backend_buffer*> hostBuffers_;
  std::vector<Port> stateWrites_;
};

// Maps a MIL shape (outermost first) onto ggml's ne (innermost first). Ranks above 4 drop
// outer axes of size 1 until four remain.
void ggmlDims(const mil::Shape& shape, int64_t ne[4]);
bool fitsGgml(const mil::Shape& shape);
// ggml's dimension index for a MIL axis of `shape` (negative axes count from the end).
int ggmlAxis(int64_t axis, const mil::Shape& shape);
// A MIL axis made non-negative, or a shapeMismatch error.
int64_t milAxis(int64_t axis, size_t rank);
mil::Shape milShape(const ggml_tensor* t, size_t rank);

}  // namespace parlwise::coreml::exec
