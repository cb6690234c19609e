#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Host statistics: a platform-independent part (Read, CPUPercent) and a
// platform part (readPlatform, sysinfo_linux.cpp or sysinfo_windows.cpp).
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

// Load between two samples, 0 to 100. 0 when prev is no sample or the total
// did not grow; an idle counter that went backwards counts as no idle time.
double CPUPercent(CPUSample prev, CPUSample cur);

// Whole seconds since boot; 0 when unknown.
uint64_t UptimeSeconds();

// v rounded to one decimal place, halves away from zero (12.25 -> 12.3).
double roundTenth(double v);

// ---- platform part (sysinfo_linux.cpp, sysinfo_windows.cpp) ----

// One reading of the platform counters; CPUPercent stays 0. Figures that
// cannot be read are 0.
std::pair<Stats, CPUSample> readPlatform();

struct DiskUsage {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // total minus free (free space reserved for root counts as free)
};
// The file system holding root; zero when it cannot be measured.
DiskUsage diskUsage(const std::string& root);

// Linux: pure parsers of the kernel's /proc texts, split from the readers so they can
// be tested on captured text.

// The aggregate "cpu" line of /proc/stat. Total is every state except guest
// time (already inside user and nice); Idle is idle plus iowait, the time the
// processors had nothing to run. Both are converted from clock ticks to
// milliseconds. {0, 0} when the line is missing or malformed.
CPUSample parseProcStat(std::string_view text, long ticksPerSecond);

struct MemInfo {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // MemTotal - MemAvailable
};
// MemTotal and MemAvailable of /proc/meminfo (kB values). Both zero unless
// both keys are present.
MemInfo parseMeminfo(std::string_view text);

// Whole seconds of the first field of /proc/uptime; 0 when malformed.
uint64_t parseUptime(std::string_view text);

}  // namespace sysinfo
