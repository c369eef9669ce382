/*
 * Runs every registered benchmark inside a QGuiApplication, using the offscreen platform when
 * DISPLAY is empty, then calls each atApplicationEnd callback in the order it was registered.
 */
#include "GuiBenchMain.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <benchmark/benchmark.h>

#include <vector>

namespace parlwise::bench {
namespace {
std::vector<std::function<void()>>& endings() {
  static std::vector<std::function<void()>> all;
  return all;
}
}  // namespace

void atApplicationEnd(std::function<void()> done) { endings().push_back(std::move(done)); }

}  // namespace parlwise::bench

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("app.parlwise.Parlwise.*.info=false"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These callbacks run while the application object still exists and before benchmark::Shutdown.
  for (auto& done : parlwise::bench::endings()) done();
  benchmark::Shutdown();
  return 0;
}
