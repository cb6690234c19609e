#include "sysinfo/stats.h"

namespace sysinfo {

std::pair<Stats, CPUSample> Read(CPUSample) { return {}; }
double CPUPercent(CPUSample, CPUSample) { return 0; }
uint64_t UptimeSeconds() { return 0; }

}  // namespace sysinfo
