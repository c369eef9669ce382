#include "platform/coreml/exec/Executor.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstring>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/GraphBuilder.h"
#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/mil/WeightFile.h"

namespace parlwise::coreml::exec {

namespace {

constexpr size_t kMaxRank = 4;

std::string describeOp(const mil::Operation& op) {
  std::string s = "operation " + op.type;
  if (!op.outputs.empty()) s += " '" + op.outputs.front().name + "'";
  if (op.line > 0) s += " (line " + std::to_string(op.line) + ")";
  return s;
}

void checkRank(const mil::TensorType& type, const std::string& what) {
  if (type.shape.size() > kMaxRank)
    throw CoreMLError(CoreMLErrorCode::unsupportedOperation,
                      what + " has rank " + std::to_string(type.shape.size()) + "; at most 4 is supported");
  if (!type.known())
    throw CoreMLError(CoreMLErrorCode::unsupportedOperation, what + " has a flexible shape, which is not supported");
  for (int64_t d : type.shape)
    if (d == 0) throw CoreMLError(CoreMLErrorCode::unsupportedOperation, what + " is empty, which is not supported");
  if (mil::elementCount(type.shape) > (int64_t(1) << 28))
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, what + " is too large: " + mil::typeText(type));
}

bool isIntegerStorage(mil::DataType t) { return !mil::isFloatType(t); }

// Rounds fp32 values to the nearest fp16, which is what fp16 arithmetic stores.
void roundToHalf(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst);
  const int64_t per = (n + nth - 1) / nth;
  const int64_t begin = per * ith, end = std::min(n, begin + per);
  const auto* src = static_cast<const float*>(a->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t i = begin; i < end; ++i) out[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(src[i]));
}

}  // namespace

// ---- shape helpers

void ggmlDims(const mil::Shape& shape, int64_t ne[4]) {
  for (int i = 0; i < 4; ++i) ne[i] = 1;
  const size_t r = shape.size();
  for (size_t i = 0; i < r && i < 4; ++i) ne[i] = shape[r - 1 - i];
}

int ggmlAxis(int64_t axis, size_t rank) {
  const int64_t r = int64_t(rank);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r)
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, "axis " + std::to_string(axis) + " is outside rank " + std::to_string(r));
  return int(r - 1 - axis);
}

mil::Shape milShape(const ggml_tensor* t, size_t rank) {
  mil::Shape s(rank);
  for (size_t i = 0; i < rank; ++i) s[i] = t->ne[rank - 1 - i];
  return s;
}

// ---- builder

GraphBuilder::GraphBuilder(ggml_context* persistent, ggml_context* graph, const mil::WeightStore* weights)
    : persistent_(persistent), graph_(graph), weights_(weights) {}

Value GraphBuilder::resolve(const mil::Binding& binding, const std::string& context) {
  if (binding.isName) return named(binding.name, context);
  const mil::Literal& lit = binding.literal;
  Value v;
  v.type = lit.type;
  if (lit.isBlob) {
    if (!weights_)
      throw CoreMLError(CoreMLErrorCode::corruptWeights, context + ": refers to a weight file the model does not have");
    v.constant = std::make_shared<mil::HostTensor>(weights_->file(lit.blob.path).read(lit.blob.offset, lit.type, context));
  } else {
    v.constant = std::make_shared<mil::HostTensor>(lit.immediate);
  }
  return v;
}

Value& GraphBuilder::named(const std::string& name, const std::string& context) {
  auto it = values_.find(name);
  if (it == values_.end())
    throw CoreMLError(CoreMLErrorCode::malformedProgram, context + ": refers to undefined value '" + name + "'");
  return it->second;
}

void GraphBuilder::define(const std::string& name, Value value) { values_[name] = std::move(value); }

ggml_tensor* GraphBuilder::upload(const Value& value) {
  if (value.node) return value.node;
  if (!value.constant) throw std::logic_error("value has neither node nor constant");
  auto found = uploaded_.find(value.constant.get());
  if (found != uploaded_.end()) return found->second;
  if (value.constant->dtype == mil::DataType::String)
    throw CoreMLError(CoreMLErrorCode::unsupportedOperation, "a string value cannot be computed with");
  mil::TensorType t = value.type;
  t.shape = value.constant->shape;
  checkRank(t, "constant " + mil::typeText(t));
  int64_t ne[4];
  ggmlDims(t.shape, ne);
  ggml_tensor* node = ggml_new_tensor_4d(persistent_, isIntegerStorage(t.dtype) ? GGML_TYPE_I32 : GGML_TYPE_F32, ne[0],
                                         ne[1], ne[2], ne[3]);
  uploaded_[value.constant.get()] = node;
  pending_.emplace_back(node, value.constant);
  return node;
}

