/*
 * Builds one ggml graph from a MIL function's operations, keeping every value by name as either a
 * graph node or a host constant. Constants become leaf tensors through upload, which either points
 * the tensor at the constant's own bytes or queues a copy; finishUploads writes the queued copies
 * once the persistent context's tensors have memory. tryFold switches the active scope to a
 * private context, lowers one operation whose inputs are all constants, computes it on the CPU and
 * redefines its outputs as constants. countUses, consume and isLastReader count the readers of
 * each value, so an in-place update happens only after every other reader of the same memory has
 * been lowered. The free functions map MIL shapes and axes, which run outermost first, onto ggml's
 * four dimensions, which run innermost first.
 */
#include "platform/coreml/exec/GraphBuilder.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/mil/WeightFile.h"

namespace parlwise::coreml::exec {

namespace {

// Largest element count allowed for a constant or input tensor (2^31), enforced by
// checkTensorType.
constexpr int64_t kMaxElements = int64_t(1) << 31;
// Constants above this size are not transformed at load (the graph does it per run instead).
constexpr int64_t kMaxFoldElements = int64_t(1) << 24;

// Every non-float MIL type counts as integer here and gets I32 storage.
bool isIntegerStorage(mil::DataType t) { return !mil::isFloatType(t); }

// Rejects a type before a tensor is made from it. The shape must be fully known, must fit four
// ggml dims after keptAxes, and must hold at most kMaxElements; otherwise this throws a
// CoreMLError that names `what`.
void checkTensorType(const mil::TensorType& type, const std::string& what) {
  if (!type.known())
    throw CoreMLError(CoreMLErrorCode::unsupportedOperation, what + " has a flexible shape the inputs do not settle");
  if (!fitsGgml(type.shape))
    throw CoreMLError(CoreMLErrorCode::unsupportedOperation,
                      what + " has rank " + std::to_string(type.shape.size()) + " with more than 4 axes above 1, which is not supported");
  if (mil::elementCount(type.shape) > kMaxElements)
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, what + " is too large: " + mil::typeText(type));
}

}  // namespace

// ---- shape helpers

// Axes kept in ggml, outermost first: all for rank <= 4, else those left after dropping
// outer axes of size 1 until four remain.
static std::vector<size_t> keptAxes(const mil::Shape& shape) {
  std::vector<size_t> kept;
  // Example: [1,1,2,3,4,5] has rank 6, so drop=2, both leading 1s are skipped and kept={2,3,4,5}.
  // For [2,1,1,3,4], drop=1, so only index 1 is skipped. For [2,3,4,5,6] no axis is 1, so all five
  // are kept.
  size_t drop = shape.size() > 4 ? shape.size() - 4 : 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    // Only size-1 axes are dropped, scanning from the outermost, so inner size-1 axes survive once
    // `drop` reaches zero.
    if (drop > 0 && shape[i] == 1) {
      --drop;
      continue;
    }
    kept.push_back(i);
  }
  return kept;
}

// False when more than four axes remain, e.g. rank 5 with no size-1 axis.
bool fitsGgml(const mil::Shape& shape) { return keptAxes(shape).size() <= 4; }

void ggmlDims(const mil::Shape& shape, int64_t ne[4]) {
  for (int i = 0; i < 4; ++i) ne[i] = 1;
  const std::vector<size_t> kept = keptAxes(shape);
  const size_t r = kept.size();
  // ne[0] takes the innermost kept axis. For example, [2,3,4] gives ne={4,3,2,1}, and unused
  // trailing dims stay 1.
  for (size_t i = 0; i < r && i < 4; ++i) ne[i] = shape[kept[r - 1 - i]];
}

// Example: axis -1 with rank 3 becomes 2, while 3 or -4 throws shapeMismatch.
int64_t milAxis(int64_t axis, size_t rank) {
  const int64_t r = int64_t(rank);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r)
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, "axis " + std::to_string(axis) + " is outside rank " + std::to_string(r));
  return axis;
}

