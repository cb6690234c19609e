/*
 * Tests Host::metrics through an App built for tests under a temporary directory. SetUp points its
 * data, certs and state directories there; get() checks the status and content type, keeps each
 * raw body in bodies_ so later steps can compare bytes, and returns the parsed JSON. The one test
 * reads once, again within the one-second window, then again past it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/app.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Token = "t";
    cfg.DataDir = dir_ + "/data";
    cfg.CertsDir = dir_ + "/certs";
    HostPaths paths;
    paths.StateDir = dir_ + "/state";
    srv_ = std::move(*App::createForTest(cfg, paths));
  }
  void TearDown() override { srv_.reset(); }
  base::Json get() {
    api::Reply r = srv_->host().metrics(api::Request{});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    bodies_.push_back(r.body);
    return base::Json::parse(r.body);
  }

  // tmp_ is declared before dir_ because members are initialised in declaration order, and dir_
  // reads tmp_.path().
  support::TempDir tmp_{"metrics_test"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<App> srv_;
  std::vector<std::string> bodies_;
};

TEST_F(MetricsTest, FirstReadingThenCachedThenFresh) {
  base::Json first = get();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "checked_at", "cpu_percent", "disk_path", "disk_total_bytes",
                      "disk_used_bytes", "mem_total_bytes", "mem_used_bytes", "uptime_seconds"}));
  // The test expects a CPU figure of 0 on the first reading, when no earlier sample exists to
  // average against.
  EXPECT_EQ(first["cpu_percent"], 0);
  EXPECT_EQ(first["disk_path"], "/");
  EXPECT_GT(first["mem_total_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(first["disk_total_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(first["uptime_seconds"].get<uint64_t>(), 0u);
  // Checks the raw text, so 0 must be written as a bare integer followed by the next key.
  EXPECT_NE(bodies_[0].find("\"cpu_percent\":0,"), std::string::npos) << bodies_[0];

  // 200 ms keeps the second call inside the one-second window, so its body must match the first
  // byte for byte, checked_at included.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  get();
  EXPECT_EQ(bodies_[1], bodies_[0]) << "a reading within a second is sent again as it was";

  // Past the second a new reading is taken; its checked_at is at least one
  // whole second later, and its CPU figure covers the time since the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // About 1300 ms have now passed since the first reading, so this one is read fresh.
  base::Json third = get();
  EXPECT_NE(third["checked_at"], first["checked_at"]);
  double cpu = third["cpu_percent"].get<double>();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);
}

}  // namespace
}  // namespace agent
