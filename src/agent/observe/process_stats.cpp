#include "agent/observe/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "base/file.h"
#include "base/text.h"

namespace agent::observe {

std::optional<uint64_t> parseStatmResident(std::string_view statm, uint64_t pageSize) {
  std::vector<std::string_view> f = base::fields(statm);
  long long pages = 0;
  if (f.size() < 2 || !base::parseInt64(f[1], &pages) || pages < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(pages) * pageSize;
}

ProcessStats readProcessStats(const std::string& procDir) {
  ProcessStats s;
  if (auto statm = base::readFile(procDir + "/self/statm")) {
    s.residentBytes = parseStatmResident(*statm, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
  // Counted with readdir alone: no stat or readlink per descriptor.
  const std::string fdDir = procDir + "/self/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(fdDir.c_str()), ::closedir);
  if (d) {
    uint64_t n = 0;
    while (const dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] != '.') {
        ++n;
      }
    }
    // The directory's own descriptor, open while it is read, is not one of
    // the agent's.
    s.openFds = n > 0 ? n - 1 : 0;
  }
  return s;
}

}  // namespace agent::observe
