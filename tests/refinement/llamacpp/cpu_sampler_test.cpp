#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "foundation/async/Clock.h"
#include "refinement/llamacpp/CPUUsageSampler.h"

using namespace std::chrono_literals;
using parlwise::CPUUsageSampler;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Spins on one core and publishes its own CPU time, the reference for the readings.
class BusyThread {
 public:
  BusyThread()
      : thread_([this] {
          while (!stop_) cpu_ = threadCpuSeconds();
        }) {}
  ~BusyThread() {
    stop_ = true;
    thread_.join();
  }
  double cpuSeconds() const { return cpu_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

}  // namespace

TEST(CPUUsageSampler, ReadingFollowsABusyThreadAndIgnoresSleepingOnes) {
  {
    BusyThread busy;
    std::this_thread::sleep_for(20ms);
    CPUUsageSampler::currentCPUPercent();  // the window starts here
    const double cpu0 = busy.cpuSeconds(), wall0 = wallSeconds();
    // The window lasts until the thread has had a quarter second of CPU, however loaded the machine.
    while (busy.cpuSeconds() - cpu0 < 0.25 && wallSeconds() - wall0 < 30) std::this_thread::sleep_for(50ms);
    const double reading = CPUUsageSampler::currentCPUPercent();
    const double expected = (busy.cpuSeconds() - cpu0) / (wallSeconds() - wall0) * 100.0;
    // On a loaded machine the thread gets less than a core; the reading must say what it got.
    ASSERT_GT(expected, 1.0);
    EXPECT_NEAR(reading, expected, std::max(5.0, expected * 0.25));
  }
  CPUUsageSampler::currentCPUPercent();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(CPUUsageSampler::currentCPUPercent(), 10.0);
}

TEST(CPUUsageSampler, SamplesOnEveryTickUntilStopped) {
  parlwise::ManualClock clock;
  CPUUsageSampler sampler(clock);

  const auto never = sampler.stop();
  EXPECT_EQ(never.count, 0);
  EXPECT_EQ(never.peak, 0.0);
  EXPECT_EQ(never.mean, 0.0);

  sampler.start(100);
  const auto atOnce = sampler.stop();
  ASSERT_EQ(atOnce.count, 1);
  EXPECT_EQ(atOnce.peak, sampler.samples().front());
  EXPECT_EQ(atOnce.mean, sampler.samples().front());

  sampler.start(100);
  clock.advance(350ms);
  const auto run = sampler.stop();
  ASSERT_EQ(run.count, 4);  // the reading at start and three ticks
  const auto& s = sampler.samples();
  EXPECT_EQ(run.peak, *std::max_element(s.begin(), s.end()));
  EXPECT_DOUBLE_EQ(run.mean, (s[0] + s[1] + s[2] + s[3]) / 4);
  clock.advance(500ms);
  EXPECT_EQ(sampler.samples().size(), 4u);

  sampler.start(100);  // a new measurement forgets the last one
  EXPECT_EQ(sampler.samples().size(), 1u);
  sampler.stop();
}

TEST(CPUUsageSampler, DestroyedWhileRunningTakesNoMoreReadings) {
  parlwise::ManualClock clock;
  auto sampler = std::make_unique<CPUUsageSampler>(clock);
  sampler->start(100);
  sampler.reset();
  clock.advance(1s);  // a tick reaching a destroyed sampler would crash (or trip ASan)
  SUCCEED();
}
