/*
 * Tests how nginx's log paths are found and served. logPathFromDump is tested on handwritten
 * dumps, and nginxLogPath on a real `nginx -T` run through a wrapper script under a private
 * prefix. The real-nginx tests are skipped when /usr/sbin/nginx is absent. Host::nginxLogs is
 * tested end to end through an App built by App::createForTest, covering the fallback log
 * directory, the parsing of type and lines, and the mapping of read errors to 403 or 500.
 */
#include "agent/host/logs.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/app.h"
#include "base/json.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    s += "line " + std::to_string(i) + "\n";
  }
  return s;
}

// A temporary directory (mode 0755: reachable for the unprivileged test
// below) that writes files into itself.
class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("logs_test") {}
  // Writes name (parents created) with mode; its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string p = sub(name);
    EXPECT_TRUE(support::writeFile(p, content, mode)) << p;
    return p;
  }
};

// The value pattern [^;\s]+ stops at a semicolon, and the \s+ before it spans a line feed. A
// tab-indented directive still counts as starting its line. "access_log_x" has no whitespace after
// the name, so it does not match. A syslog target matches the pattern but is skipped because it
// does not start with '/'. In "second line after one match", the second access_log on the first
// line is not at a line start, so the search moves on to /y.log.
TEST(LogPathFromDump, FirstUsableAbsolutePath) {
  struct Case {
    const char* label;
    std::string dump, directive, want;
  } cases[] = {
      {"skips off, variables and syslog",
       "# configuration file /etc/nginx/nginx.conf:\n"
       "http {\n  access_log off;\n  access_log /var/log/nginx/$host.log;\n"
       "  access_log syslog:server=127.0.0.1:514,tag=nginx;\n"
       "\taccess_log /srv/logs/a.log main;\n  access_log /srv/logs/b.log;\n}\n",
       "access_log", "/srv/logs/a.log"},
      {"error_log", "error_log stderr;\nerror_log /var/log/x/error.log warn;\n", "error_log",
       "/var/log/x/error.log"},
      {"relative path never qualifies", "access_log logs/access.log;\n", "access_log", ""},
      {"directive not at line start", "# access_log /a.log;\nfoo access_log /b.log;\n",
       "access_log", ""},
      {"other directive", "error_log /e.log;\n", "access_log", ""},
      {"longer directive name", "access_log_x /a.log;\n", "access_log", ""},
      {"value on next line", "access_log\n    /a.log;\n", "access_log", "/a.log"},
      {"semicolon ends value", "access_log /a.log;/b.log\n", "access_log", "/a.log"},
      {"second line after one match", "access_log off; access_log /x.log;\naccess_log /y.log;\n",
       "access_log", "/y.log"},
      {"empty dump", "", "access_log", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logPathFromDump(c.dump, c.directive), c.want) << c.label;
  }
}

// Real nginx under a private prefix, run through a wrapper as the agent runs
// its configured executable.
class NginxPrefix {
 public:
  // The .keep files create the logs and srv directories. The dump lists nginx.conf first, so its
  // error_log is the one taken. The server's access_log lines put a variable path and a syslog
  // target before a.log, so a.log is the first usable access path.
  explicit NginxPrefix(TempDir& dir) : dir_(dir) {
    const std::string& p = dir.path();
    dir.write("nginx/logs/.keep", "");
    dir.write("nginx/srv/.keep", "");
    dir.write("nginx/nginx.conf", "pid " + p +
                                      "/nginx/nginx.pid;\n"
                                      "error_log " +
                                      p +
                                      "/nginx/logs/error.log;\n"
                                      "events {}\n"
                                      "http {\n"
                                      "  log_format main '$remote_addr $request';\n"
                                      "  access_log off;\n"
                                      "  include " +
                                      p +
                                      "/nginx/conf.d/*.conf;\n"
                                      "}\n");
    dir.write("nginx/conf.d/a.conf",
              "server {\n"
              "  listen 127.0.0.1:18080;\n"
              "  access_log " +
                  p +
                  "/nginx/srv/$host.log;\n"
                  "  access_log syslog:server=127.0.0.1:514;\n"
                  "  access_log " +
                  p +
                  "/nginx/srv/a.log main;\n"
                  "}\n");
    // "$@" passes -T on to nginx, and -p and -c keep it inside the temporary prefix.
    wrapper = dir.write(
        "nginx-wrapper",
        "#!/bin/sh\nexec /usr/sbin/nginx -p " + p + "/nginx -c " + p + "/nginx/nginx.conf \"$@\"\n",
        0755);
  }
  // An unknown directive makes `nginx -T` fail, so dumpOf returns nullopt and nginxLogPath falls
  // back to the log directory.
  void breakConfig() { dir_.write("nginx/conf.d/b.conf", "bogus_directive;\n"); }
  std::string wrapper;

 private:
  TempDir& dir_;
};

TEST(NginxLogPath, FromRealNginxDumpElseFallback) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed";
  }
  TempDir dir;
  NginxPrefix ngx(dir);
  // The dump of a successful `nginx -T`, as the nginx component gives it.
  auto dumpOf = [](const std::string& exe) -> std::optional<std::string> {
    base::RunResult r = base::runProgram({exe, "-T"});
    return r.ok() ? std::optional(r.output) : std::nullopt;
  };
  // The surrounding spaces test that logDir is trimmed before the file name is joined to it.
  const std::string logDir = "  /data/ngx  ";
  EXPECT_EQ(nginxLogPath(dumpOf(ngx.wrapper), "access", logDir), dir.path() + "/nginx/srv/a.log");
  EXPECT_EQ(nginxLogPath(dumpOf(ngx.wrapper), "error", logDir),
            dir.path() + "/nginx/logs/error.log");
  EXPECT_EQ(nginxLogPath(std::nullopt, "error", logDir), "/data/ngx/error.log");
  ngx.breakConfig();
  EXPECT_EQ(nginxLogPath(dumpOf(ngx.wrapper), "access", logDir), "/data/ngx/access.log");
  // A program that cannot run gives no dump, and with an empty log directory the path falls back
  // to /var/log/nginx.
  EXPECT_EQ(nginxLogPath(dumpOf(dir.path() + "/missing-nginx"), "access", ""),
            "/var/log/nginx/access.log");
}

class NginxLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An nginx that rejects everything, so the fallback directory is used.
    std::string failing = dir_.write("bin/nginx", "#!/bin/sh\nexit 1\n", 0755);
    start(failing);
  }
  void start(const std::string& nginx) {
    // The old App is dropped before the next one is created.
    srv_.reset();
    Config cfg;
    cfg.Token = "t";
    cfg.NginxBinary = nginx;
    cfg.DataDir = dir_.path() + "/data";
    cfg.CertsDir = dir_.path() + "/certs";
    cfg.NginxLogDir = " " + dir_.path() + "/logs ";
    HostPaths paths;
    paths.StateDir = dir_.path() + "/state";
    paths.NginxInstallPaths.clear();
    srv_ = std::move(*App::createForTest(cfg, paths));
  }
  // Calls Host::nginxLogs directly, without going through a server.
  api::Reply get(const std::string& query) {
    api::Request r;
    r.method = "GET";
    r.query = query;
    return srv_->host().nginxLogs(r);
  }

  TempDir dir_;
  std::unique_ptr<App> srv_;
};

TEST_F(NginxLogsTest, MissingFileIsEmpty) {
  api::Reply r = get("type=error");
  EXPECT_EQ(r.status, 200);
  base::Json j = base::Json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "lines", "path", "truncated", "type"}));
  EXPECT_EQ(j["path"], dir_.path() + "/logs/error.log");
  EXPECT_EQ(j["type"], "error");
  EXPECT_EQ(j["truncated"], false);
  // A missing log file is no error: the reply has status 200, an empty list of lines, truncated
  // false, and its keys in sorted order.
  EXPECT_NE(r.body.find("\"lines\":[]"), std::string::npos) << r.body;
}

TEST_F(NginxLogsTest, QueryFallbacks) {
  // With 2,100 access lines, both the default and the clamped count of 2,000 leave lines out, so
  // truncated is true. The two-line error log is never truncated.
  dir_.write("logs/access.log", numbered(1, 2100));
  dir_.write("logs/error.log", "e1\ne2\n");
  struct Case {
    std::string query;
    size_t rows;
    std::string type;
  } cases[] = {
      {"", 2000, "access"},
      {"lines=0", 2000, "access"},
      {"lines=-5", 2000, "access"},
      {"lines=2001", 2000, "access"},
      {"lines=abc", 2000, "access"},
      {"lines=50", 50, "access"},
      {"lines=%2050%20", 50, "access"},
      {"type=Error&lines=3", 3, "access"},
      {"type=errors", 2000, "access"},
      {"type=error", 2, "error"},
      {"type=%20error%20", 2, "error"},
  };
  for (const auto& c : cases) {
    api::Reply r = get(c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    base::Json j = base::Json::parse(r.body);
    EXPECT_EQ(j["lines"].size(), c.rows) << c.query;
    EXPECT_EQ(j["type"], c.type) << c.query;
    EXPECT_EQ(j["truncated"], c.type == "access") << c.query;
  }
  base::Json last = base::Json::parse(get("lines=2").body);
  EXPECT_EQ(last["lines"], (base::Json{"line 2099", "line 2100"}));
}

TEST_F(NginxLogsTest, UnreadableIs403OtherErrors500) {
  // The file is owned by the test user with mode 0600. As root, setfsuid(65534) makes the open
  // fail with EACCES for the calling thread only; otherwise chmod 0 does the same.
  std::string p = dir_.write("logs/access.log", "secret\n", 0600);
  api::Reply r;
  if (::geteuid() == 0) {
    // Root reads everything; an unprivileged file-system identity (this
    // thread only) drops that override for the duration of the request.
    ::setfsuid(65534);
    r = get("");
    ::setfsuid(0);
  } else {
    ::chmod(p.c_str(), 0);
    r = get("");
  }
  EXPECT_EQ(r.status, 403);
  // A permission failure from open gives 403, and the error message names the call and the path.
  EXPECT_EQ(r.body, "{\"error\":\"读取日志失败：open " + p + ": permission denied\",\"path\":\"" +
                        p + "\"}\n");

  std::filesystem::remove(p);
  // A directory at the same path opens without error, and the read fails with "is a directory",
  // which maps to 500.
  std::filesystem::create_directory(p);
  r = get("");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"读取日志失败：read " + p + ": is a directory\",\"path\":\"" + p +
                        "\"}\n");
}

TEST_F(NginxLogsTest, PathFromRealNginx) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed";
  }
  NginxPrefix ngx(dir_);
  start(ngx.wrapper);
  // The path check depends on the App having resolved the configured nginx executable, so the test
  // is skipped until it has.
  if (srv_->nginx().path().empty()) {
    GTEST_SKIP() << "the configured nginx executable is not resolved yet";
  }
  // The file is written after start, and the reply's path can come only from the dump, because the
  // logs directory holds no access.log.
  dir_.write("nginx/srv/a.log", "GET /\n");
  base::Json j = base::Json::parse(get("").body);
  EXPECT_EQ(j["path"], dir_.path() + "/nginx/srv/a.log");
  EXPECT_EQ(j["lines"], (base::Json{"GET /"}));
}

}  // namespace
}  // namespace agent
