#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/app.h"
#include "base/json.h"
#include "support/standins.h"
#include "support/temp_dir.h"
#include "support/temp_server.h"

namespace agent {
namespace {

using support::fileMode;
using support::readFile;
using support::StandIns;
using support::TempDir;
using support::writeFile;

// The members are built in declaration order. tmp_ must come first because tools_ is rooted inside
// its path, and it is destroyed last, after the server and the tools that use it.
class FrpsControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure here ends the test before its body runs, so every test body can use
    // server_ without a null check.
    server_ = support::createTempServer(support::tempServerSettings(tmp_.path()));
    ASSERT_TRUE(server_);
  }

  std::string configPath() const { return server_->config().FrpsConfigPath; }

  static api::Request post(std::string body) {
    api::Request req;
    req.method = "POST";
    req.body = std::move(body);
    return req;
  }
  // The handlers end each body with a newline, so an expected body is the exact encoding plus
  // "\n". Key order and spacing must match as well.
  static std::string replyText(const base::SortedJson& j) { return base::encodeJSON(j) + "\n"; }
  // A body that does not parse fails the test and prints the body. A default Json is returned so
  // the caller's remaining checks still run.
  static base::Json parse(const api::Reply& r) {
    auto j = base::parseFirstValue(r.body);
    EXPECT_TRUE(j) << r.body;
    return j.value_or(base::Json());
  }

  TempDir tmp_;
  StandIns tools_{tmp_ / "tools", StandIns::serviceTools()};
  std::unique_ptr<App> server_;
};

// Covers a non-string action, letter case, a leading space, an unknown verb, extra words and a
// missing key. Each one must be a 400 and must start no tool.
TEST_F(FrpsControl, RefusedActionsRunNothing) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "invalid JSON"},
      {R"({"action":1})", "invalid JSON"},
      {R"({"action":"Start"})", "action 需为 start/stop/restart"},
      {R"({"action":" start"})", "action 需为 start/stop/restart"},
      {R"({"action":"reload"})", "action 需为 start/stop/restart"},
      {R"({"action":"start frps"})", "action 需为 start/stop/restart"},
      {R"({})", "action 需为 start/stop/restart"},
  };
  for (const auto& c : cases) {
    api::Reply r = server_->frps().action(post(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, replyText({{"error", c.error}})) << c.body;
  }
  // A well-formed body with bodyFailed set is still refused as invalid JSON, so the flag is
  // checked before the body is parsed.
  api::Request over = post(R"({"action":"start"})");
  over.bodyFailed = true;
  EXPECT_EQ(server_->frps().action(over).body, replyText({{"error", "invalid JSON"}}));
  EXPECT_TRUE(tools_.callLines().empty());
}

