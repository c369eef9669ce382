/*
 * Logs the tensor-cache release on a worker; startMlxClearCache starts that coroutine and returns
 * without waiting for it.
 */
#include "asr/TensorCacheRelease.h"

#include "foundation/Log.h"
#include "foundation/async/Worker.h"

PARLWISE_DEFINE_LOG(lcTensorCache, "TensorCache")

namespace parlwise {

QCoro::Task<> mlxClearCacheAsync() {
  auto releasing = runOnWorker([] { qCDebug(lcTensorCache, "Buffer-cache release: ggml keeps no freed-buffer cache"); });
  co_await std::move(releasing);
}

void startMlxClearCache() { mlxClearCacheAsync(); }

}  // namespace parlwise
