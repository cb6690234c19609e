#include "agent/observe/prometheus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace agent::observe
