/*
 * Lowers one ML program function into a ggml compute graph and runs it on the CPU. The constructor
 * defines each input in a GraphBuilder, then folds or lowers each operation through the
 * OpRegistry. It marks function outputs and state writes as graph outputs and reorders the nodes
 * to match the program. When allocation is requested, it places tensors, prefaults working memory,
 * plans threads and scratch once, and records which tensors view each input and output. bindInput
 * and bindOutput later point those tensors, and their views, at caller memory, and run computes
 * the planned graph.
 */
#include "platform/coreml/exec/Executor.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "platform/coreml/CoreMLError.h"
#include "platform/coreml/exec/GraphBuilder.h"
#include "platform/coreml/exec/OpRegistry.h"
#include "platform/coreml/exec/ThreadPool.h"
#include "platform/coreml/mil/WeightFile.h"

namespace parlwise::coreml::exec {

namespace {

// Settles an input's flexible dimensions from the caller's shape.
mil::TensorType concreteInput(const mil::NamedType& in, const ExecutorOptions& options) {
  mil::TensorType t = in.type;
  auto given = options.inputShapes.find(in.name);
  // An input without a given shape keeps its declared type, flexible dimensions included.
  if (given == options.inputShapes.end()) return t;
  // A given shape must fit the declared one, and every one of its dimensions must be positive, so
  // a dimension given as 0 is rejected.
  bool fits = mil::fitsDeclared(given->second, t.shape);
  for (int64_t d : given->second) fits = fits && d > 0;
  if (!fits)
    throw CoreMLError(CoreMLErrorCode::shapeMismatch, "input '" + in.name + "' has shape " + mil::shapeText(given->second) +
                                                          ", the model expects " + mil::shapeText(t.shape));
  t.shape = given->second;
  return t;
}

// The graph tensors that view `root`'s memory, whose data pointers follow it when it moves.
std::vector<ggml_tensor*> viewsOf(const ggml_cgraph* graph, const ggml_tensor* root) {
  std::vector<ggml_tensor*> views;
  for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph)); ++i) {
    ggml_tensor* n = ggml_graph_node(const_cast<ggml_cgraph*>(graph), i);
    // Both nodes and their sources are scanned, because a view may appear only as a source and
    // never as a node; sources already found are skipped.
    if (n->view_src == root) views.push_back(n);
    for (ggml_tensor* src : n->src)
      if (src && src->view_src == root && std::find(views.begin(), views.end(), src) == views.end()) views.push_back(src);
  }
  return views;
}

// The nodes of `needed` ordered as the program computes them: an update written in place
// then runs after every earlier reader of the memory it overwrites.
ggml_cgraph* inProgramOrder(ggml_context* ctx, ggml_cgraph* needed, const std::vector<ggml_tensor*>& order, size_t maxNodes) {
  std::unordered_set<const ggml_tensor*> nodes;
  for (int i = 0; i < ggml_graph_n_nodes(needed); ++i) nodes.insert(ggml_graph_node(needed, i));
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, maxNodes, false);
  // Only the program results that the needed graph contains are expanded, in program order. The
  // second loop then adds the remaining needed nodes, since ggml skips nodes it has already
  // visited.
  for (ggml_tensor* t : order)
    if (nodes.count(t)) ggml_build_forward_expand(graph, t);
  for (int i = 0; i < ggml_graph_n_nodes(needed); ++i) ggml_build_forward_expand(graph, ggml_graph_node(needed, i));
  return graph;
}

// Zeros the memory on several threads: its first touch faults each page in, which costs more
// than the zeroing and spreads over cores.
void clearInParallel(ggml_backend_buffer_t buffer, int threads) {
  auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer));
  const size_t size = ggml_backend_buffer_get_size(buffer);
  constexpr size_t kPerThread = size_t(16) << 20;
  // Uses one part per 16 MiB, at least one part and at most one per thread; for example, 100 MiB
  // with 4 threads gives 4 parts, and 20 MiB gives 1.
  const size_t parts = std::clamp<size_t>(size / kPerThread, 1, size_t(std::max(threads, 1)));
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < parts; ++i)
    helpers.emplace_back([=] { std::memset(base + size * i / parts, 0, size * (i + 1) / parts - size * i / parts); });
  std::memset(base, 0, size / parts);
  for (std::thread& t : helpers) t.join();
}

bool allAllocated(ggml_context* ctx) {
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t))
    if (!t->data && !t->view_src) return false;
  return true;
}

}  // namespace

bool hasFlexibleInputs(const mil::Function& function) {
  return std::any_of(function.inputs.begin(), function.inputs.end(), [](const auto& in) { return !in.type.known(); });
}

