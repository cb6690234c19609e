/*
 * Attaches to each platform reading the CPU load since the caller's previous sample; the caller
 * keeps each returned sample and passes it to the next Read.
 */
#include "sysinfo/stats.h"

#include <cmath>

namespace sysinfo {

std::pair<Stats, CPUSample> Read(CPUSample previous) {
  auto [stats, current] = readPlatform();
  stats.CPUPercent = CPUPercent(previous, current);
  return {stats, current};
}

double CPUPercent(CPUSample prev, CPUSample cur) {
  if (prev.Total == 0 || cur.Total <= prev.Total) {
    return 0;
  }
  uint64_t total = cur.Total - prev.Total;
  uint64_t idle = cur.Idle > prev.Idle ? cur.Idle - prev.Idle : 0;
  if (idle >= total) {
    return 0;
  }
  // Busy share: 1000 ms more total with 250 more idle gives 750 / 1000 * 100 = 75.
  return static_cast<double>(total - idle) / static_cast<double>(total) * 100;
}

double roundTenth(double v) { return std::round(v * 10) / 10; }

}  // namespace sysinfo
