#pragma once
// What an operation's lowering sees: its parameters (constants or graph nodes), its declared
// outputs, and the ggml context to build nodes in.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/Value.h"
#include "platform/coreml/mil/Program.h"

struct ggml_context;
struct ggml_tensor;

namespace parlwise::coreml::exec {

class GraphBuilder;

class OpContext {
 public:
  OpContext(GraphBuilder& builder, const mil::Operation& op) : builder_(builder), op_(op) {}

  const mil::Operation& op() const { return op_; }
  // The operation whose result `param` is, or null (inputs, literals).
  const mil::Operation* producer(const std::string& param) const;
  // The producer, when its result is read by this operation alone (a lowering may then
  // compute both in one node); null otherwise.
  const mil::Operation* soleProducer(const std::string& param) const;
  // True when the parameter's memory may be updated in place by a later operation, so a
  // lowering must read it where the program does, not later.
  bool inUpdatableMemory(const std::string& param) const;
  // A context for another operation of the same function, to read its parameters.
  OpContext contextOf(const mil::Operation& other) const { return OpContext(builder_, other); }
  ggml_context* ctx() const;

  bool has(const std::string& param) const;
  size_t count(const std::string& param) const;  // bindings of a variadic parameter
  const Value& value(const std::string& param, size_t index = 0) const;
  const mil::TensorType& type(const std::string& param, size_t index = 0) const { return value(param, index).type; }

  // The parameter as an fp32 graph node (constants are uploaded once, integers converted).
  ggml_tensor* tensor(const std::string& param, size_t index = 0);
  // An fp16 constant kept in its own fp16 storage (the weight of a product with fp16 values,
  // where fp16 storage loses nothing); any other value as tensor().
  ggml_tensor* halfTensor(const std::string& param, size_t index = 0);
  // The parameter as an int32 graph node, for indices.
  ggml_tensor* indexTensor(const std::string& param, size_t index = 0);
  // The parameter's node in its own storage type (operations that only move values).
  ggml_tensor* rawTensor(const std::string& param, size_t index = 0);
  const mil::Shape& shape(const std::string& param, size_t index = 0) const { return value(param, index).type.shape; }
  // A node for a constant the lowering derived at load (a re-laid-out weight).
  ggml_tensor* derivedTensor(mil::HostTensor value, bool halfStorage = false);
  ggml_tensor* derivedTensor(std::shared_ptr<const mil::HostTensor> value, bool halfStorage = false);
  // What `make` derives from the constant parameters named (a packed or re-laid-out weight),
  // made once per model where they are weights of its files (DerivedWeights.h), so that the
  // graphs of other input sizes take it as it is. `kind` names the form and all else it
  // depends on beside those parameters' types, shapes and values.
  template <typename T, typename Make>
  std::shared_ptr<const T> derived(const std::string& kind, std::initializer_list<const char*> params, Make&& make) {
    std::vector<const mil::HostTensor*> sources;
    for (const char* p : params) sources.push_back(&constant(p));
    return std::static_pointer_cast<const T>(
        derivedOnce(kind, sources, [&]() -> std::shared_ptr<const void> { return std::make_shared<const T>(make()); }));
  }
  // The parameter's value at load time; fails when it is only known per prediction.
  const mil::HostTensor& constant(const std::string& param, size_t index = 0) const;
  bool isConstant(const std::string& param, size_t index = 0) const { return bool(value(param, index).constant); }
  std::vector<int64_t> ints(const std::string& param) const;
  int64_t integer(const std::string& param, int64_t fallback) const;
  float number(const std::string& param, float fallback) const;
  bool boolean(const std::string& param, bool fallback) const;
  std::string string(const std::string& param, const std::string& fallback) const;

  size_t outputCount() const { return op_.outputs.size(); }
  const mil::TensorType& outputType(size_t i = 0) const;
  // Output i is `node`; its MIL shape is the declared one, or `shape` where the operation
  // computes it (flexible declarations), or the node's own.
  void setOutput(size_t i, ggml_tensor* node);
  void setOutput(size_t i, ggml_tensor* node, const mil::Shape& shape);
  // As setOutput, for a node whose values are already rounded to fp16 where the output is fp16.
  void setRoundedOutput(size_t i, ggml_tensor* node, const mil::Shape& shape);
  void setConstantOutput(size_t i, mil::HostTensor value);

  // Records that the program writes `data` into the named state at the end of a run.
  void writeState(const std::string& stateName, const mil::TensorType& type, ggml_tensor* data);

  // Keeps data a custom ggml operation points at alive for the graph's lifetime.
  void* keep(std::shared_ptr<void> data);
  // True when the value of `param` lives in caller memory that may be updated in place
  // (it is marked so, and no later operation reads that memory); the mark passes to the
  // outputs.
  bool updatableInPlace(const std::string& param);

  [[noreturn]] void fail(CoreMLErrorCode code, const std::string& what) const;

 private:
  void define(size_t i, ggml_tensor* node, const mil::Shape& shape, bool rounded);
  std::shared_ptr<const void> derivedOnce(const std::string& kind, const std::vector<const mil::HostTensor*>& sources,
                                          const std::function<std::shared_ptr<const void>()>& make);

  GraphBuilder& builder_;
  const mil::Operation& op_;
};

using OpLowering = void (*)(OpContext&);

std::string describeOperation(const mil::Operation& op);

struct OpInfo {
  const char* type;
  OpLowering lower;
  // The op only moves or selects values, so an fp16 result needs no rounding.
  bool exactInFp16 = false;
  // The op moves values of any element type (integers stay int32).
  bool movesAnyType = false;
  // A product that may read an fp16 cast of fp32 values unrounded (it only adds precision to
  // the sums, whose result is rounded again), which saves a pass over large operands.
  bool readsUnrounded = false;
};

// The node's values rounded to fp16 (as a new fp32 node).
ggml_tensor* roundedToHalf(ggml_context* ctx, ggml_tensor* node);

}  // namespace parlwise::coreml::exec
