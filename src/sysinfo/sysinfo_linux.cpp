// The Linux platform part of host statistics: /proc for CPU, memory and
// uptime, statvfs for the disk.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "sysinfo/stats.h"

namespace sysinfo {

namespace {

// /proc files report a size of 0, so they are read until end of file. A file
// that cannot be read gives "", which every parser treats as unknown.
std::string readProcFile(const char* path) {
  auto content = base::readFile(path);
  return content ? *content : std::string();
}

bool parseU64(std::string_view s, uint64_t* out) {
  if (s.empty()) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

CPUSample parseProcStat(std::string_view text, long ticksPerSecond) {
  if (ticksPerSecond <= 0) {
    return {};
  }
  for (std::string_view line : base::split(text, '\n')) {
    auto f = base::fields(line);
    if (f.empty() || f[0] != "cpu") {
      continue;
    }
    // user nice system idle iowait irq softirq steal guest guest_nice; older
    // kernels print fewer columns. Guest time is already counted in user and
    // nice, so it is left out of the total.
    uint64_t v[8] = {};
    size_t n = std::min<size_t>(f.size() - 1, 8);
    if (n < 4) {
      return {};
    }
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!parseU64(f[i + 1], &v[i])) {
        return {};
      }
      total += v[i];
    }
    uint64_t idle = v[3] + v[4];
    uint64_t hz = static_cast<uint64_t>(ticksPerSecond);
    return {total * 1000 / hz, idle * 1000 / hz};
  }
  return {};
}

MemInfo parseMeminfo(std::string_view text) {
  uint64_t total = 0, avail = 0;
  bool haveTotal = false, haveAvail = false;
  for (std::string_view line : base::split(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") {
      continue;
    }
    auto f = base::fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (f.empty() || !parseU64(f[0], &v)) {
      continue;
    }
    if (f.size() > 1 && f[1] == "kB") {
      v *= 1024;
    }
    if (key == "MemTotal") {
      total = v;
      haveTotal = true;
    } else {
      avail = v;
      haveAvail = true;
    }
  }
  if (!haveTotal || !haveAvail) {
    return {};
  }
  return {total, avail <= total ? total - avail : 0};
}

uint64_t parseUptime(std::string_view text) {
  auto f = base::fields(text);
  if (f.empty()) {
    return 0;
  }
  std::string_view whole = f[0].substr(0, f[0].find('.'));
  uint64_t v = 0;
  return parseU64(whole, &v) ? v : 0;
}

DiskUsage diskUsage(const std::string& root) {
  struct statvfs st;
  if (::statvfs(root.c_str(), &st) != 0) {
    return {};
  }
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  uint64_t total = static_cast<uint64_t>(st.f_blocks) * unit;
  uint64_t freeBytes = static_cast<uint64_t>(st.f_bfree) * unit;
  if (total == 0) {
    return {};
  }
  return {total, freeBytes <= total ? total - freeBytes : 0};
}

std::pair<Stats, CPUSample> readPlatform() {
  Stats s;
  CPUSample cpu = parseProcStat(readProcFile("/proc/stat"), ::sysconf(_SC_CLK_TCK));
  MemInfo mem = parseMeminfo(readProcFile("/proc/meminfo"));
  s.MemTotalBytes = mem.TotalBytes;
  s.MemUsedBytes = mem.UsedBytes;
  DiskUsage disk = diskUsage("/");
  s.DiskTotalBytes = disk.TotalBytes;
  s.DiskUsedBytes = disk.UsedBytes;
  return {s, cpu};
}

uint64_t UptimeSeconds() { return parseUptime(readProcFile("/proc/uptime")); }

}  // namespace sysinfo