struct Executor::Impl {
  // persistent holds the leaf tensors, meaning inputs and constants, while graphCtx holds the
  // computed nodes and the graphs; both are created with no_alloc, so they hold tensor metadata
  // only.
  ggml_context* persistent = nullptr;
  ggml_context* graphCtx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_gallocr_t galloc = nullptr;
  ggml_cgraph* graph = nullptr;
  std::unique_ptr<GraphBuilder> builder;
  // Planned once: the node schedule, the threads and the scratch memory every run reuses.
  std::shared_ptr<ThreadPool> pool;
  ggml_cplan plan{};
  std::vector<uint8_t> work;
  // A tensor that can be pointed at caller memory: own is its allocated data, and views are the
  // tensors whose data lies at an offset into it.
  struct Movable {
    ggml_tensor* tensor = nullptr;
    void* own = nullptr;
    std::vector<ggml_tensor*> views;
  };
  std::vector<Movable> inputs, outputs;

  static void move(Movable& m, void* data) {
    // A null pointer restores the executor's own memory. Each view is then re-derived from its
    // offset, because ggml views store absolute data pointers.
    m.tensor->data = data ? data : m.own;
    for (ggml_tensor* v : m.views) v->data = static_cast<char*>(m.tensor->data) + v->view_offs;
  }

  ~Impl() {
    // The builder is released before the contexts and buffers it was built on.
    builder.reset();
    if (galloc) ggml_gallocr_free(galloc);
    if (buffer) ggml_backend_buffer_free(buffer);
    if (graphCtx) ggml_free(graphCtx);
    if (persistent) ggml_free(persistent);
  }
};

Executor::Executor(const mil::Function& function, const mil::WeightStore* weights, const ExecutorOptions& options)
    : impl_(std::make_unique<Impl>()) {
  size_t bindings = 0;
  for (const auto& op : function.operations) {
    bindings += op.outputs.size();
    for (const auto& [_, a] : op.arguments) bindings += a.bindings.size();
  }
  // The node capacity is an estimate: 24 graph nodes per operation, one per binding, plus a
  // margin. For example, 100 operations with 300 bindings give 2400+300+256=2956.
  const size_t maxNodes = function.operations.size() * 24 + bindings + 256;
  const size_t maxLeafs = bindings + function.inputs.size() + 64;

  impl_->persistent = ggml_init({ggml_tensor_overhead() * maxLeafs, nullptr, true});
  // Room for two graphs: the one built below, and the reordered one that inProgramOrder makes in
  // the same context.
  impl_->graphCtx = ggml_init({ggml_tensor_overhead() * maxNodes + 2 * ggml_graph_overhead_custom(maxNodes, false), nullptr, true});
  if (!impl_->persistent || !impl_->graphCtx) throw CoreMLError(CoreMLErrorCode::io, "out of memory building the graph");
  impl_->builder = std::make_unique<GraphBuilder>(impl_->persistent, impl_->graphCtx, weights, options.derived);
  GraphBuilder& b = *impl_->builder;
  b.countUses(function);
  b.inPlace() = options.inPlace;

  std::vector<Port> states;
  for (const auto& in : function.inputs) {
    const mil::TensorType type = concreteInput(in, options);
    Port p{in.name, type, b.newInput(type, in.name)};
    Value v;
    v.type = type;
    // Fp16 inputs are cast to fp32 for the lowered operations, while the port keeps the fp16
    // tensor that callers write.
    v.node = p.tensor->type == GGML_TYPE_F16 ? ggml_cast(impl_->graphCtx, p.tensor, GGML_TYPE_F32) : p.tensor;
    b.define(in.name, v);
    (type.isState ? states : inputs_).push_back(p);
  }
  // States follow all data inputs, so input indices run over data inputs first and then states,
  // each in declaration order.
  inputs_.insert(inputs_.end(), states.begin(), states.end());

  const OpRegistry& registry = OpRegistry::instance();
  std::vector<ggml_tensor*> programOrder;  // the operations' results as the program computes them
  for (const auto& op : function.operations) {
    const OpInfo* info = registry.find(op.type);
    if (!info)
      throw CoreMLError(CoreMLErrorCode::unsupportedOperation,
                        "unsupported operation '" + op.type + "'" + (op.line ? " at line " + std::to_string(op.line) : ""));
    if (!b.tryFold(op, *info)) {
      OpContext ctx(b, op);
      info->lower(ctx);
    }
    // Every declared output must have been defined by folding or lowering, or else the program is
    // malformed.
    for (size_t i = 0; i < op.outputs.size(); ++i)
      if (!b.defined(op.outputs[i].name))
        throw CoreMLError(CoreMLErrorCode::malformedProgram,
                          describeOperation(op) + ": produced no value for output '" + op.outputs[i].name + "'");
    b.consume(op);
    for (const auto& out : op.outputs)
      if (ggml_tensor* node = b.named(out.name, "output").node) programOrder.push_back(node);
  }

  impl_->graph = ggml_new_graph_custom(impl_->graphCtx, maxNodes, false);
  for (const auto& name : function.outputs) {
    Value& v = b.named(name, "function output");
    if (v.type.isState) throw CoreMLError(CoreMLErrorCode::typeMismatch, "function output '" + name + "' is a state");
    // Each function output becomes a contiguous node, cast back to fp16 when declared Float16, and
    // is flagged as a graph output so the allocator does not reuse its memory.
    ggml_tensor* node = v.unrounded ? roundedToHalf(impl_->graphCtx, v.node) : b.upload(v);
    if (!ggml_is_contiguous(node)) node = ggml_cont(impl_->graphCtx, node);
    if (v.type.dtype == mil::DataType::Float16 && node->type == GGML_TYPE_F32) node = ggml_cast(impl_->graphCtx, node, GGML_TYPE_F16);
    ggml_set_output(node);
    ggml_build_forward_expand(impl_->graph, node);
    outputs_.push_back(Port{name, v.type, node});
  }
  stateWrites_ = b.stateWrites();
  for (auto& w : stateWrites_) {
    ggml_set_output(w.tensor);
    ggml_build_forward_expand(impl_->graph, w.tensor);
  }
  impl_->graph = inProgramOrder(impl_->graphCtx, impl_->graph, programOrder, maxNodes);
  // With allocate false, the graph serves only as a check; galloc stays null, so run throws.
  if (!options.allocate) return;

  // Null as well when every tensor already lives in host memory (weights kept in place).
  impl_->buffer = ggml_backend_alloc_ctx_tensors_from_buft(impl_->persistent, ggml_backend_cpu_buffer_type());
  if (!impl_->buffer && !allAllocated(impl_->persistent))
    throw CoreMLError(CoreMLErrorCode::io, "cannot allocate the model's tensors");
  // Zeroing the buffer makes states and unwritten inputs start as zeros.
  if (impl_->buffer) ggml_backend_buffer_clear(impl_->buffer, 0);
  // Called only after the persistent tensors have been given memory.
  b.finishUploads();
  impl_->galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  if (!ggml_gallocr_alloc_graph(impl_->galloc, impl_->graph))
    throw CoreMLError(CoreMLErrorCode::io, "cannot allocate the model's working memory");
  // The working memory is touched once here: otherwise the first prediction takes its page
  // faults, which for audio-rate graphs of gigabytes cost seconds.
  std::set<ggml_backend_buffer_t> working;
  for (int i = 0; i < ggml_graph_n_nodes(impl_->graph); ++i)
    if (ggml_backend_buffer_t b = ggml_graph_node(impl_->graph, i)->buffer; b && ggml_backend_buffer_get_usage(b) == GGML_BACKEND_BUFFER_USAGE_COMPUTE)
      working.insert(b);
  for (ggml_backend_buffer_t b : working) clearInParallel(b, options.threads);

  // A shared pool is used as it is; otherwise the executor makes its own pool with options.threads
  // threads.
  impl_->pool = options.pool ? options.pool : std::make_shared<ThreadPool>(options.threads);
  impl_->plan = ggml_graph_plan(impl_->graph, impl_->pool->threads(), impl_->pool->get());
  // The plan's scratch lives in work, which Impl owns, so every run reuses it without allocating.
  impl_->work.resize(impl_->plan.work_size);
  impl_->plan.work_data = impl_->work.data();

  // The allocated pointers are recorded here so that binding nullptr later returns a tensor to its
  // own memory.
  for (const Port& p : inputs_) impl_->inputs.push_back({p.tensor, p.tensor->data, viewsOf(impl_->graph, p.tensor)});
  for (const Port& p : outputs_) impl_->outputs.push_back({p.tensor, p.tensor->data, viewsOf(impl_->graph, p.tensor)});
}

