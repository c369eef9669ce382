#pragma once
// Memory figures of the machine and of this process, read from the kernel.
#include <cstdint>

namespace parlwise {

// Installed physical memory in bytes; 0 when unknown.
uint64_t physicalMemoryBytes();
// The process's resident set in bytes; 0 when unknown.
uint64_t residentMemoryBytes();
// The largest resident set the process has had, in bytes; 0 when unknown.
uint64_t peakResidentMemoryBytes();

}  // namespace parlwise
