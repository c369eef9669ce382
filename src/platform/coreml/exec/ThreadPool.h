#pragma once
// CPU threads kept for a model's whole life: starting threads for every prediction costs more
// than the small graphs of a decoder step or a voice-activity frame compute.
struct ggml_threadpool;

namespace parlwise::coreml::exec {

class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return threads_; }
  ggml_threadpool* get() const { return pool_; }
  // The threads sleep until the next graph instead of spinning for it, so that work on other
  // threads in between has the cores. Only between graphs: never while one computes.
  void rest() const;

 private:
  int threads_ = 1;
  ggml_threadpool* pool_ = nullptr;
};

}  // namespace parlwise::coreml::exec
