#include "platform/coreml/Model.h"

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
#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/mil/MilParser.h"
#include "platform/coreml/mil/WeightFile.h"

PARLWISE_DEFINE_LOG(lcCoreML, "CoreML")

namespace parlwise::coreml {

namespace {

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
  return FeatureDescription{name, arrayType(type.dtype, name), type.shape, {}};
}

// Order and short descriptions from metadata.json, where the compiler left one.
void addMetadata(const QString& folder, std::vector<FeatureDescription>& inputs, std::vector<FeatureDescription>& outputs) {
  QFile f(folder + "/metadata.json");
  if (!f.open(QIODevice::ReadOnly)) return;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
  const QJsonObject meta = doc.isArray() ? doc.array().at(0).toObject() : doc.object();
  auto apply = [](const QJsonArray& schema, std::vector<FeatureDescription>& list) {
    size_t placed = 0;
    for (const auto& entry : schema) {
      const QJsonObject o = entry.toObject();
      const std::string name = o.value("name").toString().toStdString();
      auto it = std::find_if(list.begin() + long(placed), list.end(), [&](const auto& d) { return d.name == name; });
      if (it == list.end()) continue;
      it->shortDescription = o.value("shortDescription").toString().toStdString();
      std::rotate(list.begin() + long(placed), it, it + 1);
      ++placed;
    }
  };
  apply(meta.value("inputSchema").toArray(), inputs);
  apply(meta.value("outputSchema").toArray(), outputs);
}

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
    for (int64_t i = 0; i < n; ++i) idst[i] = from.intAt(i);
    return;
  }
  if (from.dataType() == MultiArrayDataType::Float32 && from.isContiguous()) {
    std::memcpy(dst, from.dataPointer(), size_t(n) * 4);
  } else {
    for (int64_t i = 0; i < n; ++i) dst[i] = from.floatAt(i);
  }
  if (port.type.dtype == mil::DataType::Float16)  // fp16 inputs hold fp16 values
    for (int64_t i = 0; i < n; ++i) dst[i] = mil::halfToFloat(mil::floatToHalf(dst[i]));
}

void copyOut(const exec::Port& port, MultiArray& to) {
  const int64_t n = to.count();
  if (port.tensor->type == GGML_TYPE_I32) {
    const auto* src = static_cast<const int32_t*>(port.tensor->data);
    for (int64_t i = 0; i < n; ++i) to.setFloat(i, float(src[i]));
    return;
  }
  const auto* src = static_cast<const float*>(port.tensor->data);
  if (to.dataType() == MultiArrayDataType::Float32 && to.isContiguous()) {
    std::memcpy(to.dataPointer(), src, size_t(n) * 4);
    return;
  }
  for (int64_t i = 0; i < n; ++i) to.setFloat(i, src[i]);
}

void checkArray(const MultiArray& a, const FeatureDescription& d, const char* role) {
  if (a.shape() != d.shape)
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, std::string(role) + " '" + d.name + "' has shape " + mil::shapeText(a.shape()) +
                                                          ", the model expects " + mil::shapeText(d.shape));
}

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
  if (!fn) fn = &model->program_->functions.front();

  model->weights_ = std::make_unique<mil::WeightStore>(compiledFolder);

  for (const auto& in : fn->inputs)
    (in.type.isState ? model->states_ : model->inputs_).push_back(describeType(in.name, in.type));
  for (const auto& name : fn->outputs) {
    const mil::TensorType* t = findType(*fn, name);
    if (!t) throw CoreMLError(CoreMLErrorCode::malformedProgram, "function output '" + name + "' is never defined");
    model->outputs_.push_back(describeType(name, *t));
  }
  addMetadata(folder, model->inputs_, model->outputs_);
  model->executor_ = std::make_unique<exec::Executor>(*fn, model->weights_.get());
  qCInfo(lcCoreML, "Loaded %s (computeUnits=%s, %zu operations)", qPrintable(QFileInfo(folder).fileName()),
         describe(configuration.computeUnits), fn->operations.size());
  return model;
}

Model::~Model() = default;

std::unique_ptr<ModelState> Model::makeState() const {
  auto state = std::make_unique<ModelState>();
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

FeatureProvider Model::run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) {
  if (state && state->owner_ != this)
    throw CoreMLError(CoreMLErrorCode::typeMismatch, "the state was made by another model");
  if (!states_.empty() && !state)
    throw CoreMLError(CoreMLErrorCode::missingInput, "the model is stateful: state '" + states_.front().name + "' was not given");
  std::lock_guard lock(mutex_);
  for (const auto& port : executor_->inputs()) {
    if (port.type.isState) {
      const MultiArray* s = state->array(port.name);
      if (!s) throw CoreMLError(CoreMLErrorCode::missingInput, "state '" + port.name + "' is missing");
      copyIn(*s, port);
      continue;
    }
    const MultiArray* a = inputs.multiArray(port.name);
    if (!a) throw CoreMLError(CoreMLErrorCode::missingInput, "input '" + port.name + "' was not given");
    checkArray(*a, describeType(port.name, port.type), "input");
    copyIn(*a, port);
  }
  executor_->run();
  FeatureProvider out;
  for (size_t i = 0; i < executor_->outputs().size(); ++i) {
    const exec::Port& port = executor_->outputs()[i];
    const FeatureDescription& d = *std::find_if(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o.name == port.name; });
    auto backing = options.outputBackings.find(port.name);
    if (backing != options.outputBackings.end()) {
      MultiArray target = backing->second;
      checkArray(target, d, "output backing");
      if (target.dataType() != d.dataType)
        throw CoreMLError(CoreMLErrorCode::typeMismatch, "output backing '" + d.name + "' holds " + dataTypeName(target.dataType()) +
                                                             ", the output is " + dataTypeName(d.dataType));
      copyOut(port, target);
      out.set(port.name, target);
    } else {
      MultiArray a(d.shape, d.dataType);
      copyOut(port, a);
      out.set(port.name, a);
    }
  }
  for (const auto& w : executor_->stateWrites()) {
    for (auto& [name, array] : state->arrays_)
      if (name == w.name) copyOut(w, array);
  }
  return out;
}

}  // namespace parlwise::coreml
