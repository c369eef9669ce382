#pragma once
// How busy the process's threads are while the engine generates text: readings in percent of
// one core (a reading can pass 100 with several busy threads), taken on a repeating timer.
#include "foundation/async/Clock.h"

#include <vector>

namespace parlwise {

class CPUUsageSampler {
 public:
  struct Summary {
    double peak = 0;
    double mean = 0;
    long count = 0;
  };

  explicit CPUUsageSampler(Clock& clock = Clock::system());
  ~CPUUsageSampler();
  CPUUsageSampler(const CPUUsageSampler&) = delete;
  CPUUsageSampler& operator=(const CPUUsageSampler&) = delete;

  // Forgets earlier samples, takes one reading at once, then one every interval.
  void start(int intervalMs);
  Summary stop();
  const std::vector<double>& samples() const { return samples_; }

  // Sum over the process's threads of each one's CPU share since the previous reading in
  // this process (a thread not seen before: since it started), each at most one core.
  static double currentCPUPercent();

 private:
  void scheduleTick();

  Clock& clock_;
  std::vector<double> samples_;
  TimerHandle timer_;
  Clock::Duration interval_{};
};

}  // namespace parlwise
