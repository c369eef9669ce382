/*
 * Runs ggml computations on the CPU. CpuBackend owns the backend and a thread pool sized by
 * computeThreads(). PersistentTensors holds a metadata-only context whose tensors are described
 * first and then placed together in one backend buffer by allocate. ComputeGraph holds its own
 * node context and graph; callers create inputs, add outputs, allocate, then set inputs and
 * compute repeatedly. Each ComputeGraph keeps a reference to its CpuBackend, so the backend must
 * outlive every graph computed on it.
 */
#include "ml/ComputeGraph.h"

#include <stdexcept>

#include "ml/Threads.h"

namespace parlwise::ml {

CpuBackend::CpuBackend() : threads_(computeThreads()) {
  backend_ = ggml_backend_cpu_init();
  if (!backend_) throw std::runtime_error("ggml CPU backend unavailable");
  // threads_ is already set by the initializer list, so the pool and the backend both get the same
  // thread count.
  ggml_threadpool_params params = ggml_threadpool_params_default(threads_);
  pool_ = ggml_threadpool_new(&params);
  ggml_backend_cpu_set_n_threads(backend_, threads_);
  // If the pool cannot be created, the backend is left with only its thread count set.
  if (pool_) ggml_backend_cpu_set_threadpool(backend_, pool_);
}

CpuBackend::~CpuBackend() {
  // The backend is freed before the pool it was given.
  if (backend_) ggml_backend_free(backend_);
  if (pool_) ggml_threadpool_free(pool_);
}

PersistentTensors::PersistentTensors(size_t maxTensors) {
  // no_alloc is true: the context holds only tensor headers (maxTensors of them), and the tensor
  // data is placed later by allocate.
  ggml_init_params p{maxTensors * ggml_tensor_overhead(), nullptr, true};
  ctx_ = ggml_init(p);
}

PersistentTensors::~PersistentTensors() {
  if (buffer_) ggml_backend_buffer_free(buffer_);
  ggml_free(ctx_);
}

void PersistentTensors::allocate(bool zero) {
  // Places every tensor described in ctx_ into one CPU buffer, so all of them must be created
  // before this call.
  buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
  if (!buffer_) throw std::runtime_error("out of memory for persistent tensors");
  // Clearing to zero gives caches a defined starting content.
  if (zero) ggml_backend_buffer_clear(buffer_, 0);
}

ComputeGraph::ComputeGraph(const CpuBackend& backend, size_t maxNodes) : backend_(backend) {
  // Sized for maxNodes tensor headers plus the graph structure, with no gradients; the data of
  // intermediates comes from the graph allocator.
  ggml_init_params p{maxNodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(maxNodes, false), nullptr, true};
  ctx_ = ggml_init(p);
  graph_ = ggml_new_graph_custom(ctx_, maxNodes, false);
}

ComputeGraph::~ComputeGraph() {
  if (alloc_) ggml_gallocr_free(alloc_);
  ggml_free(ctx_);
}

ggml_tensor* ComputeGraph::input(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
  ggml_set_input(t);
  return t;
}

void ComputeGraph::addOutput(ggml_tensor* output) {
  ggml_set_output(output);
  ggml_build_forward_expand(graph_, output);
}

void ComputeGraph::allocate() {
  alloc_ = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  // The graph allocator owns the buffer for intermediates, and the destructor releases it; inputs
  // and outputs have no data until this succeeds.
  if (!ggml_gallocr_alloc_graph(alloc_, graph_)) throw std::runtime_error("out of memory for a compute graph");
}

void ComputeGraph::compute() const {
  // Runs on the borrowed backend and its thread pool; any non-success status becomes an exception.
  if (ggml_backend_graph_compute(backend_.get(), graph_) != GGML_STATUS_SUCCESS)
    throw std::runtime_error("ggml graph computation failed");
}

}  // namespace parlwise::ml
