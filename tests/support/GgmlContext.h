#pragma once
// A ggml context that allocates its tensors' data, freed with the scope: tests fill inputs
// directly and compute with ggml_graph_compute_with_ctx.
#include <ggml.h>

#include <cstddef>

namespace parlwise::test {

struct GgmlContext {
  ggml_context* ctx;
  explicit GgmlContext(size_t bytes) : ctx(ggml_init({bytes, nullptr, false})) {}
  ~GgmlContext() { ggml_free(ctx); }
  GgmlContext(const GgmlContext&) = delete;
  GgmlContext& operator=(const GgmlContext&) = delete;
};

}  // namespace parlwise::test
