/*
 * Formats SysTime as UTC RFC 3339 text by splitting it into whole seconds and a nanosecond
 * remainder; rfc3339 drops the fraction, and rfc3339Nano keeps it without trailing zeros.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace base {

namespace {

struct Split {
  long long sec;
  long nsec;
};

Split split(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long sec = ns / 1000000000;
  long nsec = static_cast<long>(ns % 1000000000);
  // Floors times before the epoch: -1.5 s is -1500000000 ns, which splits first into -1 s and
  // -500000000, then into -2 s and 500000000.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return {sec, nsec};
}

std::string secondsPart(long long sec) {
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string rfc3339(SysTime t) { return secondsPart(split(t).sec) + "Z"; }

std::string rfc3339Nano(SysTime t) {
  Split s = split(t);
  std::string out = secondsPart(s.sec);
  if (s.nsec != 0) {
    std::string frac = fmt::format("{:09d}", s.nsec);
    // Worked example: nsec 120000000 formats as "120000000" and trims to ".12"; a zero fraction is
    // left out entirely.
    while (!frac.empty() && frac.back() == '0') {
      frac.pop_back();
    }
    out += "." + frac;
  }
  return out + "Z";
}

SysTime fromTimespec(long long sec, long nsec) {
  // duration_cast truncates toward zero when SysTime's tick is coarser than a nanosecond.
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(sec) +
                                                               std::chrono::nanoseconds(nsec)));
}

}  // namespace base
