/*
 * Chooses the process's compute thread count. It reads the affinity mask, counts physical cores
 * from the sysfs topology, and applies any cgroup v1 or v2 CPU quota found through
 * /proc/self/cgroup. The result is clamped to 1..8. computeThreads caches the result in a
 * function-local static, unless the environment override is set.
 */
#include "ml/Threads.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace parlwise::ml {

namespace {

namespace fs = std::filesystem;

// Default cap on the thread count. The environment override is not held to it.
constexpr int kMostThreads = 8;

// A missing or unreadable file gives an empty string, and every parser below treats that as no
// limit.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// CPUs quota/period, rounded up; none for "max", a non-positive quota or unreadable text.
std::optional<int> cpusOfQuota(long long quota, long long period) {
  // Example: quota 150000 with period 100000 gives 2. A v1 quota of -1 (unlimited) gives none.
  if (quota <= 0 || period <= 0) return std::nullopt;
  return int(std::max<long long>(1, (quota + period - 1) / period));
}

// An absent limit never wins over a present one.
std::optional<int> smaller(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// "200000 100000" or "max 100000" of a cpu.max file.
std::optional<int> cgroupV2Limit(const fs::path& file) {
  std::istringstream in(readFile(file));
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(quota.c_str(), &end, 10);
  // The whole quota token must be digits, else no limit is taken.
  if (end == quota.c_str() || *end) return std::nullopt;
  return cpusOfQuota(value, period);
}

std::optional<int> cgroupV1Limit(const fs::path& folder) {
  long long quota = 0, period = 0;
  std::istringstream q(readFile(folder / "cpu.cfs_quota_us")), p(readFile(folder / "cpu.cfs_period_us"));
  if (!(q >> quota) || !(p >> period)) return std::nullopt;
  return cpusOfQuota(quota, period);
}

// The group's path below the root, without the leading "/".
fs::path relative(const std::string& path) { return fs::path(path.empty() || path[0] != '/' ? path : path.substr(1)); }

// Distinct (package, core) pairs of the CPUs in `cpus`; 0 when the topology is not readable.
int physicalCores(const cpu_set_t& cpus) {
  // Hyperthread siblings share a (package, core) pair. Example: 8 CPUs on 4 cores with 2 threads
  // each give 4. One unreadable CPU makes the whole count 0.
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    const fs::path topology = fs::path("/sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
    std::ifstream package(topology / "physical_package_id"), core(topology / "core_id");
    std::string p, c;
    if (!(package >> p && core >> c)) return 0;
    cores.emplace(p, c);
  }
  return int(cores.size());
}

}  // namespace

// Every matching line and ancestor can add a limit, and the smallest one wins.
std::optional<int> cgroupCpuLimit(const std::string& procSelfCgroup, const std::string& cgroupRoot) {
  std::optional<int> limit;
  std::istringstream lines(procSelfCgroup);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-id:controllers:path
    const size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path path = relative(line.substr(second + 1));
    // A v2 entry has hierarchy id 0 and an empty controller list, as in "0::/a/b".
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      // v2: every ancestor's cpu.max applies, up to the top a cgroup namespace shows (a
      // container's own limit sits there; the real root has none).
      const fs::path root = fs::exists(fs::path(cgroupRoot) / "unified") ? fs::path(cgroupRoot) / "unified" : fs::path(cgroupRoot);
      // Walks from the group up to the empty path, which is the root, and includes the root.
      for (fs::path group = path;; group = group.parent_path()) {
        limit = smaller(limit, cgroupV2Limit(root / group / "cpu.max"));
        if (group.empty()) break;
      }
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      // The controller is mounted as "cpu" or together with cpuacct.
      for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
        const fs::path folder = fs::path(cgroupRoot) / mount / path;
        // Only the first mount holding the quota file is read.
        if (fs::exists(folder / "cpu.cfs_quota_us")) {
          limit = smaller(limit, cgroupV1Limit(folder));
          break;
        }
      }
    }
  }
  return limit;
}

int threadsForAllowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cpus = 0, cores = 0;
  // Pid 0 is the calling thread. On failure both counts stay 0 and the fallbacks below apply.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    cpus = CPU_COUNT(&allowed);
    cores = physicalCores(allowed);
  }
  if (cpus <= 0) cpus = 1;
  // With a known topology, one thread per core. Otherwise half the CPUs, at least 1. Example: 16
  // CPUs on 8 cores with a quota of 3 give 3.
  int threads = cores > 0 ? std::min(cores, cpus) : std::max(1, cpus / 2);
  if (const auto quota = cgroupCpuLimit(readFile("/proc/self/cgroup"))) threads = std::min(threads, *quota);
  return std::clamp(threads, 1, kMostThreads);
}

int computeThreads() {
  // Initialised once per process, thread-safely, by the static. Later changes to affinity or to
  // the environment are not seen.
  static const int chosen = [] {
    if (const char* env = std::getenv("PARLWISE_ML_THREADS")) {
      // Text that is not a positive number yields 0 or less and falls through to the automatic
      // choice.
      const int n = std::atoi(env);
      if (n > 0) return std::min(n, 256);
    }
    return threadsForAllowedCpus();
  }();
  return chosen;
}

}  // namespace parlwise::ml