// Finds the axis among the kept axes and counts from the inner end. For [2,3,4], axis 0 sits at
// kept index 0 and becomes ggml dim 2. An axis that keptAxes dropped cannot be addressed and
// throws.
int ggmlAxis(int64_t axis, const mil::Shape& shape) {
  axis = milAxis(axis, shape.size());
  const std::vector<size_t> kept = keptAxes(shape);
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i] == size_t(axis)) return int(kept.size() - 1 - i);
  throw CoreMLError(CoreMLErrorCode::unsupportedOperation,
                    "axis " + std::to_string(axis) + " of a tensor of rank " + std::to_string(shape.size()) + " cannot be addressed");
}

mil::Shape milShape(const ggml_tensor* t, size_t rank) {
  mil::Shape s(rank);
  // For rank up to 4 this inverts ggmlDims: MIL axis i reads ne[rank-1-i], so rank 3 reads ne[2],
  // ne[1], ne[0].
  for (size_t i = 0; i < rank; ++i) s[i] = i < 4 ? t->ne[rank - 1 - i] : 1;
  return s;
}

// ---- builder

GraphBuilder::GraphBuilder(ggml_context* persistent, ggml_context* graph, const mil::WeightStore* weights,
                           std::shared_ptr<DerivedWeights> derived)
    : graph_(graph), weights_(weights), derived_(std::move(derived)) {
  // The persistent context backs the main scope: constants and inputs live there, while ordinary
  // op nodes go to graph_ through graphContext().
  main_.ctx = persistent;
}

// tryFold's guard normally leaves fold_.ctx null. The host buffers wrap bytes that kept_ owns, and
// kept_ is destroyed only after this body runs.
GraphBuilder::~GraphBuilder() {
  if (fold_.ctx) ggml_free(fold_.ctx);
  for (ggml_backend_buffer* b : hostBuffers_) ggml_backend_buffer_free(b);
}

// Names go to the value map. A literal becomes a new HostTensor on each call, read from the weight
// file at its blob offset or copied from the immediate. Two resolves of one literal therefore give
// distinct constants, which upload's cache treats as different.
Value GraphBuilder::resolve(const mil::Binding& binding, const std::string& context) {
  if (binding.isName) return named(binding.name, context);
  const mil::Literal& lit = binding.literal;
  Value v;
  v.type = lit.type;
  if (lit.isBlob) {
    // A blob literal needs the weight store; without one this is reported as corrupt weights.
    if (!weights_)
      throw CoreMLError(CoreMLErrorCode::corruptWeights, context + ": refers to a weight file the model does not have");
    const mil::WeightFile& file = weights_->file(lit.blob.path);
    v.constant = std::make_shared<mil::HostTensor>(file.read(lit.blob.offset, lit.type, context));
  } else {
    v.constant = std::make_shared<mil::HostTensor>(lit.immediate);
  }
  return v;
}

// Throws malformedProgram when nothing has defined the name yet, which is how a read before its
// definition is caught.
Value& GraphBuilder::named(const std::string& name, const std::string& context) {
  auto it = values_.find(name);
  if (it == values_.end())
    throw CoreMLError(CoreMLErrorCode::malformedProgram, context + ": refers to undefined value '" + name + "'");
  return it->second;
}

// Redefining a name replaces the earlier value.
void GraphBuilder::define(const std::string& name, Value value) { values_[name] = std::move(value); }

// Nodes pass through unchanged. A constant gets one tensor per (HostTensor pointer, halfStorage)
// pair within the active scope, so readers share it, while its F16 and widened uploads stay
// separate tensors.
ggml_tensor* GraphBuilder::upload(const Value& value) {
  if (value.node) return value.node;
  if (!value.constant) throw std::logic_error("value has neither node nor constant");
  Scope& s = scope();
  auto found = s.uploaded.find({value.constant.get(), value.halfStorage});
  if (found != s.uploaded.end()) return found->second;
  // Checked before the type check because strings have no ggml storage.
  if (value.constant->dtype == mil::DataType::String)
    throw CoreMLError(CoreMLErrorCode::unsupportedOperation, "a string value cannot be computed with");
  mil::TensorType t = value.type;
  // The constant's own shape is used, since a resolved literal's declared type may be less
  // specific.
  t.shape = value.constant->shape;
  checkTensorType(t, "constant " + mil::typeText(t));
  int64_t ne[4];
  ggmlDims(t.shape, ne);
  // F16 is used only when halfStorage is asked for (through OpContext::halfTensor), I32 for
  // integer types, and F32 otherwise, so for example an fp16 constant read through tensor() is
  // widened.
  const ggml_type storage = value.halfStorage ? GGML_TYPE_F16 : isIntegerStorage(t.dtype) ? GGML_TYPE_I32 : GGML_TYPE_F32;
  ggml_tensor* node = ggml_new_tensor_4d(s.ctx, storage, ne[0], ne[1], ne[2], ne[3]);
  s.uploaded[{value.constant.get(), value.halfStorage}] = node;
  // When the node cannot point at the host bytes, it is queued: finishUploads copies main-scope
  // entries and tryFold copies fold-scope entries.
  if (!placeInHost(node, value.constant)) s.pending.emplace_back(node, value.constant);
  return node;
}

