/*
 * Loads a compiled model folder: parses model.mil, runs its "main" function or else its first,
 * opens the weights and describes inputs, states and outputs, which metadata.json may reorder and
 * annotate. Each prediction takes the model's mutex, validates inputs and states, and fetches or
 * builds an executor cached under a key of flexible input shapes and in-place inputs. Inputs bind
 * to the caller's memory when it already has the executor's storage type and are converted in
 * otherwise. Outputs go straight into their targets where possible or are copied out after the
 * run, and state writes are copied back into the ModelState.
 */
#include "platform/coreml/Model.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstring>

#include "foundation/Log.h"
#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/DerivedWeights.h"
#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/exec/ThreadPool.h"
#include "platform/coreml/mil/FreeAxis.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/mil/WeightFile.h"

PARLWISE_DEFINE_LOG(lcCoreML, "CoreML")

namespace parlwise::coreml {

namespace {

// Any mil element type other than fp32, fp16 or int32 throws typeMismatch naming the feature.
MultiArrayDataType arrayType(mil::DataType t, const std::string& name) {
  switch (t) {
    case mil::DataType::Float32: return MultiArrayDataType::Float32;
    case mil::DataType::Float16: return MultiArrayDataType::Float16;
    case mil::DataType::Int32: return MultiArrayDataType::Int32;
    default:
      throw CoreMLError(CoreMLErrorCode::typeMismatch,
                        "feature '" + name + "' has element type " + mil::dataTypeName(t) + "; only fp32, fp16 and int32 are supported");
  }
}

FeatureDescription describeType(const std::string& name, const mil::TensorType& type) {
  return FeatureDescription{name, arrayType(type.dtype, name), type.shape, {}, {}};
}

// Order and short descriptions from metadata.json, where the compiler left one.
void addMetadata(const QString& folder, std::vector<FeatureDescription>& inputs, std::vector<FeatureDescription>& outputs) {
  // A missing or unreadable metadata.json is not an error: descriptions keep the program's order
  // and get no bounds.
  QFile f(folder + "/metadata.json");
  if (!f.open(QIODevice::ReadOnly)) return;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
  const QJsonObject meta = doc.isArray() ? doc.array().at(0).toObject() : doc.object();
  auto apply = [](const QJsonArray& schema, std::vector<FeatureDescription>& list) {
    // The first `placed` entries of list are already in schema order and are not searched again.
    size_t placed = 0;
    for (const auto& entry : schema) {
      const QJsonObject o = entry.toObject();
      const std::string name = o.value("name").toString().toStdString();
      auto it = std::find_if(list.begin() + long(placed), list.end(), [&](const auto& d) { return d.name == name; });
      // Schema names the program does not declare, or that are already placed, are skipped.
      if (it == list.end()) continue;
      it->shortDescription = o.value("shortDescription").toString().toStdString();
      for (const auto& r : o.value("shapeRange").toArray())
        it->bounds.ranges.emplace_back(r.toArray().at(0).toInteger(), r.toArray().at(1).toInteger(-1));
      for (const auto& e : o.value("enumeratedShapes").toArray()) {
        mil::Shape shape;
        for (const auto& d : e.toArray()) shape.push_back(d.toInteger());
        it->bounds.enumerated.push_back(std::move(shape));
      }
      // Moves the match to position `placed`, shifting the entries between it one step right.
      // Example: list [a, b, c] with schema [c, a] becomes [c, a, b], and a is then already in
      // place. Features the schema omits stay behind the listed ones, in their own order.
      std::rotate(list.begin() + long(placed), it, it + 1);
      ++placed;
    }
  };
  apply(meta.value("inputSchema").toArray(), inputs);
  apply(meta.value("outputSchema").toArray(), outputs);
}

// Program inputs are searched first, then every operation's outputs. The first match wins, and
// null means the name is defined nowhere.
const mil::TensorType* findType(const mil::Function& fn, const std::string& name) {
  for (const auto& in : fn.inputs)
    if (in.name == name) return &in.type;
  for (const auto& op : fn.operations)
    for (const auto& out : op.outputs)
      if (out.name == name) return &out.type;
  return nullptr;
}

void copyIn(const MultiArray& from, const exec::Port& port) {
  float* dst = static_cast<float*>(port.tensor->data);
  const int64_t n = from.count();
  if (port.tensor->type == GGML_TYPE_I32) {
    auto* idst = static_cast<int32_t*>(port.tensor->data);
    // int32 storage is filled element by element through intAt, whatever the array's type.
    for (int64_t i = 0; i < n; ++i) idst[i] = from.intAt(i);
    return;
  }
  if (port.tensor->type == GGML_TYPE_F16) {  // fp16 storage: storing rounds
    auto* hdst = static_cast<ggml_fp16_t*>(port.tensor->data);
    // Only a contiguous fp32 array converts in one call; other types or layouts go element by
    // element through floatAt.
    if (from.dataType() == MultiArrayDataType::Float32 && from.isContiguous())
      return ggml_cpu_fp32_to_fp16(static_cast<const float*>(from.dataPointer()), hdst, n);
    for (int64_t i = 0; i < n; ++i) hdst[i] = ggml_fp32_to_fp16(from.floatAt(i));
    return;
  }
  if (from.dataType() == MultiArrayDataType::Float16 && from.isContiguous()) {
    ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(from.dataPointer()), dst, n);
    return;  // already fp16 values
  }
  if (from.dataType() == MultiArrayDataType::Float32 && from.isContiguous()) {
    // With the same type and layout this is a plain copy of four bytes per element; strided or
    // int32 arrays are read one element at a time below.
    std::memcpy(dst, from.dataPointer(), size_t(n) * 4);
  } else {
    for (int64_t i = 0; i < n; ++i) dst[i] = from.floatAt(i);
  }
  if (port.type.dtype == mil::DataType::Float16) exec::roundToHalf(dst, dst, n);  // fp16 inputs hold fp16 values
}

void copyOut(const exec::Port& port, MultiArray& to) {
  // The element count is taken from the target, not from the tensor.
  const int64_t n = to.count();
  if (port.tensor->type == GGML_TYPE_I32) {
    const auto* src = static_cast<const int32_t*>(port.tensor->data);
    for (int64_t i = 0; i < n; ++i) to.setFloat(i, float(src[i]));
    return;
  }
  if (port.tensor->type == GGML_TYPE_F16) {
    const auto* hsrc = static_cast<const ggml_fp16_t*>(port.tensor->data);
    if (to.dataType() == MultiArrayDataType::Float16 && to.isContiguous()) return (void)std::memcpy(to.dataPointer(), hsrc, size_t(n) * 2);
    if (to.dataType() == MultiArrayDataType::Float32 && to.isContiguous())
      return ggml_cpu_fp16_to_fp32(hsrc, static_cast<float*>(to.dataPointer()), n);
    for (int64_t i = 0; i < n; ++i) to.setFloat(i, ggml_fp16_to_fp32(hsrc[i]));
    return;
  }
  const auto* src = static_cast<const float*>(port.tensor->data);
  if (to.dataType() == MultiArrayDataType::Float32 && to.isContiguous()) {
    std::memcpy(to.dataPointer(), src, size_t(n) * 4);
    return;
  }
  if (to.dataType() == MultiArrayDataType::Float16 && to.isContiguous()) {
    // fp32 storage written into a contiguous fp16 target rounds each value to half precision.
    ggml_cpu_fp32_to_fp16(src, static_cast<ggml_fp16_t*>(to.dataPointer()), n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) to.setFloat(i, src[i]);
}

// Rank must match. A negative expected size accepts any positive size; every other size must be
// equal. Example: expected [1, -1, 80] admits [1, 37, 80] but rejects [1, 0, 80] and [1, 37].
void checkArray(const MultiArray& a, const std::vector<int64_t>& expected, const std::string& name, const char* role) {
  bool fits = a.shape().size() == expected.size();
  for (size_t i = 0; fits && i < expected.size(); ++i) fits = expected[i] < 0 ? a.shape()[i] > 0 : a.shape()[i] == expected[i];
  if (!fits)
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, std::string(role) + " '" + name + "' has shape " + mil::shapeText(a.shape()) +
                                                          ", the model expects " + mil::shapeText(expected));
}

// Only the fp32 to F32 and fp16 to F16 pairs count, so an int32 output is never written straight
// into the caller's array.
bool storesAs(MultiArrayDataType array, ggml_type storage) {
  return (array == MultiArrayDataType::Float32 && storage == GGML_TYPE_F32) || (array == MultiArrayDataType::Float16 && storage == GGML_TYPE_F16);
}

// The array's memory as the executor stores the port (fp16, fp32 or int32), or null when it
// must be converted.
void* sameStorage(const MultiArray& a, const exec::Port& port) {
  if (!a.isContiguous()) return nullptr;
  if (port.tensor->type == GGML_TYPE_I32) return a.dataType() == MultiArrayDataType::Int32 ? a.dataPointer() : nullptr;
  if (port.tensor->type == GGML_TYPE_F16) return a.dataType() == MultiArrayDataType::Float16 ? a.dataPointer() : nullptr;
  // fp16 programs hold fp16 values, which an fp32 array may not.
  return a.dataType() == MultiArrayDataType::Float32 && port.type.dtype != mil::DataType::Float16 ? a.dataPointer() : nullptr;
}

// The most executors kept per model. Building a graph beyond this drops the least recently used
// one.
constexpr size_t kCachedGraphs = 8;

}  // namespace