ggml_tensor* GraphBuilder::newInput(const mil::TensorType& type, const std::string& name) {
  checkRank(type, "input '" + name + "'");
  int64_t ne[4];
  ggmlDims(type.shape, ne);
  ggml_tensor* node = ggml_new_tensor_4d(persistent_, isIntegerStorage(type.dtype) ? GGML_TYPE_I32 : GGML_TYPE_F32,
                                         ne[0], ne[1], ne[2], ne[3]);
  ggml_set_input(node);
  ggml_set_name(node, name.substr(0, GGML_MAX_NAME - 1).c_str());
  return node;
}

void* GraphBuilder::keep(std::shared_ptr<void> data) {
  kept_.push_back(std::move(data));
  return kept_.back().get();
}

void GraphBuilder::finishUploads() {
  for (auto& [node, host] : pending_) {
    const int64_t n = host->count();
    if (node->type == GGML_TYPE_F32) {
      if (host->dtype == mil::DataType::Float32) {
        ggml_backend_tensor_set(node, host->bytes.data(), 0, size_t(n) * 4);
      } else {
        const std::vector<float> f = host->toFloats();
        ggml_backend_tensor_set(node, f.data(), 0, f.size() * 4);
      }
    } else {
      std::vector<int32_t> v(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) v[size_t(i)] = int32_t(host->intAt(i));
      ggml_backend_tensor_set(node, v.data(), 0, v.size() * 4);
    }
  }
  pending_.clear();
}

// ---- op context

ggml_context* OpContext::ctx() const { return builder_.graphContext(); }

bool OpContext::has(const std::string& param) const {
  auto it = op_.arguments.find(param);
  return it != op_.arguments.end() && !it->second.bindings.empty();
}

size_t OpContext::count(const std::string& param) const {
  auto it = op_.arguments.find(param);
  return it == op_.arguments.end() ? 0 : it->second.bindings.size();
}

const Value& OpContext::value(const std::string& param, size_t index) const {
  auto it = op_.arguments.find(param);
  if (it == op_.arguments.end() || index >= it->second.bindings.size())
    fail(CoreMLErrorCode::malformedProgram, "missing parameter '" + param + "'");
  const mil::Binding& b = it->second.bindings[index];
  const std::string where = describeOp(op_) + " parameter '" + param + "'";
  if (b.isName) return builder_.named(b.name, where);
  // Literals are resolved once and remembered under a private name.
  const std::string key = "\x01" + std::to_string(reinterpret_cast<uintptr_t>(&b));
  if (!builder_.defined(key)) builder_.define(key, builder_.resolve(b, where));
  return builder_.named(key, where);
}

ggml_tensor* OpContext::tensor(const std::string& param, size_t index) {
  const Value& v = value(param, index);
  ggml_tensor* node = v.node ? v.node : (const_cast<Value&>(v).node = builder_.upload(v));
  // Integer tensors only pass through shape and state operations so far.
  static const char* const kIntegerOps[] = {"read_state", "write_state", "expand_dims", "squeeze"};
  if (node->type != GGML_TYPE_F32 && std::none_of(std::begin(kIntegerOps), std::end(kIntegerOps), [&](const char* t) { return op_.type == t; }))
    fail(CoreMLErrorCode::unsupportedOperation, "parameter '" + param + "' is an integer tensor, which this operation does not take");
  return node;
}

const mil::HostTensor& OpContext::constant(const std::string& param, size_t index) const {
  const Value& v = value(param, index);
  if (!v.constant)
    fail(CoreMLErrorCode::unsupportedOperation, "parameter '" + param + "' must be known when the model loads");
  return *v.constant;
}

std::vector<int64_t> OpContext::ints(const std::string& param) const {
  const mil::HostTensor& c = constant(param);
  if (c.dtype == mil::DataType::String || mil::isFloatType(c.dtype))
    fail(CoreMLErrorCode::typeMismatch, "parameter '" + param + "' must hold integers");
  return c.toInts();
}

int64_t OpContext::integer(const std::string& param, int64_t fallback) const {
  if (!has(param)) return fallback;
  const auto v = ints(param);
  if (v.size() != 1) fail(CoreMLErrorCode::shapeMismatch, "parameter '" + param + "' must be a scalar");
  return v[0];
}

