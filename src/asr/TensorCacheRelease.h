#pragma once
// The one release of the tensor runtime's cache of freed buffers, started after a model is
// freed. ggml allocates per graph and frees at once, so there is nothing to hand back; the
// call stays the single place to do it should a backend ever keep such a cache.
#include <QCoro/QCoroTask>

namespace parlwise {

// Runs on a worker, never on the caller's thread; no result, no failure.
QCoro::Task<> mlxClearCacheAsync();
// Starts the release without waiting for it (what an unload does).
void startMlxClearCache();

}  // namespace parlwise