const char* describe(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "?";
}

const MultiArray* ModelState::array(const std::string& name) const {
  for (const auto& [n, a] : arrays_)
    if (n == name) return &a;
  return nullptr;
}

std::unique_ptr<Model> Model::load(const std::string& compiledFolder, const ModelConfiguration& configuration) {
  const QString folder = QString::fromStdString(compiledFolder);
  QFile milFile(folder + "/model.mil");
  if (!milFile.open(QIODevice::ReadOnly))
    throw CoreMLError(CoreMLErrorCode::io, "cannot read " + (folder + "/model.mil").toStdString() + ": " +
                                               milFile.errorString().toStdString());
  const QByteArray text = milFile.readAll();

  std::unique_ptr<Model> model(new Model);
  model->configuration_ = configuration;
  model->program_ = std::make_unique<mil::Program>(mil::parseProgram(std::string_view(text.constData(), size_t(text.size()))));
  const mil::Function* fn = model->program_->function("main");
  // When the program has no function named main, its first function is run.
  if (!fn) fn = &model->program_->functions.front();

  model->weights_ = std::make_unique<mil::WeightStore>(compiledFolder);

  // Inputs typed as state become state descriptions, so checkInputs never asks the caller for
  // them; their values come from a ModelState.
  for (const auto& in : fn->inputs)
    (in.type.isState ? model->states_ : model->inputs_).push_back(describeType(in.name, in.type));
  for (const auto& name : fn->outputs) {
    const mil::TensorType* t = findType(*fn, name);
    // Every declared output must be a function input or some operation's output, or the load
    // fails.
    if (!t) throw CoreMLError(CoreMLErrorCode::malformedProgram, "function output '" + name + "' is never defined");
    model->outputs_.push_back(describeType(name, *t));
  }
  // Applied after both lists exist, so that it can reorder them and add shapeRange or
  // enumeratedShapes bounds.
  addMetadata(folder, model->inputs_, model->outputs_);
  model->function_ = fn;
  // One thread pool and one DerivedWeights serve every executor this model builds.
  model->pool_ = std::make_shared<exec::ThreadPool>(configuration.threads);
  model->derived_ = std::make_shared<exec::DerivedWeights>();
  if (!exec::hasFlexibleInputs(*fn) && configuration.graphAtLoad) {
    // With fixed inputs and no in-place marks the cache key is empty, so the first plain
    // prediction reuses this graph.
    model->executorFor({}, nullptr, {});  // a bad program fails at load
    model->loadGraphUnused_ = true;
  } else if (!exec::hasFlexibleInputs(*fn)) {
    exec::ExecutorOptions check;
    check.derived = model->derived_;  // the graphs of later sizes take its weights' forms
    check.allocate = false;
    exec::Executor(*fn, model->weights_.get(), check);
  }
  qCInfo(lcCoreML, "Loaded %s (computeUnits=%s, %zu operations)", qPrintable(QFileInfo(folder).fileName()),
         describe(configuration.computeUnits), fn->operations.size());
  return model;
}

