#pragma once
// What this machine can do, measured where a benchmark runs, so that its figures read as a
// fraction of the machine's limits: the memory a given number of cores can stream and the
// F32 multiply-adds they can issue. Every benchmark takes "--threads N" the same way.
#include <string>

namespace parlwise::bench {

// Takes "--threads N" out of argv (wherever it stands) into PARLWISE_ML_THREADS, before any
// model reads it. Returns the threads the tensor layer will use: N, or its own default.
int takeThreadsOption(int& argc, char** argv);

struct MachineLimits {
  std::string cpu;
  int threads = 1;
  int allowedCpus = 1;
  double readBytesPerSecond = 0;  // reads only: what a decoder streaming its weights can reach
  double copyBytesPerSecond = 0;  // reads plus writes of a streaming copy
  double fmaFlopsPerSecond = 0;   // F32, 2 per lane of each fused multiply-add, registers only
  int fmaBits = 32;               // the vector width it was measured at: 512, 256 or 32 (scalar)
};

// The CPU's model name, and how many CPUs this process may run on.
std::string cpuModel();
int allowedCpus();

// Probes with `threads` threads; takes a few seconds and 2 GiB for a moment.
MachineLimits probeMachine(int threads);

// "machine: <cpu>; 4 of 8 CPUs used; read 30.1 GB/s, copy 25.3 GB/s, F32 FMA peak 512 GFLOP/s
// (256-bit)"
void printMachineLimits(const MachineLimits& limits);

}  // namespace parlwise::bench
