#pragma once
// The entry of the benchmarks that draw: a GUI application, on the X server when there is one,
// else off screen.
#include <functional>

namespace parlwise::bench {

// Runs after the benchmarks, while the application still exists: for what holds windows.
void atApplicationEnd(std::function<void()> done);

}  // namespace parlwise::bench
