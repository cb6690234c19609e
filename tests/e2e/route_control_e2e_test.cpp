// Route changes a controller can make safely through the running agent and
// real nginx: If-Match against racing writers, and dry runs that nginx never
// takes up, whoever reloads it meanwhile.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "support/upstream.h"

namespace e2e {
namespace {

using support::fileTree;
using support::readFile;
using Json = nlohmann::ordered_json;

// The children of master with their titles ("nginx: worker process", or
// "... is shutting down" for the workers a reload has replaced).
std::map<pid_t, std::string> childrenOf(pid_t master) {
  std::map<pid_t, std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) {
      continue;
    }
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == master) {
      std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
      std::string title((std::istreambuf_iterator<char>(cmd)), {});
      out[pid] = title.c_str();
    }
  }
  ::closedir(d);
  return out;
}

class RouteControl : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(startNginx());
    ASSERT_TRUE(startAgent());
  }
  Json route(const std::string& domain, uint16_t port, Json extra = Json::object()) {
    Json j = {{"domain", domain}, {"upstream", "127.0.0.1:" + std::to_string(port)}};
    for (auto& [k, v] : extra.items()) {
      j[k] = v;
    }
    return j;
  }
  HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& ifMatch = "") {
    support::Headers h{{"Authorization", "Bearer " + agent().token()}};
    if (!ifMatch.empty()) {
      h.emplace_back("If-Match", ifMatch);
    }
    return agent().send({method, target, h, body}, std::chrono::seconds(60));
  }
  std::string routeFile(const std::string& domain) {
    return nginx().confDir() + "/zentrop-" + domain + ".conf";
  }
  std::vector<std::string> watched() { return {nginx().confDir(), "/var/lib/zentrop-agent"}; }
  // The watched files but the agent's own records, which every request may
  // add to: the audit trail (refusals and dry runs included) and the record
  // of what the agent wrote.
  auto watchedFiles() {
    auto files = fileTree(watched());
    std::erase_if(files, [](const auto& entry) {
      const std::string& path = entry.first;
      return path.starts_with("/var/lib/zentrop-agent/audit.log") ||
             path.starts_with("/var/lib/zentrop-agent/drift");
    });
    return files;
  }
};

TEST_F(RouteControl, WritersRacingWithOneTagLetExactlyOneWin) {
  support::EchoUpstream up;
  ASSERT_EQ(send("PUT", "/api/v1/routes", route("race.example", up.port()).dump()).status, 200);
  HttpResponse conf = agent().get("/api/v1/routes/race.example/conf");
  const std::string tag = conf.header("ETag");
  ASSERT_FALSE(tag.empty());

  // Each writer asks for a different body size; all read the same state.
  constexpr int kWriters = 6;
  std::vector<HttpResponse> replies(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = send(
          "PUT", "/api/v1/routes",
          route("race.example", up.port(),
                {{"client_max_body_size", std::to_string(i + 1) + "m"}, {"rate_limit_rate", i + 1}})
              .dump(),
          tag);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (replies[i].status == 200) {
      EXPECT_EQ(winner, -1) << "two writers won: " << winner << " and " << i;
      winner = i;
    } else {
      EXPECT_EQ(replies[i].status, 412) << replies[i].body << replies[i].error;
      EXPECT_TRUE(jsonBody(replies[i])["error"].is_string());
    }
  }
  ASSERT_NE(winner, -1);
  const std::string content = readFile(routeFile("race.example"));
  EXPECT_NE(content.find("client_max_body_size " + std::to_string(winner + 1) + "m;"),
            std::string::npos)
      << content;
  EXPECT_EQ(replies[winner].header("ETag"),
            agent().get("/api/v1/routes/race.example/conf").header("ETag"));
  EXPECT_NE(replies[winner].header("ETag"), tag);
  // Only the winner's limits, one version (the content it replaced).
  EXPECT_EQ(readFile("/var/lib/zentrop-agent/route-limits.json"),
            "{\"race.example\":{\"rate\":" + std::to_string(winner + 1) + "}}");
  EXPECT_EQ(jsonBody(agent().get("/api/v1/routes/race.example/versions"))["versions"].size(), 1u);

  // Delete and rollback with the stale tag are refused too and change nothing.
  const auto before = watchedFiles();
  const std::string version =
      jsonBody(agent().get("/api/v1/routes/race.example/versions"))["versions"][0]["name"];
  EXPECT_EQ(
      send("POST", "/api/v1/routes/race.example/versions/" + version + "/rollback", "", tag).status,
      412);
  EXPECT_EQ(send("DELETE", "/api/v1/routes/race.example", "", tag).status, 412);
  EXPECT_EQ(send("PUT", "/api/v1/routes", route("new.example", up.port()).dump(), "*").status, 412);
  EXPECT_EQ(watchedFiles(), before);
  EXPECT_EQ(
      send("DELETE", "/api/v1/routes/race.example", "", replies[winner].header("ETag")).status,
      200);
}