// Inputs always go in the persistent context, flagged with ggml_set_input, and the name is cut to
// fit ggml's fixed-size name field.
ggml_tensor* GraphBuilder::newInput(const mil::TensorType& type, const std::string& name) {
  checkTensorType(type, "input '" + name + "'");
  int64_t ne[4];
  ggmlDims(type.shape, ne);
  // fp16 data inputs keep the caller's fp16 (the graph widens them on its threads); states stay fp32.
  const ggml_type storage = isIntegerStorage(type.dtype) ? GGML_TYPE_I32
                            : type.dtype == mil::DataType::Float16 && !type.isState ? GGML_TYPE_F16
                                                                                    : GGML_TYPE_F32;
  ggml_tensor* node = ggml_new_tensor_4d(main_.ctx, storage, ne[0], ne[1], ne[2], ne[3]);
  ggml_set_input(node);
  ggml_set_name(node, name.substr(0, GGML_MAX_NAME - 1).c_str());
  return node;
}

// Ownership lasts as long as the builder; the returned pointer stays valid until then.
void* GraphBuilder::keep(std::shared_ptr<void> data) {
  kept_.push_back(std::move(data));
  return kept_.back().get();
}

// The storage a node of this element type reads without conversion.
static bool sameStorage(ggml_type storage, mil::DataType dtype) {
  switch (storage) {
    case GGML_TYPE_F16: return dtype == mil::DataType::Float16;
    case GGML_TYPE_F32: return dtype == mil::DataType::Float32;
    case GGML_TYPE_I32: return dtype == mil::DataType::Int32;
    default: return false;
  }
}

bool GraphBuilder::placeInHost(ggml_tensor* node, const std::shared_ptr<const mil::HostTensor>& host) {
  // Succeeds only outside folding and when the node's type reads the host dtype directly. For
  // example, a Float16 constant uploaded as F32 is refused and copied instead.
  if (folding_ || !sameStorage(node->type, host->dtype)) return false;
  const size_t size = ggml_nbytes(node);
  // The byte counts must match exactly, so a host tensor with a different element count or layout
  // size falls back to a copy.
  if (host->bytes.size() != size) return false;
  // Weights stay where the weight file maps them; other constants' own bytes serve as well.
  const uint8_t* at = host->bytes.data();
  // Unaligned host bytes fall back to a copy.
  if (reinterpret_cast<uintptr_t>(at) % 32 != 0) return false;
  void* data = const_cast<uint8_t*>(at);
  ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(data, size);
  if (!buffer) return false;
  hostBuffers_.push_back(buffer);
  // Keeps the host tensor alive so its bytes outlive the buffer wrapping them.
  kept_.push_back(std::const_pointer_cast<mil::HostTensor>(host));
  return ggml_backend_tensor_alloc(buffer, node, data) == GGML_STATUS_SUCCESS;
}

// Converts as needed. fp16 goes to F16 raw and other types go to F16 through floats. F32 is
// written raw from Float32 or else through toFloats. Every other node type gets int32 values
// narrowed from intAt.
void GraphBuilder::setData(ggml_tensor* node, const mil::HostTensor& host) {
  const int64_t n = host.count();
  if (node->type == GGML_TYPE_F16 && host.dtype == mil::DataType::Float16) {
    ggml_backend_tensor_set(node, host.bytes.data(), 0, size_t(n) * 2);
  } else if (node->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
    const std::vector<float> f = host.toFloats();
    ggml_fp32_to_fp16_row(f.data(), h.data(), n);
    ggml_backend_tensor_set(node, h.data(), 0, h.size() * 2);
  } else if (node->type == GGML_TYPE_F32) {
    if (host.dtype == mil::DataType::Float32) {
      ggml_backend_tensor_set(node, host.bytes.data(), 0, size_t(n) * 4);
    } else {
      const std::vector<float> f = host.toFloats();
      ggml_backend_tensor_set(node, f.data(), 0, f.size() * 4);
    }
  } else {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = int32_t(host.intAt(i));
    ggml_backend_tensor_set(node, v.data(), 0, v.size() * 4);
  }
}

