/*
 * Wire helpers that Session uses around Beast's parser. settleMinorVersion rewrites the raw
 * request line before parsing, transferCoding and originForm judge the parsed header, and
 * formatReply writes a reply's status line and fields. plainReply builds the plain-text replies
 * Session sends for refusals, 404 and 405.
 */
#include "agent/api/wire.h"

#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace agent::api {

namespace bhttp = boost::beast::http;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Fields the frame writes itself; a handler's copy would contradict it.
bool framingField(std::string_view name) {
  // formatReply drops a handler's fields of these names in any case, since it writes them itself
  // from the frame.
  for (std::string_view f : {"Content-Length", "Transfer-Encoding", "Connection", "Date"}) {
    if (base::equalFoldASCII(name, f)) {
      return true;
    }
  }
  return false;
}

void appendClean(std::string& out, std::string_view s) {
  for (char c : s) {
    // CR, LF and NUL become spaces, so no value can end its line and start a field of its own.
    out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
}

}  // namespace

bool originForm(std::string_view target, std::string_view* out) {
  if (!target.empty() && target[0] == '/') {
    *out = target;
    return true;
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" authority.
  size_t i = 0;
  if (target.empty() || !isAlpha(target[0])) {
    return false;
  }
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") {
    return false;
  }
  std::string_view rest = target.substr(i + 3);
  size_t end = rest.find_first_of("/?");
  if (end == std::string_view::npos) {
    *out = {};
    return true;
  }
  *out = rest.substr(end);
  return true;
}

// Called before each header parse until the request line's CRLF has arrived. A line ending in "
// HTTP/1." plus a digit from 2 to 9 gets that digit set to 1 in the buffer, so "GET / HTTP/1.5" is
// parsed as HTTP/1.1.
bool settleMinorVersion(char* buffer, size_t size) {
  std::string_view s(buffer, size);
  size_t eol = s.find("\r\n");
  if (eol == std::string_view::npos) {
    return false;
  }
  std::string_view line = s.substr(0, eol);
  constexpr std::string_view kMajor = " HTTP/1.";
  if (line.size() >= kMajor.size() + 1 &&
      line.substr(line.size() - kMajor.size() - 1, kMajor.size()) == kMajor) {
    char& minor = buffer[eol - 1];
    if (minor >= '2' && minor <= '9') {
      minor = '1';
    }
  }
  return true;
}

TransferCoding transferCoding(size_t fieldCount, std::string_view firstValue) {
  if (fieldCount == 0) {
    return TransferCoding::kNone;
  }
  if (fieldCount > 1) {
    return TransferCoding::kRepeated;
  }
  // Only a single field whose whole trimmed value is chunked qualifies; "gzip, chunked" is
  // unsupported.
  if (base::equalFoldASCII(base::trimSpace(firstValue), "chunked")) {
    return TransferCoding::kChunked;
  }
  return TransferCoding::kUnsupported;
}

std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string formatReply(const Reply& reply, const ReplyFrame& frame) {
  std::string out;
  out.reserve(256 + (frame.head ? 0 : reply.body.size()));
  out += frame.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // A status outside 100 to 999 is sent as 500; a number Beast does not know gets "status code N"
  // as its reason.
  int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  out += std::to_string(status);
  out.push_back(' ');
  bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    out += "status code " + std::to_string(status);
  } else {
    std::string_view reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  if (!reply.contentType.empty()) {
    out += "Content-Type: ";
    appendClean(out, reply.contentType);
    out += "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    if (name.empty() || framingField(name)) {
      continue;
    }
    appendClean(out, name);
    out += ": ";
    appendClean(out, value);
    out += "\r\n";
  }
  out += "Date: ";
  out += frame.date;
  out += "\r\nContent-Length: ";
  // This is always the full body's length, also when frame.head leaves the body out, so a HEAD
  // reply announces what GET would send.
  out += std::to_string(reply.body.size());
  out += "\r\n";
  // Only what differs from the version's default is written: close for 1.1, keep-alive for 1.0.
  if (!frame.keepAlive && frame.version != 10) {
    out += "Connection: close\r\n";
  } else if (frame.keepAlive && frame.version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!frame.head) {
    out += reply.body;
  }
  return out;
}

Reply plainReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace agent::api