Model::~Model() = default;

std::unique_ptr<ModelState> Model::makeState() const {
  auto state = std::make_unique<ModelState>();
  // owner_ records this model so that run can reject a state made by another. There is one array
  // per state description, of its declared shape and type.
  state->owner_ = this;
  for (const auto& d : states_) state->arrays_.emplace_back(d.name, MultiArray(d.shape, d.dataType));
  return state;
}

FeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options) {
  return run(inputs, nullptr, options);
}

FeatureProvider Model::prediction(const FeatureProvider& inputs, ModelState& state, const PredictionOptions& options) {
  return run(inputs, &state, options);
}

// Only declared inputs are checked, and extra names are ignored. The type check separates int32
// from floating types only, so fp16 given for fp32 passes and is converted in copyIn.
void Model::checkInputs(const FeatureProvider& inputs) const {
  for (const auto& d : inputs_) {
    const MultiArray* a = inputs.multiArray(d.name);
    if (!a) throw CoreMLError(CoreMLErrorCode::missingInput, "input '" + d.name + "' was not given");
    checkArray(*a, d.shape, d.name, "input");
    if (!d.bounds.admits(a->shape()))
      throw CoreMLError(CoreMLErrorCode::shapeMismatch, "input '" + d.name + "' has shape " + mil::shapeText(a->shape()) +
                                                            ", the model accepts " + d.bounds.text());
    if ((d.dataType == MultiArrayDataType::Int32) != (a->dataType() == MultiArrayDataType::Int32))
      throw CoreMLError(CoreMLErrorCode::typeMismatch, "input '" + d.name + "' holds " + dataTypeName(a->dataType()) +
                                                           ", the model expects " + dataTypeName(d.dataType));
  }
}