// Must run after the persistent tensors are allocated, because ggml_backend_tensor_set writes into
// their memory. Only the main scope is handled here.
void GraphBuilder::finishUploads() {
  for (auto& [node, host] : main_.pending) setData(node, *host);
  main_.pending.clear();
}

// write_state names its state as the target, which is no read of the state's memory.
static bool readsBinding(const mil::Operation& op, const std::string& param) {
  return !(op.type == "write_state" && param == "input");
}

// Records each output's producing operation and counts each reading binding, so an op naming a
// value twice counts twice. Function outputs get one extra count that consume never matches, which
// keeps their pending count above zero in isLastReader.
void GraphBuilder::countUses(const mil::Function& function) {
  for (const auto& op : function.operations) {
    for (const auto& out : op.outputs) producers_[out.name] = &op;
    for (const auto& [param, arg] : op.arguments)
      for (const auto& b : arg.bindings)
        if (b.isName && readsBinding(op, param)) ++uses_[b.name];
  }
  for (const auto& name : function.outputs) ++uses_[name];
}

bool GraphBuilder::inUpdatableMemory(const std::string& name) const {
  // Follows a node to its view source, one level, so a view and its source share a root. Names
  // with no node, such as constants, have none.
  auto root = [&](const std::string& value) -> const ggml_tensor* {
    auto it = values_.find(value);
    if (it == values_.end() || !it->second.node) return nullptr;
    return it->second.node->view_src ? it->second.node->view_src : it->second.node;
  };
  const ggml_tensor* own = root(name);
  // True only when some name in the in-place set shares that root tensor.
  return own && std::any_of(inPlace_.begin(), inPlace_.end(), [&](const std::string& updatable) { return root(updatable) == own; });
}

const mil::Operation* GraphBuilder::producer(const std::string& name) const {
  auto it = producers_.find(name);
  return it == producers_.end() ? nullptr : it->second;
}

int GraphBuilder::uses(const std::string& name) const {
  auto it = uses_.find(name);
  return it == uses_.end() ? 0 : it->second;
}

void GraphBuilder::consume(const mil::Operation& op) {
  for (const auto& [param, arg] : op.arguments)
    for (const auto& b : arg.bindings)
      if (b.isName && readsBinding(op, param)) ++consumed_[b.name];
}

// Requires that this op reads `name` exactly once. For every defined value on the same root (the
// root itself or a direct view), uses minus consumed minus this op's reads must be zero, and no
// other such value may be read here. Example: x has 3 uses, 2 consumed, read once here: 3-2-1=0,
// so it passes.
bool GraphBuilder::isLastReader(const mil::Operation& op, const std::string& name) const {
  auto own = values_.find(name);
  if (own == values_.end() || !own->second.node) return false;
  const ggml_tensor* root = own->second.node->view_src ? own->second.node->view_src : own->second.node;
  auto readsHere = [&](const std::string& value) {
    int n = 0;
    for (const auto& [param, arg] : op.arguments)
      for (const auto& b : arg.bindings) n += b.isName && b.name == value && readsBinding(op, param);
    return n;
  };
  if (readsHere(name) != 1) return false;
  // Every value sharing that memory (views of it, earlier in-place results) is read nowhere else.
  for (const auto& [value, v] : values_) {
    if (!v.node || (v.node != root && v.node->view_src != root)) continue;
    const auto done = consumed_.find(value);
    const int pending = uses(value) - (done == consumed_.end() ? 0 : done->second) - readsHere(value);
    if (pending > 0 || (value != name && readsHere(value) > 0)) return false;
  }
  return true;
}

void GraphBuilder::addFoldedOutput(size_t index, ggml_tensor* node, mil::TensorType type) {
  foldedOutputs_.emplace_back(index, node, std::move(type));
}

