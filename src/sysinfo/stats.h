#pragma once

#include <cstdint>
#include <utility>

// Host statistics: a platform-independent part (Read, CPUPercent) and a
// platform part (readPlatform, sysinfo_linux.cpp).
namespace sysinfo {

// Cumulative CPU counters since boot, summed over all processors, in
// milliseconds. Total 0 means no sample.
struct CPUSample {
  uint64_t Total = 0;
  uint64_t Idle = 0;
};

struct Stats {
  double CPUPercent = 0;
  uint64_t MemUsedBytes = 0;
  uint64_t MemTotalBytes = 0;
  uint64_t DiskUsedBytes = 0;
  uint64_t DiskTotalBytes = 0;
};

// One reading, with CPUPercent computed against previous. The current sample
// is returned even when no percentage could be computed.
std::pair<Stats, CPUSample> Read(CPUSample previous);

// Load between two samples, 0 to 100.
double CPUPercent(CPUSample prev, CPUSample cur);

// Whole seconds since boot; 0 when unknown.
uint64_t UptimeSeconds();

}  // namespace sysinfo
