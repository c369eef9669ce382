/*
 * Reads memory figures from sysconf and the proc filesystem. Each function returns 0 when its
 * source is missing or cannot be parsed, rather than failing.
 */
#include "foundation/ProcessMemory.h"

#include <unistd.h>

#include <cstdio>

namespace parlwise {

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when a value is unavailable, which is mapped to 0 here.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t residentMemoryBytes() {
  // The second field of statm is the resident set in pages.
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // Both statm fields must parse; a short read yields 0 rather than a partial figure.
  if (read != 2 || pageSize <= 0) return 0;
  return resident * static_cast<uint64_t>(pageSize);
}

uint64_t peakResidentMemoryBytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  unsigned long long kilobytes = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %llu kB", &kilobytes) == 1) break;
  std::fclose(status);
  return kilobytes * 1024;
}

}  // namespace parlwise
