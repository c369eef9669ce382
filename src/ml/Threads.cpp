#include "ml/Threads.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace parlwise::ml {

namespace {

// Distinct (package, core) pairs of the online CPUs; 0 when the topology is not readable.
int physicalCores() {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("cpu", 0) != 0 || name.size() == 3 || name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    std::ifstream package(entry.path() / "topology/physical_package_id"), core(entry.path() / "topology/core_id");
    std::string p, c;
    if (package >> p && core >> c) cores.emplace(p, c);
  }
  return int(cores.size());
}

}  // namespace

int computeThreads() {
  static const int chosen = [] {
    if (const char* env = std::getenv("PARLWISE_ML_THREADS")) {
      const int n = std::atoi(env);
      if (n > 0) return std::min(n, 256);
    }
    const int logical = int(std::max(1u, std::thread::hardware_concurrency()));
    const int cores = physicalCores();
    return std::clamp(cores > 0 ? std::min(cores, logical) : logical / 2, 1, 8);
  }();
  return chosen;
}

}  // namespace parlwise::ml