void Model::allowShorter(const std::string& input, size_t axis) {
  std::lock_guard lock(mutex_);
  const auto& fn = *static_cast<const mil::Function*>(function_);
  auto d = std::find_if(inputs_.begin(), inputs_.end(), [&](const auto& in) { return in.name == input; });
  // Refuses unknown inputs, axes out of range, axes already flexible and inputs that already carry
  // bounds, so each input can be freed once.
  if (d == inputs_.end() || axis >= d->shape.size() || d->shape[axis] < 1 || !d->bounds.empty())
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, "input '" + input + "' has no fixed axis " + std::to_string(axis));
  freeFunction_ = std::make_unique<mil::Function>(mil::withFreeAxis(fn, input, axis));
  freeInput_ = input;
  // Every other axis is fixed, and this one ranges from 1 to its declared size. Example: declared
  // [1, 80, 3000] on axis 2 gives ranges (1,1), (80,80), (1,3000) and shape [1, 80, -1].
  for (size_t a = 0; a < d->shape.size(); ++a) d->bounds.ranges.emplace_back(a == axis ? 1 : d->shape[a], d->shape[a]);
  d->shape[axis] = -1;
}

void Model::restThreads() {
  // Never while a prediction runs: a pause that lands between its start and a thread taking
  // the work would leave that thread asleep and the prediction waiting for it.
  std::lock_guard lock(mutex_);
  pool_->rest();
}

void Model::prepare(const FeatureProvider& inputs) {
  std::lock_guard lock(mutex_);
  checkInputs(inputs);
  // Built with no state and no backings, so its key has no in-place marks. A stateful prediction
  // whose states are stored in place gets a different key and builds its own graph.
  executorFor(inputs, nullptr, {});
}

// Callers hold mutex_, except load, which calls this before returning the model.
exec::Executor& Model::executorFor(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) {
  const mil::Function* chosen = static_cast<const mil::Function*>(function_);
  // The free function is chosen only when the freed input is given with a shape other than the one
  // the fixed function declares for it.
  if (freeFunction_)
    if (const MultiArray* a = inputs.multiArray(freeInput_); a && a->shape() != findType(*chosen, freeInput_)->shape)
      chosen = freeFunction_.get();
  const auto& fn = *chosen;
  exec::ExecutorOptions o;
  o.threads = configuration_.threads;
  o.pool = pool_;
  o.derived = derived_;
  // The key concatenates, in function input order, name plus shape text for each input of not
  // fully known shape, and "&" plus name for each in-place one. Fixed inputs without in-place
  // updates add nothing.
  std::string key;
  for (const auto& in : fn.inputs) {
    const MultiArray* a = in.type.isState ? (state ? state->array(in.name) : nullptr) : inputs.multiArray(in.name);
    if (!a) continue;
    // Only inputs whose shape is not fully known pass their actual shape to the executor, after
    // the rank check here.
    if (!in.type.isState && !in.type.known()) {
      checkArray(*a, in.type.shape, in.name, "input");
      o.inputShapes[in.name] = a->shape();
      key += in.name + mil::shapeText(a->shape());
    }
    const bool storable = a->isContiguous() && (a->dataType() == MultiArrayDataType::Float32 ? in.type.dtype == mil::DataType::Float32
                                                                                           : a->dataType() == MultiArrayDataType::Int32 &&
                                                                                                 in.type.dtype == mil::DataType::Int32);
    // fp16 arrays, strided arrays and type mismatches are never updated in place.
    if (!storable) continue;
    // A state is ours to update; an input only when the caller hands it back as a backing.
    bool inPlace = in.type.isState;
    for (const auto& [_, backing] : options.outputBackings) inPlace = inPlace || backing.sharesStorageWith(*a);
    if (inPlace) {
      o.inPlace.insert(in.name);
      key += "&" + in.name;
    }
  }
  // A hit moves its entry to the back, so the front is always the least recently used.
  for (auto it = executors_.begin(); it != executors_.end(); ++it)
    if (it->first == key) {
      loadGraphUnused_ = false;  // while set, the load graph is the only one
      std::rotate(it, it + 1, executors_.end());
      return *executors_.back().second;
    }
  // A miss while the load graph is still unused drops it; at that point it is the only entry, at
  // the front.
  if (loadGraphUnused_) executors_.erase(executors_.begin());
  loadGraphUnused_ = false;
  auto executor = std::make_unique<exec::Executor>(fn, weights_.get(), o);
  if (executors_.size() >= kCachedGraphs) executors_.erase(executors_.begin());
  executors_.emplace_back(key, std::move(executor));
  // Drops the least recently used graphs until their held bytes fit the bound, never the new one.
  // Example: with a bound of 100 and 60, 50 and 40 held, the new one last, the 60 is dropped and
  // 90 is kept.
  if (const size_t bound = configuration_.keptGraphBytes) {
    size_t held = 0;
    for (const auto& [_, e] : executors_) held += e->heldBytes();
    while (executors_.size() > 1 && held > bound) {
      held -= executors_.front().second->heldBytes();
      executors_.erase(executors_.begin());
    }
  }
  return *executors_.back().second;
}

