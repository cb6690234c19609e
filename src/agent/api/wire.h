#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "agent/api/message.h"

// The parts of the HTTP/1.1 frame that the session handles itself, around
// Beast's request parser: the request-target forms, the protocol version, the
// transfer coding, and the bytes of a reply.
namespace agent::api {

// The origin form ("/path?query") of a request target. An absolute-form
// target ("http://host:port/path?query", any scheme) yields its path and
// query, "" when it has no path. Returns false for anything else ("*", an
// authority, a relative path).
bool originForm(std::string_view target, std::string_view* out);

// Any HTTP/1.x version is served as HTTP/1.1: when buffer holds a complete
// request line ending in "HTTP/1.<digit>" with a minor version above 1, the
// digit is rewritten to '1' in place. Returns false while the line is still
// incomplete (nothing is changed then).
bool settleMinorVersion(char* buffer, size_t size);

enum class TransferCoding {
  kNone,         // no Transfer-Encoding field
  kChunked,      // exactly one field, "chunked"
  kUnsupported,  // any other coding or list of codings: 501
  kRepeated,     // more than one Transfer-Encoding field: 400
};
// fieldCount and the first field's value describe the request's
// Transfer-Encoding fields.
TransferCoding transferCoding(size_t fieldCount, std::string_view firstValue);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for the Date field.
std::string httpDate(std::time_t t);

struct ReplyFrame {
  unsigned version = 11;  // 10 or 11, as the request asked
  bool head = false;      // the body is announced, not sent
  bool keepAlive = true;
  std::string_view date;  // the Date field's value
};

// The whole reply as sent: status line, Content-Type, the reply's own fields
// (CR, LF and NUL in them become blanks; framing fields are dropped, the frame
// writes its own), Date, Content-Length, Connection when needed, and the body.
std::string formatReply(const Reply& reply, const ReplyFrame& frame);

// A plain-text reply of the frame itself ("400 Bad Request").
Reply plainReply(int status, std::string body);

}  // namespace agent::api
