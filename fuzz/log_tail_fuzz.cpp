// The log tail over a file of arbitrary bytes (the first two bytes choose the
// line count and the line cut), against the plain reading of the whole file:
// the same lines, the same truncation, and a reply body that is the JSON
// writer's own text of those lines. Also journal lines of the status report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/logs.h"
#include "agent/host/status.h"
#include "base/json.h"

namespace {

// The last `lines` lines of text as a reader of the whole file sees them:
// line feeds at the end dropped, split at each line feed, long lines cut and
// marked.
std::vector<std::string> plainTail(std::string_view text, size_t lines, size_t maxLine,
                                   bool* truncated) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  std::vector<std::string> rows;
  if (!text.empty()) {
    for (size_t from = 0;;) {
      const size_t lf = text.find('\n', from);
      rows.emplace_back(text.substr(from, lf == std::string_view::npos ? lf : lf - from));
      if (lf == std::string_view::npos) {
        break;
      }
      from = lf + 1;
    }
  }
  *truncated = rows.size() > lines && lines > 0;
  if (lines == 0) {
    return {};
  }
  if (rows.size() > lines) {
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(lines));
  }
  for (std::string& r : rows) {
    if (r.size() > maxLine) {
      r = r.substr(0, maxLine) + "…";
    }
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const int lines = data[0] % 64;
  const size_t maxLine = 1 + data[1] % 128;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  auto tail = agent::tailFile("/proc/self/fd/" + std::to_string(fd), lines, maxLine);
  ::close(fd);
  if (!tail) {
    std::abort();
  }
  bool truncated = false;
  const std::vector<std::string> want =
      plainTail(text, static_cast<size_t>(lines), maxLine, &truncated);
  std::vector<std::string> got;
  for (const agent::LogTail::Line& l : tail->lines()) {
    got.push_back(std::string(l.text) + (l.cut ? "…" : ""));
  }
  if (got != want || tail->truncated != truncated) {
    std::abort();
  }
  base::Json j;
  j["checked_at"] = "t";
  j["lines"] = want;
  j["path"] = "p";
  j["truncated"] = truncated;
  j["type"] = "access";
  if (agent::logTailReplyBody("t", *tail, "p", "access") != base::encodeJSON(j) + "\n") {
    std::abort();
  }
  (void)agent::formatJournalLine(text);
  return 0;
}