FeatureProvider Model::run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) {
  if (state && state->owner_ != this)
    throw CoreMLError(CoreMLErrorCode::typeMismatch, "the state was made by another model");
  if (!states_.empty() && !state)
    throw CoreMLError(CoreMLErrorCode::missingInput, "the model is stateful: state '" + states_.front().name + "' was not given");
  std::lock_guard lock(mutex_);
  checkInputs(inputs);
  for (const auto& d : states_)
    if (!state->array(d.name)) throw CoreMLError(CoreMLErrorCode::missingInput, "state '" + d.name + "' is missing");
  exec::Executor& executor = executorFor(inputs, state, options);

  std::vector<const void*> bound;
  // Each input port is bound either to the caller's memory, when its storage already matches, or
  // to the executor's own buffer filled by copyIn. Caller memory bound directly is remembered in
  // `bound`.
  for (size_t i = 0; i < executor.inputs().size(); ++i) {
    const exec::Port& port = executor.inputs()[i];
    const MultiArray& a = port.type.isState ? *state->array(port.name) : *inputs.multiArray(port.name);
    void* direct = sameStorage(a, port);
    executor.bindInput(i, direct);
    if (direct) bound.push_back(direct);
    else copyIn(a, port);
  }

  FeatureProvider out;
  std::vector<std::pair<size_t, MultiArray>> targets;
  for (size_t i = 0; i < executor.outputs().size(); ++i) {
    const exec::Port& port = executor.outputs()[i];
    const FeatureDescription& d = *std::find_if(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o.name == port.name; });
    auto backing = options.outputBackings.find(port.name);
    // The target is the caller's backing for that name, or a new array of the port's shape and the
    // described type.
    MultiArray target = backing != options.outputBackings.end() ? backing->second : MultiArray(port.type.shape, d.dataType);
    // A backing must match the port's shape, with negative sizes accepting any positive one, and
    // exactly the output's described type.
    checkArray(target, port.type.shape, d.name, "output backing");
    if (target.dataType() != d.dataType)
      throw CoreMLError(CoreMLErrorCode::typeMismatch, "output backing '" + d.name + "' holds " + dataTypeName(target.dataType()) +
                                                           ", the output is " + dataTypeName(d.dataType));
    // Straight into the target, unless that memory is an input still being read.
    void* direct = target.isContiguous() && storesAs(target.dataType(), port.tensor->type) && !executor.outputIsIn(port, target.dataPointer()) &&
                           std::find(bound.begin(), bound.end(), target.dataPointer()) == bound.end()
                       ? target.dataPointer()
                       : nullptr;
    // When direct binding is not possible or the executor refuses it, the output goes to the
    // executor's buffer and is copied after the run.
    if (!direct || !executor.bindOutput(i, direct)) {
      executor.bindOutput(i, nullptr);
      targets.emplace_back(i, target);
    }
    out.set(port.name, target);
  }
  executor.run();
  for (auto& [i, target] : targets) {
    const exec::Port& port = executor.outputs()[i];
    if (!executor.outputIsIn(port, target.dataPointer())) copyOut(port, target);
  }
  // States the program writes are copied back into the ModelState's arrays, unless they were
  // written there in place, so the next prediction with that state sees them.
  for (const auto& w : executor.stateWrites()) {
    for (auto& [name, array] : state->arrays_)
      if (name == w.name && !executor.outputIsIn(w, array.dataPointer())) copyOut(w, array);
  }
  return out;
}

}  // namespace parlwise::coreml
