// The one entry of every benchmark: Qt's event loop exists for the services under test, and
// their info logging is off so that it does not weigh on the figures.
#include <QCoreApplication>
#include <QLoggingCategory>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <string>

#include "MachineLimits.h"

int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("app.parlwise.Parlwise.*.info=false"));
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpu", parlwise::bench::cpuModel());
  benchmark::AddCustomContext("cpus allowed", std::to_string(parlwise::bench::allowedCpus()));
  benchmark::AddCustomContext("model threads", std::to_string(threads));
  // A benchmark whose model does not load says why and fails, rather than aborting.
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
