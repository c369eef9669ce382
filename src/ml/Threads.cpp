#include "ml/Threads.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace parlwise::ml {

int computeThreads() {
  static const int chosen = [] {
    if (const char* env = std::getenv("PARLWISE_ML_THREADS")) {
      const int n = std::atoi(env);
      if (n > 0) return std::min(n, 256);
    }
    const int logical = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(logical / 2, 1, 8);
  }();
  return chosen;
}

}  // namespace parlwise::ml
