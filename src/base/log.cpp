#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace base {

namespace {

// The id of the request this thread is handling; empty outside one.
thread_local std::string_view currentRequestId;

}  // namespace

LogRequestId::LogRequestId(std::string_view id) : outer_(currentRequestId) {
  currentRequestId = id;
}

LogRequestId::~LogRequestId() { currentRequestId = outer_; }

void logLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!currentRequestId.empty()) {
    line += "request_id=";
    line.append(currentRequestId);
    line.push_back(' ');
  }
  line.append(message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  // One write call per line keeps concurrent lines whole.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace base
