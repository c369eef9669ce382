#pragma once
// ggml on the CPU: one backend with a persistent thread pool per model, and graphs built once
// for an input shape, allocated once and computed as often as needed.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstddef>
#include <memory>

namespace parlwise::ml {

class CpuBackend {
 public:
  CpuBackend();  // computeThreads() threads
  ~CpuBackend();
  CpuBackend(const CpuBackend&) = delete;
  CpuBackend& operator=(const CpuBackend&) = delete;
  ggml_backend_t get() const { return backend_; }
  int threads() const { return threads_; }
  // The threads sleep until the next compute instead of spinning for it, so that work on
  // other threads in between has the cores. Only from the thread that computes, between graphs.
  void rest() const { ggml_threadpool_pause(pool_); }

 private:
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool_t pool_ = nullptr;
  int threads_ = 1;
};

// Tensors that outlive graphs (caches, constants): described first, then allocated together.
class PersistentTensors {
 public:
  explicit PersistentTensors(size_t maxTensors = 256);
  ~PersistentTensors();
  PersistentTensors(const PersistentTensors&) = delete;
  PersistentTensors& operator=(const PersistentTensors&) = delete;
  ggml_context* ctx() const { return ctx_; }
  void allocate(bool zero = true);

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

class ComputeGraph {
 public:
  explicit ComputeGraph(const CpuBackend& backend, size_t maxNodes = 16384);
  ~ComputeGraph();
  ComputeGraph(const ComputeGraph&) = delete;
  ComputeGraph& operator=(const ComputeGraph&) = delete;

  ggml_context* ctx() const { return ctx_; }
  ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
  // Expands the graph to `output` (may be called for several outputs) ...
  void addOutput(ggml_tensor* output);
  // ... then allocates every intermediate once.
  void allocate();
  void compute() const;

  static void set(ggml_tensor* t, const void* data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }
  static void get(const ggml_tensor* t, void* out, size_t bytes) { ggml_backend_tensor_get(t, out, 0, bytes); }

 private:
  const CpuBackend& backend_;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_gallocr_t alloc_ = nullptr;
};

}  // namespace parlwise::ml
