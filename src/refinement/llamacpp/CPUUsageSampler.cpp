/*
 * Measures the process's CPU use by reading each thread's entry under /proc/self/task and
 * comparing it with the figures kept from the previous reading. currentCPUPercent keeps those
 * baselines in one process-wide map behind a mutex, so every caller advances the same baselines. A
 * sampler calls it once on start and again on each clock tick, and stop turns the collected
 * readings into a peak, a mean and a count.
 */
#include "refinement/llamacpp/CPUUsageSampler.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <unistd.h>

namespace parlwise {
namespace {

struct ThreadTimes {
  double cpuSeconds = 0;
  double startSeconds = 0;  // since boot
};

double secondsSinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::optional<ThreadTimes> readThread(const QString& taskDir) {
  QFile stat(taskDir + QStringLiteral("/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray line = stat.readAll();
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return std::nullopt;
  // Index i here is stat field i + 3: fields[11] and fields[12] are fields 14 and 15 (utime and
  // stime), and fields[19] is field 22 (start time in clock ticks since boot).
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');  // fields[0] is field 3, the state
  if (fields.size() < 20) return std::nullopt;
  static const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
  ThreadTimes t;
  t.startSeconds = fields[19].toDouble() / ticksPerSecond;
  t.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticksPerSecond;  // utime + stime
  // Run time in nanoseconds where the kernel keeps it; clock ticks are too coarse for 100 ms samples.
  QFile schedstat(taskDir + QStringLiteral("/schedstat"));
  if (schedstat.open(QIODevice::ReadOnly)) {
    bool ok = false;
    const double ns = schedstat.readAll().split(' ').value(0).toDouble(&ok);
    if (ok) t.cpuSeconds = ns / 1e9;
  }
  return t;
}

struct Baseline {
  double cpuSeconds;
  double atSeconds;
  double startSeconds;  // tells a reused thread id from the thread seen before
};

}  // namespace

double CPUUsageSampler::currentCPUPercent() {
  static std::mutex mutex;
  static std::map<QString, Baseline> previous;
  std::lock_guard lock(mutex);

  const QDir tasks(QStringLiteral("/proc/self/task"));
  const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  std::map<QString, Baseline> next;
  double total = 0;
  for (const QString& id : ids) {
    const auto t = readThread(tasks.filePath(id));
    if (!t) continue;  // the thread ended meanwhile
    const double now = secondsSinceBoot();
    // A thread with no baseline is measured from its own start with zero CPU used, and a reused id
    // whose start time differs is treated as a new thread.
    Baseline base{0, t->startSeconds, t->startSeconds};
    if (auto it = previous.find(id); it != previous.end() && it->second.startSeconds == t->startSeconds)
      base = it->second;
    const double wall = now - base.atSeconds;
    // Share of one core since the baseline, clamped per thread: 0.05 s of CPU over 0.1 s of wall
    // time gives 50.
    if (wall > 0) total += std::clamp((t->cpuSeconds - base.cpuSeconds) / wall * 100.0, 0.0, 100.0);
    next[id] = {t->cpuSeconds, now, t->startSeconds};
  }
  // Threads that have ended since this reading drop out of the map.
  previous = std::move(next);
  return total;
}

CPUUsageSampler::CPUUsageSampler(Clock& clock) : clock_(clock) {}

CPUUsageSampler::~CPUUsageSampler() { timer_.cancel(); }

// The first reading covers the time since the previous call anywhere in the process, not since
// start; intervals below 1 ms become 1 ms.
void CPUUsageSampler::start(int intervalMs) {
  timer_.cancel();
  samples_.clear();
  samples_.push_back(currentCPUPercent());
  interval_ = std::chrono::milliseconds(std::max(intervalMs, 1));
  scheduleTick();
}

void CPUUsageSampler::scheduleTick() {
  // Each tick re-arms the timer, so timer_ always holds the latest pending tick. Cancelling it in
  // stop and in the destructor keeps the captured this from being called after either.
  timer_ = clock_.schedule(interval_, [this] {
    samples_.push_back(currentCPUPercent());
    scheduleTick();
  });
}

CPUUsageSampler::Summary CPUUsageSampler::stop() {
  timer_.cancel();
  timer_ = {};
  // Before any start the summary is all zeros; after stop the readings stay available through
  // samples().
  if (samples_.empty()) return {};
  const double sum = std::accumulate(samples_.begin(), samples_.end(), 0.0);
  return {*std::max_element(samples_.begin(), samples_.end()), sum / double(samples_.size()), long(samples_.size())};
}

}  // namespace parlwise