bool GraphBuilder::tryFold(const mil::Operation& op, const OpInfo& info) {
  if (op.type == "const" || op.type.rfind("constexpr_", 0) == 0 || op.type == "read_state" || op.type == "write_state")
    return false;
  // Sums the elements of the constant inputs. A named input that is undefined or not a constant
  // stops the fold. Blob literals count by declared shape, and immediates are not counted.
  int64_t elements = 0;
  for (const auto& [param, arg] : op.arguments)
    for (const auto& b : arg.bindings) {
      if (!b.isName) {
        if (b.literal.isBlob) elements += mil::elementCount(b.literal.type.shape);
        continue;
      }
      auto it = values_.find(b.name);
      if (it == values_.end() || !it->second.constant) return false;
      elements += it->second.constant->count();
    }
  // A total above 2^24 elements leaves the operation in the graph.
  if (elements > kMaxFoldElements) return false;

  // Lower into a context of its own, compute it on the CPU and keep the results as constants.
  const size_t capacity = 1024;
  // The no_alloc context holds up to 1024 tensors plus a graph of that size; memory comes later
  // from ggml_backend_alloc_ctx_tensors.
  fold_.ctx = ggml_init({ggml_tensor_overhead() * capacity + ggml_graph_overhead_custom(capacity, false), nullptr, true});
  folding_ = true;
  foldedOutputs_.clear();
  // Runs on every exit, including throws from the lowering or compute. It ends folding, clears the
  // fold scope's caches and frees its context, so fold nodes never outlive this call.
  struct Reset {
    GraphBuilder& b;
    ~Reset() {
      b.folding_ = false;
      b.fold_.uploaded.clear();
      b.fold_.pending.clear();
      ggml_free(b.fold_.ctx);
      b.fold_.ctx = nullptr;
    }
  } reset{*this};
  OpContext ctx(*this, op);
  info.lower(ctx);
  // The lowering may instead have called setConstantOutput, which defines outputs directly.
  if (foldedOutputs_.empty()) return true;  // produced constants directly
  ggml_cgraph* graph = ggml_new_graph_custom(fold_.ctx, capacity, false);
  for (auto& [i, node, type] : foldedOutputs_) ggml_build_forward_expand(graph, node);
  // Each fold creates and frees its own CPU backend.
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(fold_.ctx, cpu);
  if (!buffer) {
    ggml_backend_free(cpu);
    throw CoreMLError(CoreMLErrorCode::io, "cannot allocate memory to evaluate operation " + op.type);
  }
  // placeInHost refuses while folding, so every constant uploaded here is in pending and needs
  // copying.
  for (auto& [node, host] : fold_.pending) setData(node, *host);
  const bool ok = ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS;
  for (auto& [i, node, type] : foldedOutputs_) {
    if (!ok) break;
    const int64_t n = ggml_nelements(node);
    std::vector<float> f(static_cast<size_t>(n));
    // Non-F32 results are read as int32 and widened to float.
    if (node->type == GGML_TYPE_F32) {
      ggml_backend_tensor_get(node, f.data(), 0, size_t(n) * 4);
    } else {
      std::vector<int32_t> v(static_cast<size_t>(n));
      ggml_backend_tensor_get(node, v.data(), 0, size_t(n) * 4);
      for (int64_t k = 0; k < n; ++k) f[size_t(k)] = float(v[size_t(k)]);
    }
    Value v;
    v.type = type;
    if (mil::isFloatType(type.dtype)) {
      v.constant = std::make_shared<mil::HostTensor>(mil::HostTensor::fromFloats(type.dtype, type.shape, f));
    } else {
      std::vector<int64_t> ints(f.size());
      // Integer outputs are rounded to the nearest integer, so 2.9999 becomes 3.
      for (size_t k = 0; k < f.size(); ++k) ints[k] = int64_t(std::llround(f[k]));
      v.constant = std::make_shared<mil::HostTensor>(mil::HostTensor::fromInts(type.dtype, type.shape, ints));
    }
    define(op.outputs[i].name, std::move(v));
  }
  // Freed before the throw on failure; Reset then frees the context.
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  if (!ok) throw CoreMLError(CoreMLErrorCode::io, "evaluating operation " + op.type + " at load failed");
  return true;
}

}  // namespace parlwise::coreml::exec