TEST_F(RouteControl, DryRunsNeverReachNginx) {
  support::EchoUpstream live, candidate;
  ASSERT_EQ(send("PUT", "/api/v1/routes", route("dry.example", live.port()).dump()).status, 200);
  const auto before = watchedFiles();
  const pid_t master = nginx().masterPid();
  // The PUT's reload replaces the workers; wait until only new workers, past
  // their start (a fresh one still carries the master's title), have been
  // there for half a second.
  std::map<pid_t, std::string> workers;
  for (int i = 0, same = 0; i < 400 && same < 10; ++i) {
    auto now = childrenOf(master);
    bool settled = !now.empty();
    for (const auto& [pid, title] : now) {
      settled = settled && title == "nginx: worker process";
    }
    same = settled && now == workers ? same + 1 : 0;
    workers = std::move(now);
    usleep(50000);
  }
  ASSERT_FALSE(workers.empty());

  const Json valid = route("dry.example", candidate.port(), {{"rate_limit_rate", 7}});
  const Json invalid = {{"domain", "dry.example"}, {"upstream", "127.0.0.1:99999"}};
  HttpResponse r = send("PUT", "/api/v1/routes?dry_run=1", valid.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonBody(r)["test_ok"], true) << r.body;
  EXPECT_NE(jsonBody(r)["diff"].get<std::string>().find(
                "+        proxy_pass http://127.0.0.1:" + std::to_string(candidate.port()) + ";"),
            std::string::npos);
  r = send("PUT", "/api/v1/routes?dry_run=1", invalid.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonBody(r)["test_ok"], false) << r.body;
  EXPECT_NE(jsonBody(r)["test_error"].get<std::string>().find("invalid port"), std::string::npos)
      << r.body;
  EXPECT_EQ(watchedFiles(), before);
  EXPECT_EQ(childrenOf(master), workers) << "a reload happened";

  // Now with someone reloading nginx all the time: no reload may take up a
  // candidate, so every request still reaches the live upstream.
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    while (!stop) {
      nginx().run({"-s", "reload"});
      usleep(20000);
    }
  });
  std::atomic<int> served{0}, wrong{0};
  std::thread client([&] {
    while (!stop) {
      support::HttpRequest req{"GET", "/", {{"Host", "dry.example"}}, ""};
      HttpResponse got = support::httpRequest(80, req);
      if (got.status == 200) {
        ++served;
      } else if (got.status != 0) {
        ++wrong;
      }
    }
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(jsonBody(send("PUT", "/api/v1/routes?dry_run=1", valid.dump()))["test_ok"], true);
    EXPECT_EQ(jsonBody(send("PUT", "/api/v1/routes?dry_run=1", invalid.dump()))["test_ok"], false);
  }
  stop = true;
  reloader.join();
  client.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(candidate.requests().empty());
  EXPECT_EQ(watchedFiles(), before);
  const auto dump = nginx().run({"-T"});
  EXPECT_EQ(dump.out.find("127.0.0.1:" + std::to_string(candidate.port())), std::string::npos);
}

}  // namespace
}  // namespace e2e
