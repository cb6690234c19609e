/*
 * Pins down the id rules: the byte range and length that saneRequestId accepts, when requestIdFor
 * echoes a client value, and that newRequestId gives distinct 32-digit lower-case hex ids under
 * concurrent calls.
 */
#include "agent/api/request_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agent::api {
namespace {

TEST(RequestId, SaneIsOneTo128VisibleASCIICharacters) {
  // Each case pairs an id with its expected verdict, and the label names any failing case. The NUL
  // case is built with an explicit length so that its zero byte stays in the string.
  struct Case {
    const char* label;
    std::string id;
    bool sane;
  } cases[] = {
      {"one character", "a", true},
      {"lowest visible", "!", true},
      {"highest visible", "~", true},
      {"128 bytes", std::string(128, '-'), true},
      {"empty", "", false},
      {"129 bytes", std::string(129, '-'), false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"UTF-8", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saneRequestId(c.id), c.sane) << c.label;
  }
}

TEST(RequestId, ClientIdIsKeptOnlyWhenItIsTheOnlyOneAndSane) {
  EXPECT_EQ(requestIdFor(1, "job-7"), "job-7");
  const std::regex generated("[0-9a-f]{32}");
  // Zero fields, a lone empty or unsafe value, and two fields each fall back to a generated id.
  for (auto [count, value] :
       {std::pair<size_t, const char*>{0, ""}, {1, ""}, {1, "a b"}, {2, "job-7"}}) {
    std::string id = requestIdFor(count, value);
    EXPECT_TRUE(std::regex_match(id, generated)) << count << " '" << value << "': " << id;
  }
}

TEST(RequestId, FreshIdsNeverRepeatAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, so no lock is needed, and the joins finish
    // before any read.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        made[t].push_back(newRequestId());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::string> all;
  const std::regex form("[0-9a-f]{32}");
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ASSERT_TRUE(std::regex_match(id, form)) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so its size is 80000 only if every id was distinct.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

}  // namespace
}  // namespace agent::api
