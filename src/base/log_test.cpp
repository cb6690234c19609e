/*
 * Checks that LogRequestId tags only the lines of the thread that opened it and that nested scopes
 * restore the outer id.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

namespace base {
namespace {

// Matches any date and time, since the clock varies. The whole expectation is used as a regex, so
// messages must avoid regex metacharacters.
const std::string kTime = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(Log, RequestIdScopesTagTheirThreadsLinesOnly) {
  testing::internal::CaptureStderr();
  logLine("before");
  {
    LogRequestId outer("outer-1");
    logLine("in the outer scope");
    {
      LogRequestId inner("inner-2");
      logLine("in the inner scope");
      // The id is thread_local, so this other thread logs untagged even inside both scopes.
      std::thread([] { logLine("on another thread"); }).join();
    }
    // The message already ends in a line feed, and logLine adds none, so the log still shows one
    // line.
    logLine("back in the outer scope\n");
  }
  logLine("after");
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string want = kTime + "before\n" +                                      //
                           kTime + "request_id=outer-1 in the outer scope\n" +       //
                           kTime + "request_id=inner-2 in the inner scope\n" +       //
                           kTime + "on another thread\n" +                           //
                           kTime + "request_id=outer-1 back in the outer scope\n" +  //
                           kTime + "after\n";
  EXPECT_TRUE(std::regex_match(log, std::regex(want))) << log;
}

}  // namespace
}  // namespace base