float OpContext::number(const std::string& param, float fallback) const {
  if (!has(param)) return fallback;
  const mil::HostTensor& c = constant(param);
  if (c.count() != 1 || c.dtype == mil::DataType::String)
    fail(CoreMLErrorCode::shapeMismatch, "parameter '" + param + "' must be a numeric scalar");
  return c.floatAt(0);
}

bool OpContext::boolean(const std::string& param, bool fallback) const {
  if (!has(param)) return fallback;
  const mil::HostTensor& c = constant(param);
  if (c.count() != 1 || c.dtype == mil::DataType::String)
    fail(CoreMLErrorCode::shapeMismatch, "parameter '" + param + "' must be a boolean scalar");
  return c.intAt(0) != 0;
}

std::string OpContext::string(const std::string& param, const std::string& fallback) const {
  if (!has(param)) return fallback;
  const mil::HostTensor& c = constant(param);
  if (c.dtype != mil::DataType::String || c.strings.size() != 1)
    fail(CoreMLErrorCode::typeMismatch, "parameter '" + param + "' must be a string");
  return c.strings.front();
}

const mil::TensorType& OpContext::outputType(size_t i) const {
  if (i >= op_.outputs.size()) fail(CoreMLErrorCode::malformedProgram, "declares too few outputs");
  return op_.outputs[i].type;
}

void OpContext::setOutput(size_t i, ggml_tensor* node) {
  const mil::TensorType& type = outputType(i);
  const std::string& name = op_.outputs[i].name;
  checkRank(type, "output '" + name + "'");
  int64_t ne[4];
  ggmlDims(type.shape, ne);
  for (int d = 0; d < 4; ++d)
    if (node->ne[d] != ne[d]) {
      mil::Shape got(type.shape.size());
      int64_t gotNe[4] = {node->ne[0], node->ne[1], node->ne[2], node->ne[3]};
      for (size_t k = 0; k < got.size(); ++k) got[k] = gotNe[got.size() - 1 - k];
      fail(CoreMLErrorCode::shapeMismatch, "output '" + name + "' computes shape " + mil::shapeText(got) +
                                               " (ggml " + std::to_string(node->ne[0]) + "x" + std::to_string(node->ne[1]) +
                                               "x" + std::to_string(node->ne[2]) + "x" + std::to_string(node->ne[3]) +
                                               "), the program declares " + mil::shapeText(type.shape));
    }
  const OpInfo* info = OpRegistry::instance().find(op_.type);
  if (type.dtype == mil::DataType::Float16 && node->type == GGML_TYPE_F32 && !(info && info->exactInFp16)) {
    if (!ggml_is_contiguous(node)) node = ggml_cont(ctx(), node);
    node = ggml_map_custom1(ctx(), node, roundToHalf, 1, nullptr);
  }
  Value v;
  v.type = type;
  v.node = node;
  builder_.define(name, std::move(v));
}

void OpContext::setConstantOutput(size_t i, mil::HostTensor value) {
  const mil::TensorType& type = outputType(i);
  const std::string& name = op_.outputs[i].name;
  if (type.known() && value.shape != type.shape && mil::elementCount(value.shape) != mil::elementCount(type.shape))
    fail(CoreMLErrorCode::shapeMismatch, "output '" + name + "' has shape " + mil::shapeText(value.shape) +
                                             ", the program declares " + mil::shapeText(type.shape));
  if (type.known()) value.shape = type.shape;
  Value v;
  v.type = type;
  v.type.shape = value.shape;
  v.constant = std::make_shared<mil::HostTensor>(std::move(value));
  builder_.define(name, std::move(v));
}

void* OpContext::keep(std::shared_ptr<void> data) { return builder_.keep(std::move(data)); }

void OpContext::writeState(const std::string& stateName, const mil::TensorType& type, ggml_tensor* data) {
  if (!ggml_is_contiguous(data)) data = ggml_cont(ctx(), data);
  builder_.addStateWrite(Port{stateName, type, data});
}

void OpContext::fail(CoreMLErrorCode code, const std::string& what) const {
  throw CoreMLError(code, describeOp(op_) + ": " + what);
}

// ---- executor

struct Executor::Impl {
  ggml_context* persistent = nullptr;
  ggml_context* graphCtx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_gallocr_t galloc = nullptr;
  ggml_cgraph* graph = nullptr;
  std::unique_ptr<GraphBuilder> builder;

