#pragma once
// A custom ggml operation's shared job counter: its threads take jobs one at a time, so that one
// that starts late or runs slower (a busy sibling core, a smaller core) takes fewer. It lives in
// the last two words of the operation's parameters (ggml keeps a custom operation's callback in
// the first ones, and zeroes them all at creation); the last thread out resets it for the next
// compute, which starts only after ggml's barrier behind this operation.
#include <ggml.h>

#include <atomic>
#include <cstdint>

namespace parlwise::ml {

class JobCounter {
 public:
  explicit JobCounter(ggml_tensor* dst) : next_(dst->op_params[kWords - 2]), finished_(dst->op_params[kWords - 1]) {}
  int64_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // Every thread calls this once it has claimed past the last job. True for the last one out,
  // which sees everything the others wrote before they left.
  bool leave(int nth) {
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 != nth) return false;
    next_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr int kWords = GGML_MAX_OP_PARAMS / sizeof(int32_t);
  // ggml's custom parameters: a callback, a task count and a user pointer.
  static_assert(sizeof(void (*)()) + sizeof(int64_t) + sizeof(void*) <= (kWords - 2) * sizeof(int32_t));
  std::atomic_ref<int32_t> next_, finished_;
};

}  // namespace parlwise::ml
