// The log tail over a file of arbitrary bytes (the first two bytes choose the
// line count and the line cut), and journal lines of the status report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/host/logs.h"
#include "agent/host/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  int lines = data[0] % 64;
  size_t maxLine = 1 + data[1] % 128;
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data + 2, size - 2) != static_cast<ssize_t>(size - 2)) {
    std::abort();
  }
  auto tail = agent::tailFile("/proc/self/fd/" + std::to_string(fd), lines, maxLine);
  ::close(fd);
  if (!tail || tail->lines.size() > static_cast<size_t>(lines)) {
    std::abort();
  }
  (void)agent::formatJournalLine(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  return 0;
}
