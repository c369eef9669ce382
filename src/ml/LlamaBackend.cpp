#include "ml/LlamaBackend.h"

#include <llama.h>

#include <mutex>

namespace parlwise::ml {

void ensureLlamaBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);  // its chatter is not ours to print
    llama_backend_init();
  });
}

}  // namespace parlwise::ml
