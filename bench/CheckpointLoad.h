#pragma once
// A command-line tool's checkpoint load: a failure prints its text and ends the program with
// status 1 instead of an uncaught exception's abort.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace parlwise::bench {

template <typename Load>
auto loadOrExit(const char* what, Load&& load) -> decltype(load()) {
  try {
    return std::forward<Load>(load)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to load %s: %s\n", what, e.what());
    std::exit(1);
  }
}

}  // namespace parlwise::bench
