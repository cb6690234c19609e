#include <chrono>

#include "agent/host/host.h"
#include "base/timefmt.h"
#include "sysinfo/stats.h"

namespace agent::host {

// One platform reading per second at most: within a second of the last
// reading the very same reply is sent again, "checked_at" included. The CPU
// base advances only with real readings, so the load is the average since the
// previous one.
api::Reply Host::metrics(const api::Request&) {
  base::MutexLock lock(metricsMu_);
  auto now = std::chrono::steady_clock::now();
  if (metricsCached_ && now - metricsAt_ < std::chrono::seconds(1)) {
    return *metricsCached_;
  }
  auto wall = std::chrono::system_clock::now();
  auto [stats, sample] = sysinfo::Read(metricsSample_);
  metricsSample_ = sample;

  base::Json j;
  j["checked_at"] = base::rfc3339(wall);
  j["cpu_percent"] = sysinfo::roundTenth(stats.CPUPercent);
  j["disk_path"] = "/";
  j["disk_total_bytes"] = stats.DiskTotalBytes;
  j["disk_used_bytes"] = stats.DiskUsedBytes;
  j["mem_total_bytes"] = stats.MemTotalBytes;
  j["mem_used_bytes"] = stats.MemUsedBytes;
  if (uint64_t up = sysinfo::UptimeSeconds(); up > 0) {
    j["uptime_seconds"] = up;
  }
  metricsAt_ = now;
  metricsCached_ = api::writeJSON(200, j);
  return *metricsCached_;
}

}  // namespace agent::host