  ~Impl() {
    builder.reset();
    if (galloc) ggml_gallocr_free(galloc);
    if (buffer) ggml_backend_buffer_free(buffer);
    if (backend) ggml_backend_free(backend);
    if (graphCtx) ggml_free(graphCtx);
    if (persistent) ggml_free(persistent);
  }
};

Executor::Executor(const mil::Function& function, const mil::WeightStore* weights) : impl_(std::make_unique<Impl>()) {
  size_t bindings = 0;
  for (const auto& op : function.operations) {
    bindings += op.outputs.size();
    for (const auto& [_, a] : op.arguments) bindings += a.bindings.size();
  }
  const size_t maxNodes = function.operations.size() * 16 + bindings + 256;
  const size_t maxLeafs = bindings + function.inputs.size() + 64;

  impl_->persistent = ggml_init({ggml_tensor_overhead() * maxLeafs, nullptr, true});
  impl_->graphCtx = ggml_init({ggml_tensor_overhead() * maxNodes + ggml_graph_overhead_custom(maxNodes, false), nullptr, true});
  if (!impl_->persistent || !impl_->graphCtx) throw CoreMLError(CoreMLErrorCode::io, "out of memory building the graph");
  impl_->builder = std::make_unique<GraphBuilder>(impl_->persistent, impl_->graphCtx, weights);
  GraphBuilder& b = *impl_->builder;

  std::vector<Port> states;
  for (const auto& in : function.inputs) {
    Port p{in.name, in.type, b.newInput(in.type, in.name)};
    Value v;
    v.type = in.type;
    v.node = p.tensor;
    b.define(in.name, v);
    (in.type.isState ? states : inputs_).push_back(p);
  }
  inputs_.insert(inputs_.end(), states.begin(), states.end());

  const OpRegistry& registry = OpRegistry::instance();
  for (const auto& op : function.operations) {
    const OpInfo* info = registry.find(op.type);
    if (!info)
      throw CoreMLError(CoreMLErrorCode::unsupportedOperation,
                        "unsupported operation '" + op.type + "'" + (op.line ? " at line " + std::to_string(op.line) : ""));
    OpContext ctx(b, op);
    for (const auto& out : op.outputs) checkRank(out.type, describeOp(op) + " output '" + out.name + "'");
    info->lower(ctx);
    for (size_t i = 0; i < op.outputs.size(); ++i)
      if (!b.defined(op.outputs[i].name)) ctx.fail(CoreMLErrorCode::malformedProgram, "produced no value for output '" + op.outputs[i].name + "'");
  }

  impl_->graph = ggml_new_graph_custom(impl_->graphCtx, maxNodes, false);
  for (const auto& name : function.outputs) {
    Value& v = b.named(name, "function output");
    if (v.type.isState) throw CoreMLError(CoreMLErrorCode::typeMismatch, "function output '" + name + "' is a state");
    ggml_tensor* node = b.upload(v);
    if (!ggml_is_contiguous(node)) node = ggml_cont(impl_->graphCtx, node);
    ggml_set_output(node);
    ggml_build_forward_expand(impl_->graph, node);
    outputs_.push_back(Port{name, v.type, node});
  }
  stateWrites_ = b.stateWrites();
  for (auto& w : stateWrites_) {
    ggml_set_output(w.tensor);
    ggml_build_forward_expand(impl_->graph, w.tensor);
  }

  impl_->backend = ggml_backend_cpu_init();
  if (!impl_->backend) throw CoreMLError(CoreMLErrorCode::io, "cannot start the CPU back end");
  ggml_backend_cpu_set_n_threads(impl_->backend, 1);
  impl_->buffer = ggml_backend_alloc_ctx_tensors(impl_->persistent, impl_->backend);
  if (!impl_->buffer) throw CoreMLError(CoreMLErrorCode::io, "cannot allocate the model's tensors");
  ggml_backend_buffer_clear(impl_->buffer, 0);
  b.finishUploads();
  impl_->galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(impl_->backend));
  if (!ggml_gallocr_alloc_graph(impl_->galloc, impl_->graph))
    throw CoreMLError(CoreMLErrorCode::io, "cannot allocate the model's working memory");
}

Executor::~Executor() = default;

void Executor::run() {
  if (ggml_backend_graph_compute(impl_->backend, impl_->graph) != GGML_STATUS_SUCCESS)
    throw CoreMLError(CoreMLErrorCode::io, "graph computation failed");
}

}  // namespace parlwise::coreml::exec
