/*
 * Checks that the state file text has a fixed byte form and decodes back to the same marks. Also
 * checks that unmarked servers vanish, that unknown keys are ignored, and that malformed input
 * fails.
 */
#include "agent/routes/pools/health_state.h"

#include <gtest/gtest.h>

namespace agent::pools {
namespace {

TEST(HealthState, RoundTrip) {
  const std::map<std::string, RouteMarks> marks = {
      {"b.example", {{"/", {{"10.0.0.1:80", {.down = true}}, {"10.0.0.2:80", {.drained = true}}}}}},
      {"a.example", {{"/api/", {{"[::1]:9000", {.down = true, .drained = true}}}}}},
  };
  const std::string text = encodeHealthState(marks);
  // Keys come out sorted, and both flags are written for every marked server, including the one
  // that is false.
  EXPECT_EQ(text,
            "{\"routes\":{\"a.example\":{\"/api/\":{\"[::1]:9000\":{\"down\":true,\"drained\":true}"
            "}},\"b.example\":{\"/\":{\"10.0.0.1:80\":{\"down\":true,\"drained\":false},"
            "\"10.0.0.2:80\":{\"down\":false,\"drained\":true}}}}}\n");
  auto back = decodeHealthState(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, marks);
  // Servers without a mark, and routes without any, are left out.
  EXPECT_EQ(encodeHealthState({{"a.example", {{"/", {{"x:1", {}}}}}}}), "{\"routes\":{}}\n");
  auto unknown = decodeHealthState(
      R"({"routes":{"a.example":{"/":{"x:1":{"down":true,"since":"later"}}}},"v":2})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE((*unknown)["a.example"]["/"]["x:1"].down);
  // Each case fails at a different step: JSON that does not parse, no "routes" key, an array at
  // the top, or a flag that is not a boolean.
  for (const char* bad : {"", "{}", "[1]", R"({"routes":{"a":{"/":{"x:1":{"down":"yes"}}}}})"}) {
    EXPECT_FALSE(decodeHealthState(bad)) << bad;
  }
}

}  // namespace
}  // namespace agent::pools
