/*
 * Checks three behaviours of the reply frame: that httpDate gives IMF-fixdates, that a reply's own
 * fields cannot add lines or framing fields, and that the status line, Content-Length, Connection
 * and body follow the version, keep-alive and HEAD settings.
 */
#include "agent/api/wire.h"

#include <gtest/gtest.h>

namespace agent::api {
namespace {

TEST(Wire, HttpDateIsAnIMFFixdate) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Wire, ReplyFieldsCannotBreakTheFrame) {
  Reply r;
  r.status = 301;
  r.headers = {{"Location", "/a\r\nSet-Cookie: x=1"},
               {"Content-Length", "999"},
               {"Connection", "keep-alive"},
               {"Date", "yesterday"}};
  r.body = "moved";
  // Version 11, not HEAD, no keep-alive, date "D": the reply's Content-Length, Connection and Date
  // are dropped for the frame's own, Content-Length is 5 for "moved", and the CR LF in Location
  // becomes two blanks, so "Set-Cookie" stays inside that one field.
  std::string out = formatReply(r, {11, false, false, "D"});
  EXPECT_EQ(out,
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Location: /a  Set-Cookie: x=1\r\n"
            "Date: D\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
}

TEST(Wire, ReplyFraming) {
  Reply r = plainReply(200, "pong");
  struct Case {
    const char* label;
    ReplyFrame frame;
    std::string tail;  // after the Date field
  } cases[] = {
      {"1.1 keep-alive", {11, false, true, "D"}, "Content-Length: 4\r\n\r\npong"},
      {"1.1 close", {11, false, false, "D"}, "Content-Length: 4\r\nConnection: close\r\n\r\npong"},
      {"1.0 keep-alive",
       {10, false, true, "D"},
       "Content-Length: 4\r\nConnection: keep-alive\r\n\r\npong"},
      {"1.0 close", {10, false, false, "D"}, "Content-Length: 4\r\n\r\npong"},
      {"HEAD announces the body", {11, true, true, "D"}, "Content-Length: 4\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = formatReply(r, c.frame);
    // Nine characters, "HTTP/1.x " with its blank; 9 is also the length of "Date: D\r\n" that the
    // tail skips below.
    EXPECT_EQ(out.substr(0, 9), c.frame.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") << c.label;
    size_t date = out.find("Date: D\r\n");
    ASSERT_NE(date, std::string::npos) << c.label;
    EXPECT_EQ(out.substr(date + 9), c.tail) << c.label;
  }
  // A status with no known reason phrase gets "status code <n>"; {} is version 11, keep-alive, no
  // date, and the 30 characters are exactly that status line with its CR LF.
  r.status = 299;
  EXPECT_EQ(formatReply(r, {}).substr(0, 30), "HTTP/1.1 299 status code 299\r\n");
}

}  // namespace
}  // namespace agent::api
