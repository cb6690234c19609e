#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The last lines of a log file, and the reply that shows them.
namespace agent {

// The last lines of a file, held in the bytes read from its end: a log tail
// of 2,000 lines is one buffer, with no string per line.
struct LogTail {
  // What was read, at the end of the string (its front is room for the reply
  // that logTailReplyBody writes over these bytes); the lines are
  // bytes[begin, end) split at each line feed.
  std::string bytes;
  size_t begin = 0;
  size_t end = 0;
  size_t count = 0;        // lines
  size_t maxLine = 0;      // longest line shown, in bytes
  bool truncated = false;  // the file holds more lines than these

  struct Line {
    std::string_view text;  // at most maxLine bytes of the line, without its line end
    bool cut = false;       // the line is longer: it is shown as text followed by "…"
  };
  // The lines, oldest first, as views into bytes.
  std::vector<Line> lines() const;
};

// The last `lines` lines of the file, read backwards from its end in blocks
// (the first sized for lines of about 128 bytes, each next one twice as
// large) until enough line feeds are held. Line feeds at the end of the file
// are ignored; a carriage return stays part of its line; a line longer than
// maxLine bytes is shown cut to maxLine bytes (a cut may fall inside a UTF-8
// sequence). Bytes appended while reading are not returned. Errors: open,
// stat and read failures (kind kNotFound for a missing file, kPermission for
// lack of permission).
base::Result<LogTail> tailFile(const std::string& path, int lines, size_t maxLine);

// The body of the log tail's reply: {"checked_at","lines","path","truncated",
// "type"} as the agent's JSON writer (base::encodeJSON) writes it, a cut line
// followed by "…", and a closing line feed. Written over the tail's own
// bytes, which it takes.
std::string logTailReplyBody(std::string_view checkedAt, LogTail tail, std::string_view path,
                             std::string_view kind);

}  // namespace agent
