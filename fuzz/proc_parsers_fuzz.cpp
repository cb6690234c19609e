// The /proc texts behind host statistics.
#include <cstdint>
#include <string_view>

#include "sysinfo/stats.h"

// Every input goes to all three parsers in turn, and the results are discarded, so only crashes
// and sanitizer reports count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sysinfo::parseProcStat(text, 100);
  (void)sysinfo::parseMeminfo(text);
  (void)sysinfo::parseUptime(text);
  return 0;
}