Executor::~Executor() = default;

void Executor::bindInput(size_t i, void* data) { Impl::move(impl_->inputs.at(i), data); }

bool Executor::bindOutput(size_t i, void* data) {
  Impl::Movable& m = impl_->outputs.at(i);
  // Only a computed node of its own can be redirected. A view's data follows its source, a leaf
  // (GGML_OP_NONE) is never computed, and moving an output that is also an input would move that
  // input too.
  const bool own = m.tensor->view_src == nullptr && m.tensor->op != GGML_OP_NONE &&
                   std::none_of(impl_->inputs.begin(), impl_->inputs.end(), [&](const auto& in) { return in.tensor == m.tensor; });
  if (!own) return false;
  Impl::move(m, data);
  return true;
}

bool Executor::outputIsIn(const Port& port, const void* data) const {
  const ggml_tensor* root = port.tensor->view_src ? port.tensor->view_src : port.tensor;
  // True only when both the output and its root sit at data, meaning the output lies at offset
  // zero of that memory.
  return root->data == data && port.tensor->data == data;
}

size_t Executor::heldBytes() const {
  // Counts the allocator's buffer 0 and the persistent buffer, each only when it exists.
  return (impl_->galloc ? ggml_gallocr_get_buffer_size(impl_->galloc, 0) : 0) + (impl_->buffer ? ggml_backend_buffer_get_size(impl_->buffer) : 0);
}

void Executor::run() {
  if (!impl_->galloc) throw std::logic_error("an executor built without memory was run");
  // Computes on the plan's threads into the bound memory; any status other than success becomes an
  // io CoreMLError.
  if (ggml_graph_compute(impl_->graph, &impl_->plan) != GGML_STATUS_SUCCESS)
    throw CoreMLError(CoreMLErrorCode::io, "graph computation failed");
}

}  // namespace parlwise::coreml::exec
