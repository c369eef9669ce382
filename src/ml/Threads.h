#pragma once
// The one thread count every ggml computation, weight conversion and llama.cpp context uses,
// chosen once per process: "PARLWISE_ML_THREADS" when set, else the physical cores among the
// CPUs this process may run on (its affinity mask, capped by a cgroup CPU quota), at most 8:
// decoding is bound by memory bandwidth long before that.
#include <optional>
#include <string>

namespace parlwise::ml {

int computeThreads();

// The same choice made afresh for the calling thread's affinity mask and the process's cgroup,
// without the override.
int threadsForAllowedCpus();

// The CPUs a cgroup CPU quota grants (rounded up), none when there is no quota. `procSelfCgroup`
// is the text of /proc/self/cgroup; `cgroupRoot` where the hierarchies are mounted. A v2 limit
// of any ancestor counts; v1 reads the cpu controller's quota and period.
std::optional<int> cgroupCpuLimit(const std::string& procSelfCgroup, const std::string& cgroupRoot = "/sys/fs/cgroup");

}  // namespace parlwise::ml
