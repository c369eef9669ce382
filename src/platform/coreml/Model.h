#pragma once
// A loaded compiled model (.mlmodelc): descriptions of its features, predictions with named
// multi-arrays, optional state and caller-provided output arrays.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coreml/FeatureProvider.h"
#include "platform/coreml/MultiArray.h"
#include "platform/coreml/mil/Types.h"

namespace parlwise::coreml {

namespace exec {
class DerivedWeights;
class Executor;
class ThreadPool;
}  // namespace exec
namespace mil {
struct Function;
struct Program;
class WeightStore;
}  // namespace mil

// Which processors may run the model; accepted and logged, the CPU runs everything.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };
const char* describe(ComputeUnits units);

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  int threads = 1;  // CPU threads of one prediction
  // A program of fixed input shapes is built into the graph of those shapes at load, its
  // memory touched, so that a first prediction waits for nothing. False: the load only checks
  // the program, for a model run at other sizes (allowShorter), whose full-size graph would
  // hold memory no prediction uses.
  bool graphAtLoad = true;
  // The graphs kept for the input sizes met (a few at most) hold at most this much memory: past
  // it the least recently used are let go, the one just used always kept. 0: no bound.
  size_t keptGraphBytes = 0;
};

struct FeatureDescription {
  std::string name;
  MultiArrayDataType dataType = MultiArrayDataType::Float32;
  std::vector<int64_t> shape;  // -1 where the program takes any size
  std::string shortDescription;
  mil::ShapeBounds bounds;     // the sizes a flexible input accepts
};

// The values of a stateful model's states, carried from one prediction to the next.
class ModelState {
 public:
  const MultiArray* array(const std::string& name) const;

 private:
  friend class Model;
  const void* owner_ = nullptr;
  std::vector<std::pair<std::string, MultiArray>> arrays_;
};

struct PredictionOptions {
  // Outputs are written into these arrays (matching shape and type) instead of new ones. A
  // backing may be the very array given as an input: the model then updates it in place.
  std::map<std::string, MultiArray> outputBackings;
};

class Model {
 public:
  // Loads the compiled model folder; throws CoreMLError.
  static std::unique_ptr<Model> load(const std::string& compiledFolder, const ModelConfiguration& configuration = {});
  ~Model();

  const ModelConfiguration& configuration() const { return configuration_; }
  const std::vector<FeatureDescription>& inputDescriptions() const { return inputs_; }
  const std::vector<FeatureDescription>& outputDescriptions() const { return outputs_; }
  const std::vector<FeatureDescription>& stateDescriptions() const { return states_; }

  // A fresh state (zeros) for this model; empty for a model without states.
  std::unique_ptr<ModelState> makeState() const;

  // Runs the model once; predictions are serialised. Throws CoreMLError (missingInput,
  // shapeMismatch, typeMismatch).
  FeatureProvider prediction(const FeatureProvider& inputs, const PredictionOptions& options = {});
  FeatureProvider prediction(const FeatureProvider& inputs, ModelState& state, const PredictionOptions& options = {});
  // Builds and allocates the graph for inputs of these shapes now, computing nothing, so that
  // the first prediction with them does not pay for it. Throws as a prediction does.
  void prepare(const FeatureProvider& inputs);
  // Lets predictions give `input` any size up to the declared one along `axis`, by running the
  // program with that size flexible (mil/FreeAxis.h); the declared size keeps its own graph. A
  // shorter input throws CoreMLError where the program fixes a size that follows from it, and
  // its results are the program's only as far as the program is causal along that axis.
  void allowShorter(const std::string& input, size_t axis);
  // The prediction threads sleep until the next prediction instead of spinning for it: for a
  // model run now and then between other heavy work.
  void restThreads();

 private:
  Model() = default;
  FeatureProvider run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options);
  void checkInputs(const FeatureProvider& inputs) const;
  exec::Executor& executorFor(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options);

  ModelConfiguration configuration_;
  std::vector<FeatureDescription> inputs_, outputs_, states_;
  std::unique_ptr<mil::Program> program_;
  std::unique_ptr<mil::WeightStore> weights_;
  const void* function_ = nullptr;  // the mil::Function run
  std::unique_ptr<mil::Function> freeFunction_;  // allowShorter's, run for inputs shorter than declared
  std::string freeInput_;
  std::shared_ptr<exec::ThreadPool> pool_;  // the threads of every graph below
  std::shared_ptr<exec::DerivedWeights> derived_;  // the forms of weights they share
  // Graphs by input shapes and in-place updates, most recently used last.
  std::vector<std::pair<std::string, std::unique_ptr<exec::Executor>>> executors_;
  // The graph built at load to check the program, until a prediction uses it: dropped when the
  // first prediction needs another one (caches updated in place), as its buffers can be large.
  bool loadGraphUnused_ = false;
  std::mutex mutex_;
};

}  // namespace parlwise::coreml