// journal holds eight syslog-style lines, the same count the handler asks journalctl for.
TEST_F(FrpsControl, ActionOutcomes) {
  std::string journal;
  for (int i = 1; i <= 8; ++i) {
    journal +=
        "Mar 14 09:30:0" + std::to_string(i) + " vps frps[9]: line " + std::to_string(i) + "\n";
  }
  // answers maps an exact command line to a shell snippet. Commands without an answer succeed,
  // which is why "restart comes up" reports frps_active true.
  struct Case {
    const char* label;
    std::string action;
    std::vector<std::pair<std::string, std::string>> answers;
    int status;
    base::SortedJson want;
    std::vector<std::string> calls;
  } cases[] = {
      {"stop leaves frps inactive, as expected",
       "stop",
       {{"systemctl is-active --quiet frps", "exit 3"}},
       200,
       {{"ok", true}, {"action", "stop"}, {"frps_active", false}},
       {"systemctl stop frps", "systemctl is-active --quiet frps"}},
      {"restart comes up",
       "restart",
       {},
       200,
       {{"ok", true}, {"action", "restart"}, {"frps_active", true}},
       {"systemctl restart frps", "systemctl is-active --quiet frps"}},
      {"start accepted but frps exits at once",
       "start",
       {{"systemctl is-active --quiet frps", "exit 3"},
        {"journalctl -u frps -n 8 --no-pager", "printf '%s' '\n" + journal + "'; exit 1"}},
       200,
       {{"ok", false},
        {"action", "start"},
        {"frps_active", false},
        {"error", "systemctl start 已执行但 frps 未进入运行状态，最近日志：\n" +
                      journal.substr(0, journal.size() - 1)}},
       {"systemctl start frps", "systemctl is-active --quiet frps",
        "journalctl -u frps -n 8 --no-pager"}},
      {"service manager refuses",
       "start",
       {{"systemctl start frps",
         "echo '  Failed to start frps.service: Unit frps.service not found.'; exit 5"}},
       502,
       {{"error",
         "systemctl start frps 失败: Failed to start frps.service: Unit frps.service not found."}},
       {"systemctl start frps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The answers are set and the call log is cleared for each case, so callLines lists only the
    // commands of this case.
    tools_.answer(c.answers);
    tools_.clearCalls();
    api::Reply r = server_->frps().action(post(R"({"action":")" + c.action + R"("})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, replyText(c.want));
    EXPECT_EQ(tools_.callLines(), c.calls);
  }
}

TEST_F(FrpsControl, UploadKeepsOneBackup) {
  // All three uploads expect this same reply. restart_required is always true, and path is the
  // configured path.
  const std::string ok =
      replyText({{"ok", true}, {"path", configPath()}, {"restart_required", true}});
  // No file exists yet, so the first upload creates one with mode 0600 and makes no backup.
  api::Reply first = server_->frps().putConfig(post(R"({"content":"bindPort = 7000\n"})"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, ok);
  EXPECT_EQ(readFile(configPath()), "bindPort = 7000\n");
  EXPECT_EQ(fileMode(configPath()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(configPath() + ".bak"));

  // The capitalised "Content" key is still accepted. The stored text keeps its surrounding spaces.
  api::Reply second = server_->frps().putConfig(post(R"({"Content":"  bindPort = 7001  "})"));
  EXPECT_EQ(second.body, ok);
  EXPECT_EQ(readFile(configPath()), "  bindPort = 7001  ");  // stored untrimmed
  EXPECT_EQ(readFile(configPath() + ".bak"), "bindPort = 7000\n");
  EXPECT_EQ(fileMode(configPath() + ".bak"), 0600u);

  // The third upload overwrites .bak with the second version, so only the most recent previous
  // file is kept.
  server_->frps().putConfig(post(R"({"content":"third"})"));
  EXPECT_EQ(readFile(configPath() + ".bak"), "  bindPort = 7001  ");
}

TEST_F(FrpsControl, RefusedUploadsChangeNothing) {
  writeFile(configPath(), "original", 0600);
  // An empty body, broken JSON, a non-string value, whitespace-only content and a missing key all
  // get the same 400 message.
  for (std::string body : {"", "{", R"({"content":5})", R"({"content":" \n\t\n "})", R"({})"}) {
    api::Reply r = server_->frps().putConfig(post(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, replyText({{"error", "frps config content is required"}})) << body;
  }
  api::Request over = post(R"({"content":"x"})");
  over.bodyFailed = true;
  EXPECT_EQ(server_->frps().putConfig(over).status, 400);
  EXPECT_EQ(readFile(configPath()), "original");
  EXPECT_FALSE(std::filesystem::exists(configPath() + ".bak"));
}

TEST_F(FrpsControl, FailedBackupLeavesConfigUntouched) {
  writeFile(configPath(), "original", 0600);
  // A non-empty directory at the .bak path makes the backup step fail.
  std::filesystem::create_directories(configPath() + ".bak/occupied");
  api::Reply r = server_->frps().putConfig(post(R"({"content":"new"})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(parse(r)["error"].get<std::string>().empty()) << r.body;
  // The config still holds "original", which shows the backup is attempted before the config is
  // replaced.
  EXPECT_EQ(readFile(configPath()), "original");
}

TEST_F(FrpsControl, ReadMissingConfig) {
  // No config file exists here.
  api::Reply r = server_->frps().config({});
  EXPECT_EQ(r.status, 200);
  base::Json j = parse(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  // The reply has exactly these five keys in this order. A missing file has no mod_time key.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"checked_at", "content", "exists", "path", "truncated"}));
  EXPECT_EQ(j["path"], configPath());
  EXPECT_EQ(j["exists"], false);
  EXPECT_EQ(j["content"], "");
  EXPECT_EQ(j["truncated"], false);
  // Only the length is checked: a UTC timestamp with whole seconds and a trailing Z.
  EXPECT_EQ(j["checked_at"].get<std::string>().size(), std::string("2025-03-14T09:30:15Z").size());
}

TEST_F(FrpsControl, ReadConfigCutsAtLimit) {
  struct Case {
    size_t size;
    bool truncated;
  } cases[] = {{262144, false}, {300000, true}, {0, false}};
  for (const auto& c : cases) {
    std::string content(c.size, 'a');
    // A newline every 97 bytes makes the content multi-line.
    for (size_t i = 0; i < content.size(); i += 97) {
      content[i] = '\n';
    }
    writeFile(configPath(), content, 0600);
    // times[0] is the access time and times[1] is the modification time. The modification time
    // carries half a second, and mod_time drops that fraction.
    timespec times[2] = {{1704164645, 0}, {1704164645, 500000000}};  // 2024-01-02T03:04:05.5Z
    ASSERT_EQ(::utimensat(AT_FDCWD, configPath().c_str(), times, 0), 0);

    api::Reply r = server_->frps().config({});
    base::Json j = parse(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(j["exists"], true) << c.size;
    EXPECT_EQ(j["truncated"], c.truncated) << c.size;
    EXPECT_EQ(j["content"], content.substr(0, 262144)) << c.size;
    EXPECT_EQ(j["mod_time"], "2024-01-02T03:04:05Z") << c.size;
  }
}

TEST_F(FrpsControl, UnreadableConfigIsAnError) {
  // stat succeeds on a directory but reading it fails, so the handler returns 500 with only path
  // and error.
  std::filesystem::create_directories(configPath());  // examinable, not readable as a file
  api::Reply r = server_->frps().config({});
  EXPECT_EQ(r.status, 500);
  base::Json j = parse(r);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["path"], configPath());
  EXPECT_EQ(j["error"], "读取 frps 配置失败：read " + configPath() + ": is a directory");
}

TEST_F(FrpsControl, PermissionDeniedIs403) {
  // Mode 0000 does not stop root, so the permission case can only be checked as a normal user.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  // open fails with EACCES, which is mapped to 403. The error key comes before path in the body.
  writeFile(configPath(), "secret", 0000);
  api::Reply r = server_->frps().config({});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(
      r.body,
      replyText({{"error", "读取 frps 配置失败：open " + configPath() + ": permission denied"},
                 {"path", configPath()}}));
}

}  // namespace
}  // namespace agent
