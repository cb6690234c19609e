#include "agent/observe/prometheus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace agent::observe {
namespace {

// Polls until cond holds, for at most limit.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The refresher reads the route files, so an agent nobody scrapes must not
// do it every second: before the first scrape it refreshes at start and
// after a change only, without the certificates (a stat of every stored
// chain); a scrape sets the clock going.
TEST(PrometheusRefresher, RunsByTheClockOnlyOnceScraped) {
  std::atomic<int> refreshes{0};
  std::atomic<size_t> routes{0};
  Views v;
  v.changes = [] { return nginx::ChangeStats::Snapshot{}; };
  v.nginxUp = [] { return std::optional<bool>(true); };
  v.routes = [&] {
    ++refreshes;
    return Views::RouteCounts{routes.load(), 0, 0};
  };
  std::atomic<int> certificateReads{0};
  v.certificates = [&] {
    ++certificateReads;
    return std::vector<Views::Certificate>{{"a.example", "upload", 1700000000}};
  };
  Prometheus p(v);
  p.start();
  ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(refreshes, 1) << "refreshed by the clock before any scrape";

  // A change is seen before anyone scrapes, so the first scrape is current.
  routes = 3;
  p.poke();
  ASSERT_TRUE(eventually([&] { return refreshes == 2; }));
  const std::string text = p.handle(api::Request{}).body;
  EXPECT_NE(text.find("\nzentrop_agent_routes 3\n"), std::string::npos) << text;
  EXPECT_EQ(certificateReads, 0);

  // From the first scrape on, every second, with the certificates.
  EXPECT_TRUE(eventually([&] { return refreshes >= 5; }, std::chrono::milliseconds(6000)));
  EXPECT_GE(certificateReads, 3);
  EXPECT_NE(p.handle(api::Request{}).body.find("a.example"), std::string::npos);
  p.stop();
}

// The change counters are written again only when their version moved, so
// every kind of count must move it: a scrape right after a batch shows its
// items.
TEST(PrometheusChanges, EveryCountShowsInTheNextScrape) {
  nginx::ChangeStats stats;
  Views v;
  v.changes = [&] { return stats.snapshot(); };
  v.changesVersion = [&] { return stats.version(); };
  Prometheus p(v);
  const std::string series =
      "zentrop_agent_route_batch_items_total{op=\"put\",outcome=\"created\"} ";
  struct Step {
    const char* label;
    std::function<void()> count;
    std::string want;
  } steps[] = {
      {"a change",
       [&] { stats.count(nginx::ChangeKind::kDriftAdopt, nginx::ChangeOutcome::kApplied); },
       "zentrop_agent_changes_total{kind=\"drift_adopt\",outcome=\"applied\"} 1\n"},
      {"a batch item",
       [&] { stats.countBatchItem(nginx::BatchOp::kPut, nginx::BatchItemOutcome::kCreated); },
       series + "1\n"},
      {"another batch item",
       [&] { stats.countBatchItem(nginx::BatchOp::kPut, nginx::BatchItemOutcome::kCreated); },
       series + "2\n"},
  };
  for (const Step& s : steps) {
    (void)p.render();
    s.count();
    const std::string text = p.render();
    EXPECT_NE(text.find(s.want), std::string::npos) << s.label << "\n" << text;
  }
}

}  // namespace
}  // namespace agent::observe
