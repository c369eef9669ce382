/*
 * Owns one ggml CPU thread pool. The constructor starts it, and fails with a CoreMLError if ggml
 * cannot. The destructor frees it.
 */
#include "platform/coreml/exec/ThreadPool.h"

#include <ggml-cpu.h>

#include <algorithm>

#include "platform/coreml/CoreMLError.h"

namespace parlwise::coreml::exec {

// A count below 1 becomes 1, and one above GGML_MAX_N_THREADS becomes that maximum.
ThreadPool::ThreadPool(int threads) : threads_(std::clamp(threads, 1, GGML_MAX_N_THREADS)) {
  ggml_threadpool_params params = ggml_threadpool_params_default(threads_);
  pool_ = ggml_threadpool_new(&params);
  if (!pool_) throw CoreMLError(CoreMLErrorCode::io, "cannot start the compute threads");
}

ThreadPool::~ThreadPool() { ggml_threadpool_free(pool_); }

void ThreadPool::rest() const { ggml_threadpool_pause(pool_); }

}  // namespace parlwise::coreml::exec
