// The thread count of the model code: the CPUs the process may use (affinity mask, cgroup CPU
// quota) bound it, under taskset as on a machine that gives the process fewer CPUs than it has.
#include "ml/Threads.h"

#include "TestSupport.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace parlwise {
namespace {

namespace fs = std::filesystem;

// Lists the CPU numbers in the calling thread's affinity mask, lowest first; pid 0 means the
// caller. A failed call counts as a test failure.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  // Every slot up to CPU_SETSIZE is scanned, since the allowed CPUs need not be contiguous, for
  // example {2, 5}.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Restricts the calling thread to `cpus` while it lives.
class ScopedAffinity {
 public:
  // Saves the current mask first so the destructor can put it back. ok_ records whether the kernel
  // accepted the new mask; an empty list is rejected, so ok() is then false.
  explicit ScopedAffinity(const std::vector<int>& cpus) {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ok_ = sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  // Restoring the saved mask lets later tests in the same process see the original CPUs again.
  ~ScopedAffinity() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// This test binary run again under `taskset -c <cpu>`, printing its computeThreads().
int threadsUnderTaskset(int cpu, const std::optional<QString>& override) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The variable is always dropped first, so an override set for the whole run cannot leak into
  // the case that passes none.
  env.remove("PARLWISE_ML_THREADS");
  if (override) env.insert("PARLWISE_ML_THREADS", *override);
  QProcess probe;
  probe.setProcessEnvironment(env);
  // Runs this same binary again through /proc/self/exe, pinned to one CPU by taskset, with only
  // the disabled probe selected. The pin is in place before the child starts, so it holds for the
  // child's whole run.
  probe.start("taskset", {"-c", QString::number(cpu), QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
                          "--gtest_also_run_disabled_tests", "--gtest_filter=ThreadCount.DISABLED_Probe"});
  EXPECT_TRUE(probe.waitForFinished(60000));
  const QString out = QString::fromUtf8(probe.readAllStandardOutput());
  const int at = out.indexOf("threads=");
  EXPECT_GE(at, 0) << out.toStdString() << probe.readAllStandardError().toStdString();
  // Reads the integer after "threads=" up to the end of its line; 8 is the length of "threads=". A
  // missing marker gives -1, so the caller's equality checks fail.
  return at < 0 ? -1 : out.mid(at + 8).section('\n', 0, 0).toInt();
}

// Disabled so that ordinary runs skip it. Only the child started by threadsUnderTaskset runs it,
// and the parent parses its line on standard output.
TEST(ThreadCount, DISABLED_Probe) { std::cout << "threads=" << ml::computeThreads() << std::endl; }

TEST(ThreadCount, ComesFromTheCpusTheProcessMayUse) {
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  // cpus.back() is a CPU this process may use, so taskset can pin the child to it.
  EXPECT_EQ(threadsUnderTaskset(cpus.back(), std::nullopt), 1) << "one CPU allowed";
  // With PARLWISE_ML_THREADS set to 3 the child reports 3, even though it is pinned to one CPU.
  EXPECT_EQ(threadsUnderTaskset(cpus.back(), QStringLiteral("3")), 3) << "the override still wins";
}

TEST(ThreadCount, FollowsTheAffinityOfTheCallingThread) {
  const std::vector<int> cpus = allowedCpus();
  // Without a narrowed mask the count is at least 1 and at most the smaller of 8 and the number of
  // allowed CPUs.
  const int unlimited = ml::threadsForAllowedCpus();
  EXPECT_GE(unlimited, 1);
  EXPECT_LE(unlimited, std::min<int>(8, int(cpus.size())));
  // The thread is narrowed to its first one allowed CPU, then its first two; a size larger than
  // the process has is skipped.
  for (size_t k : {size_t(1), size_t(2)}) {
    if (cpus.size() < k) continue;
    SCOPED_TRACE(k);
    // The guard lives only for this iteration, so the full mask is back before the next k.
    ScopedAffinity only(std::vector<int>(cpus.begin(), cpus.begin() + long(k)));
    ASSERT_TRUE(only.ok());
    EXPECT_LE(ml::threadsForAllowedCpus(), int(k));
    EXPECT_GE(ml::threadsForAllowedCpus(), 1);
  }
  // With exactly one CPU the count is pinned to 1, not just bounded.
  ScopedAffinity one({cpus.front()});
  EXPECT_EQ(ml::threadsForAllowedCpus(), 1);
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each case gives the text of /proc/self/cgroup and the files below a fake cgroup root. The quota
// divided by the period is rounded up: 150000/100000 = 1.5 gives 2, 20000/100000 = 0.2 gives 1,
// and the v1 case 250000/100000 = 2.5 gives 3. A parent's quota binds even when the child says
// "max". A missing value means no limit was found.
TEST(ThreadCount, ReadsTheCgroupCpuQuota) {
  struct Case {
    const char* name;
    std::string procSelfCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // below the cgroup root
    std::optional<int> cpus;
  };
  const std::vector<Case> cases{
      {"v2 quota of the group", "0::/app.slice/run\n", {{"app.slice/run/cpu.max", "200000 100000\n"}}, 2},
      {"v2 rounded up", "0::/run\n", {{"run/cpu.max", "150000 100000\n"}}, 2},
      {"v2 below one CPU", "0::/run\n", {{"run/cpu.max", "20000 100000\n"}}, 1},
      {"v2 a parent's quota binds", "0::/box/run\n", {{"box/cpu.max", "100000 100000\n"}, {"box/run/cpu.max", "max 100000\n"}}, 1},
      {"v2 no quota", "0::/run\n", {{"run/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 a container's own namespace", "0::/\n", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 hybrid mount", "0::/run\n", {{"unified/run/cpu.max", "300000 100000\n"}}, 3},
      {"v1 cpu,cpuacct", "4:cpu,cpuacct:/docker/x\n1:cpuset:/\n",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 cpu alone", "2:cpu:/x\n", {{"cpu/x/cpu.cfs_quota_us", "100000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}}, 1},
      {"v1 unlimited", "2:cpu:/x\n", {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"garbage", "0::/run\n", {{"run/cpu.max", "lots\n"}}, std::nullopt},
      {"no files", "0::/run\n2:cpu:/x\n", {}, std::nullopt},
      {"empty text", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps one case's files from satisfying another.
    QTemporaryDir root;
    for (const auto& [path, text] : c.files) write(fs::path(root.path().toStdString()) / path, text);
    // The cgroup text and the root are passed in, so no real /proc or /sys file is read.
    EXPECT_EQ(ml::cgroupCpuLimit(c.procSelfCgroup, root.path().toStdString()), c.cpus);
  }
}

}  // namespace
}  // namespace parlwise
