#pragma once

#include <string_view>

namespace base {

// Writes one line to standard error, prefixed with the local date and time
// ("2025/03/14 09:30:15 "). Lines from several threads never interleave.
// While a LogRequestId scope is open on the calling thread, the request's id
// follows the time: "2025/03/14 09:30:15 request_id=<id> message".
void logLine(std::string_view message);

// Tags the lines this thread logs with a request's id for as long as it
// lives; the id's text must outlive it. Scopes nest: closing one brings back
// the id of the scope around it, and no scope at all means untagged lines.
class LogRequestId {
 public:
  explicit LogRequestId(std::string_view id);
  ~LogRequestId();
  LogRequestId(const LogRequestId&) = delete;
  LogRequestId& operator=(const LogRequestId&) = delete;

 private:
  std::string_view outer_;
};

}  // namespace base
