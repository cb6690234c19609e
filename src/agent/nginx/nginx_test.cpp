#include "agent/nginx/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/app.h"
#include "agent/nginx/change.h"
#include "base/json.h"
#include "base/text.h"
#include "support/fake_runner.h"
#include "support/nginx_prefix.h"
#include "support/temp_server.h"

namespace agent {
namespace {

using support::NginxPrefix;
using support::TempDir;
using support::writeFile;

constexpr const char* kMissing =
    "未找到 nginx 可执行文件（已尝试配置值、常见安装路径与运行中进程）";

struct FakeProc {
  std::string name;
  std::string comm;  // "" writes no comm file
  std::string exe;   // "" makes no exe link
};

// A stand-in for /proc: one directory per process with comm and exe.
void makeProc(const std::string& root, const std::vector<FakeProc>& procs) {
  std::filesystem::create_directories(root);
  for (const auto& p : procs) {
    std::string dir = root + "/" + p.name;
    std::filesystem::create_directories(dir);
    if (!p.comm.empty()) {
      writeFile(dir + "/comm", p.comm);
    }
    if (!p.exe.empty()) {
      std::filesystem::create_symlink(p.exe, dir + "/exe");
    }
  }
}

std::unique_ptr<App> newServer(const TempDir& tmp, const std::string& nginxBin,
                               std::vector<std::string> installPaths = {}) {
  auto s = support::tempServerSettings(tmp.path());
  s.cfg.NginxBinary = nginxBin;
  s.paths.NginxInstallPaths = std::move(installPaths);
  s.paths.NginxFixedDirs = {};
  return support::createTempServer(s);
}

base::Json replyJson(const api::Reply& r) {
  auto j = base::parseFirstValue(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : base::Json();
}

TEST(NginxBinaryPathTest, ConfiguredThenProcessLookup) {
  TempDir tmp;
  std::string proc = tmp.sub("proc");
  // "20" sorts before "3": the byte order of names decides, not the pid.
  makeProc(proc, {
                     {"1", "bash\n", "/usr/bin/bash"},
                     {"20", "nginx\n", "/opt/x/sbin/nginx"},
                     {"3", "nginx\n", "/opt/y/sbin/NGINX-custom"},
                     {"4", "nginx\n", "/usr/bin/other"},
                 });
  std::filesystem::create_directory_symlink("20", proc + "/self");
  std::string plainFile = tmp.sub("not-executable");
  writeFile(plainFile, "", 0600);

  struct Case {
    const char* label;
    std::string configured;
    std::string procDir;
    std::string want;
  } cases[] = {
      {"absolute existing file, no permission check", "  " + plainFile + "\n", proc, plainFile},
      {"bare name on PATH stays bare", "sh", proc, "sh"},
      {"missing absolute path falls back to /proc", tmp.sub("nope/nginx"), proc,
       "/opt/x/sbin/nginx"},
      {"bare name not on PATH falls back", "no-such-nginx-zz", proc, "/opt/x/sbin/nginx"},
      {"empty performs only the lookup", "", proc, "/opt/x/sbin/nginx"},
      {"unlistable proc", "", tmp.sub("missing-proc"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nginxBinaryPath(base::systemRunner(), c.configured, c.procDir), c.want) << c.label;
  }
}

TEST(NginxBinaryPathTest, ProcEntriesThatDoNotQualify) {
  TempDir tmp;
  std::string proc = tmp.sub("proc");
  makeProc(proc, {
                     {"1", "nginx: worker\n", "/usr/sbin/nginx"},  // comm must be exactly nginx
                     {"2", "nginx\n", ""},                         // no exe link
                     {"3", "", "/usr/sbin/nginx"},                 // no comm
                     {"4", "nginx\n", "/usr/bin/apache2"},         // target without nginx
                     {"5", " nginx \n", "/srv/Nginx/bin/run"},  // trimmed comm, case-blind target
                 });
  EXPECT_EQ(nginxBinaryPath(base::systemRunner(), "", proc), "/srv/Nginx/bin/run");
}

TEST(NginxRunningTest, NumericEntriesWithNginxComm) {
  struct Case {
    const char* label;
    std::vector<FakeProc> procs;
    bool want;
  } cases[] = {
      {"nginx process", {{"1", "bash\n", ""}, {"812", " nginx\n", ""}}, true},
      {"non-numeric entry ignored", {{"self", "nginx\n", ""}, {"1", "bash\n", ""}}, false},
      {"comm must match exactly", {{"7", "nginx-debug\n", ""}}, false},
      {"empty proc", {}, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    makeProc(tmp.sub("proc"), c.procs);
    EXPECT_EQ(nginxRunning(tmp.sub("proc")), c.want) << c.label;
  }
  EXPECT_FALSE(nginxRunning("/nonexistent-proc-dir"));
}

TEST(NginxVersionTest, ParsesMarkerOrReturnsWholeOutput) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"nginx version: nginx/1.24.0 (Ubuntu)\n", "nginx/1.24.0 (Ubuntu)"},
      {"  prefix nginx version:  openresty/1.21 \n", "openresty/1.21"},
      {"custom build 7\n", "custom build 7"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNginxVersion(c.out), c.want) << c.out;
  }
  EXPECT_TRUE(base::startsWith(nginxVersion(base::systemRunner(), support::kRealNginx), "nginx/"));
  EXPECT_EQ(nginxVersion(base::systemRunner(), "/nonexistent/nginx"), "");
}

TEST(NginxPathTest, ConfiguredInstallPathsThenProcess) {
  TempDir tmp;
  std::string a = tmp.sub("a/nginx"), b = tmp.sub("b/nginx"), c = tmp.sub("c/nginx");
  writeFile(b, "");
  writeFile(c, "");
  std::string missing = tmp.sub("missing/nginx");

  auto s = newServer(tmp, "sh", {a, b, c});
  EXPECT_EQ(s->nginx().path(), "sh");

  s = newServer(tmp, missing, {a, b, c});
  EXPECT_EQ(s->nginx().path(), b);

  s = newServer(tmp, missing, {a});
  EXPECT_EQ(s->nginx().path(), "");
  makeProc(tmp.sub("proc"), {{"99", "nginx\n", "/opt/x/sbin/nginx"}});
  EXPECT_EQ(s->nginx().path(), "/opt/x/sbin/nginx");
}

TEST(NginxProbeTest, MissingNginx) {
  TempDir tmp;
  auto s = newServer(tmp, tmp.sub("none/nginx"));
  NginxProbe p = s->nginx().probe();
  EXPECT_FALSE(p.OK);
  EXPECT_TRUE(p.Missing);
  EXPECT_FALSE(p.Running);
  EXPECT_EQ(p.Path, "");
  EXPECT_EQ(p.Error, kMissing);

  nginx::Change change(s->nginx());
  auto reload = change.reload();
  ASSERT_FALSE(reload.has_value());
  EXPECT_EQ(reload.error().message(),
            "未找到 nginx 可执行文件：请先在「公网反代」页安装 Nginx，或用 ZENTROP_AGENT_NGINX_BIN "
            "指定路径");
  // The test cannot start: the launcher's reason behind an empty program name.
  auto test = change.test();
  ASSERT_FALSE(test.has_value());
  EXPECT_TRUE(base::startsWith(test.error().message(), ": ")) << test.error().message();
}

TEST(NginxProbeTest, UnstartableExecutableReportsLauncherReason) {
  TempDir tmp;
  std::string notExec = tmp.sub("nginx");
  writeFile(notExec, "not a program", 0644);
  auto s = newServer(tmp, notExec);
  NginxProbe p = s->nginx().probe();
  EXPECT_FALSE(p.OK);
  EXPECT_FALSE(p.Missing);
  EXPECT_EQ(p.Path, notExec);
  EXPECT_NE(p.Error, "");
}

// Many concurrent callers share one probe; the cache holds until invalidated.
TEST(NginxProbeTest, ConcurrentCallersShareOneRun) {
  NginxPrefix nx;
  TempDir tmp;
  auto s = newServer(tmp, nx.wrapper());

  std::vector<NginxProbe> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = s->nginx().probe(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(nx.countRuns("-t"), 1);
  EXPECT_EQ(nx.countRuns("-v"), 1);
  for (const auto& p : got) {
    EXPECT_TRUE(p.OK);
    EXPECT_FALSE(p.Missing);
    EXPECT_FALSE(p.Running);  // the fake /proc lists nothing
    EXPECT_EQ(p.Path, nx.wrapper());
    EXPECT_TRUE(base::startsWith(p.Version, "nginx/")) << p.Version;
    EXPECT_EQ(p.Error, "");
  }

  s->nginx().probe();
  EXPECT_EQ(nx.countRuns("-t"), 1);
  s->nginx().invalidateProbe();
  s->nginx().probe();
  EXPECT_EQ(nx.countRuns("-t"), 2);
}

TEST(NginxProbeTest, FailedProbeIsCachedWithNginxComplaint) {
  NginxPrefix nx;
  writeFile(nx.confDir() + "/bad.conf", "bogus_directive on;\n");
  TempDir tmp;
  auto s = newServer(tmp, nx.wrapper());
  NginxProbe p = s->nginx().probe();
  EXPECT_FALSE(p.OK);
  EXPECT_FALSE(p.Missing);
  EXPECT_TRUE(base::contains(p.Error, "unknown directive \"bogus_directive\"")) << p.Error;
  EXPECT_EQ(p.Error, std::string(base::trimSpace(p.Error)));
  s->nginx().probe();
  EXPECT_EQ(nx.countRuns("-t"), 1);
}

// A child that exits with status 7 on SIGHUP, standing in for nginx's master.
pid_t startHangupCatcher() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, [](int) { ::_exit(7); });
    char c = 'x';
    (void)::write(ready[1], &c, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char c;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

// The child's exit status once it ended within a few seconds, else -1 (it is
// killed then).
int reapWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When `nginx -T` fails there is no view naming the pid file: the reload
// takes it from the paths compiled into nginx (`nginx -V`, relative to the
// prefix). Without a readable pid file it falls back to `nginx -s reload`,
// whose complaint is the error; with one, the master named there is signalled.
TEST(NginxReloadTest, WithoutAViewThePidFileComesFromTheBuildPaths) {
  TempDir tmp;
  support::FakeRunner runner;
  runner.installed({"nginx"})
      .answer("nginx -T", {1, "nginx: [emerg] unknown directive \"bogus\"\n"})
      .answer("nginx -V",
              {0, "nginx version: nginx/1.22.1\nconfigure arguments: --prefix=" + tmp.sub("ngx") +
                      " --pid-path=run/nginx.pid --error-log-path=stderr\n"})
      .answer("nginx -s reload",
              {1, "nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"\n"});
  Config cfg;
  cfg.NginxBinary = "nginx";
  cfg.NginxConfDir = tmp.sub("conf.d");
  HostPaths paths;
  paths.ProcDir = tmp.sub("proc");
  paths.StateDir = tmp.sub("state");
  paths.NginxInstallPaths = {};
  paths.NginxFixedDirs = {};
  nginx::Nginx nginx(cfg, paths, runner);
  nginx::Change change(nginx);

  nginx::ReloadResult r = nginx.reload();
  EXPECT_EQ(r.end, nginx::ReloadEnd::kNotDelivered);
  EXPECT_EQ(r.error.message(),
            "nginx: exit status 1: nginx: [error] invalid PID number \"\" in \"/run/nginx.pid\"");
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"nginx -T", "nginx -V", "nginx -s reload"}));

  // A pid file left by a crash names a process that is no nginx: nothing is
  // signalled, not even through nginx's own command, which would signal it.
  pid_t other = startHangupCatcher();
  ASSERT_GT(other, 0);
  makeProc(tmp.sub("proc"), {{std::to_string(other), "sleep", "/usr/bin/sleep"}});
  ASSERT_TRUE(writeFile(tmp.sub("ngx/run/nginx.pid"), std::to_string(other) + "\n"));
  r = nginx.reload();
  EXPECT_EQ(r.end, nginx::ReloadEnd::kNotDelivered);
  EXPECT_NE(r.error.message().find("which is not nginx"), std::string::npos) << r.error.message();
  EXPECT_EQ(runner.calls().back(), "nginx -T");
  EXPECT_EQ(reapWithin(other, std::chrono::seconds(1)), -1) << "the other process was signalled";

  // The master named there is signalled; without its stat file in the
  // stand-in /proc it is not watched.
  pid_t master = startHangupCatcher();
  ASSERT_GT(master, 0);
  makeProc(tmp.sub("proc"), {{std::to_string(master), "", "/usr/sbin/nginx"}});
  ASSERT_TRUE(writeFile(tmp.sub("ngx/run/nginx.pid"), std::to_string(master) + "\n"));
  r = nginx.reload();
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(reapWithin(master, std::chrono::seconds(5)), 7);
  // The view is tried again; the build paths are kept for the same executable.
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"nginx -T", "nginx -V", "nginx -s reload",
                                                      "nginx -T", "nginx -T"}));
}

// A master still using CPU when the reload wait ends is parsing a large
// configuration: the wait starts again, and the workers it then starts mean
// applied. A master that stays idle through the wait counts as refused.
TEST(NginxReloadTest, TheWaitLastsWhileTheMasterWorks) {
  // /proc/PID/stat as the reload reads it: parent, CPU ticks, start time.
  auto stat = [](pid_t pid, pid_t ppid, int cpu, unsigned long long start) {
    return std::to_string(pid) + " (nginx) S " + std::to_string(ppid) + " 0 0 0 0 0 0 0 0 0 " +
           std::to_string(cpu) + " 0 0 0 0 0 0 0 " + std::to_string(start) + " 0 0\n";
  };
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy master" : "idle master");
    TempDir tmp;
    support::FakeRunner runner;
    runner.installed({"nginx"})
        .answer("nginx -T", {1, "nginx: [emerg] unknown directive \"bogus\"\n"})
        .answer("nginx -V",
                {0, "nginx version: nginx/1.22.1\nconfigure arguments: --prefix=" + tmp.sub("ngx") +
                        " --pid-path=run/nginx.pid --error-log-path=stderr\n"});
    Config cfg;
    cfg.NginxBinary = "nginx";
    cfg.NginxConfDir = tmp.sub("conf.d");
    cfg.NginxReloadWait = std::chrono::milliseconds(300);
    HostPaths paths;
    paths.ProcDir = tmp.sub("proc");
    paths.StateDir = tmp.sub("state");
    paths.NginxInstallPaths = {};
    paths.NginxFixedDirs = {};
    nginx::Nginx nginx(cfg, paths, runner);

    pid_t master = startHangupCatcher();
    ASSERT_GT(master, 0);
    const std::string entry = tmp.sub("proc") + "/" + std::to_string(master);
    makeProc(tmp.sub("proc"), {{std::to_string(master), "", "/usr/sbin/nginx"}});
    ASSERT_TRUE(writeFile(entry + "/stat", stat(master, 1, 0, 1)));
    ASSERT_TRUE(writeFile(tmp.sub("ngx/run/nginx.pid"), std::to_string(master) + "\n"));
    // The busy master's CPU time grows for three waits' time before its new
    // worker shows up.
    std::thread parse([&] {
      if (!busy) {
        return;
      }
      for (int tick = 1; tick <= 9; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeFile(entry + "/stat.tmp", stat(master, 1, tick, 1));
        std::filesystem::rename(entry + "/stat.tmp", entry + "/stat");
      }
      std::filesystem::create_directories(tmp.sub("proc/4000000"));
      writeFile(tmp.sub("proc/4000000/stat"), stat(4000000, master, 0, ~0ULL >> 1));
    });
    const auto started = std::chrono::steady_clock::now();
    nginx::ReloadResult r;
    {
      nginx::Change change(nginx);
      r = nginx.reload();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    parse.join();
    EXPECT_EQ(reapWithin(master, std::chrono::seconds(5)), 7);
    if (busy) {
      EXPECT_TRUE(r.ok()) << r.error.message();
      EXPECT_GE(took, std::chrono::milliseconds(900)) << "applied before the worker started";
    } else {
      EXPECT_EQ(r.end, nginx::ReloadEnd::kRefused);
      EXPECT_NE(r.error.message().find("no new worker processes within"), std::string::npos)
          << r.error.message();
    }
  }
}

TEST(NginxReloadEndpointTest, ReloadsRunningMasterAndForgetsProbe) {
  NginxPrefix nx;
  ASSERT_EQ(nx.start(), "");
  TempDir tmp;
  auto settings = support::tempServerSettings(tmp.path());
  settings.cfg.NginxBinary = nx.wrapper();
  settings.paths.NginxInstallPaths = {};
  settings.paths.NginxFixedDirs = {};
  // The reload watches the master's workers.
  settings.paths.ProcDir = "/proc";
  auto s = support::createTempServer(settings);
  s->nginx().probe();
  ASSERT_EQ(nx.countRuns("-t"), 1);

  api::Reply r = s->nginx().reloadHandler({});
  EXPECT_EQ(r.status, 200);
  base::Json j = replyJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "ok", "reload_ok", "test_ok"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["reload_ok"], true);
  EXPECT_EQ(j["test_ok"], true);
  std::string at = j["checked_at"];
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
  // The test is one -T; the master is signalled directly.
  EXPECT_EQ(nx.countRuns("-T"), 1);
  EXPECT_EQ(nx.countRuns("-s reload"), 0);
  EXPECT_TRUE(nx.masterAlive());

  // A fresh probe does not test again the files the endpoint just tested;
  // a changed file is tested again.
  s->nginx().probe();
  EXPECT_EQ(nx.countRuns("-t"), 1);
  writeFile(nx.confDir() + "/more.conf", "\n");
  s->nginx().invalidateProbe();
  s->nginx().probe();
  EXPECT_EQ(nx.countRuns("-t"), 2);
}

TEST(NginxReloadEndpointTest, FailuresStayInTheBody) {
  NginxPrefix broken;
  writeFile(broken.confDir() + "/bad.conf", "bogus_directive on;\n");
  NginxPrefix idle;  // valid configuration, no master running
  TempDir tmp;

  struct Case {
    const char* label;
    std::string nginx;
    std::vector<std::string> keys;
    const char* errKey;
    std::string errPrefix;
    const char* errContains;
  } cases[] = {
      {"test fails",
       broken.wrapper(),
       {"checked_at", "ok", "test_error", "test_ok"},
       "test_error",
       broken.wrapper() + ": exit status 1: nginx: [emerg]",
       "bogus_directive"},
      {"reload fails",
       idle.wrapper(),
       {"checked_at", "ok", "reload_error", "reload_ok", "test_ok"},
       "reload_error",
       idle.wrapper() + ": exit status 1: ",
       "nginx.pid"},
  };
  for (const auto& c : cases) {
    auto s = newServer(tmp, c.nginx);
    api::Reply r = s->nginx().reloadHandler({});
    EXPECT_EQ(r.status, 200) << c.label;
    base::Json j = replyJson(r);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
      keys.push_back(it.key());
    }
    EXPECT_EQ(keys, c.keys) << c.label;
    EXPECT_EQ(j["ok"], false) << c.label;
    std::string err = j[c.errKey];
    EXPECT_TRUE(base::startsWith(err, c.errPrefix)) << c.label << ": " << err;
    EXPECT_TRUE(base::contains(err, c.errContains)) << c.label << ": " << err;
  }
}

TEST(NginxInstallEndpointTest, Refuses) {
  TempDir tmp;
  auto s = newServer(tmp, "nginx");
  api::Reply r = s->nginx().installHandler({});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"安装 Nginx 需要 root 权限：请以 root 运行 zentrop-agent\"}\n");
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The view is shared while none of what it read changed, however it changed
// (the watches on the directories answer for plain files, a stat for a file
// reached through a link), and never for longer.
TEST(NginxViewTest, RenewedExactlyWhenWhatItReadChanged) {
  TempDir tmp;
  const std::string exe = tmp.sub("nginx"), conf = tmp.sub("etc/nginx.conf"),
                    route = tmp.sub("etc/conf.d/a.conf"), cert = tmp.sub("certs/a/fullchain.pem"),
                    linked = tmp.sub("etc/conf.d/l.conf"), target = tmp.sub("elsewhere/l.conf");
  writeFile(exe, "", 0755);
  writeFile(conf, "http { include " + tmp.sub("etc/conf.d/*.conf") + "; }\n");
  writeFile(route, "server { ssl_certificate " + cert + "; }\n");
  writeFile(cert, "pem\n");
  writeFile(target, "server {}\n");
  std::filesystem::create_symlink(target, linked);
  support::FakeRunner runner;
  runner.answer(exe + " -T",
                {0, "# configuration file " + conf + ":\n" + support::readFile(conf) +
                        "\n# configuration file " + route + ":\n" + support::readFile(route) +
                        "\n# configuration file " + linked + ":\nserver {}\n\n"});
  auto settings = support::tempServerSettings(tmp.path());
  settings.cfg.NginxBinary = exe;
  nginx::Nginx ngx(settings.cfg, settings.paths, runner);
  auto runs = [&] { return std::ranges::count(runner.calls(), exe + " -T"); };

  ASSERT_NE(ngx.view(), nullptr);
  const struct {
    const char* label;
    std::function<void()> change;  // nullptr: the files are only read
  } cases[] = {
      {"files read", nullptr},
      {"route rewritten", [&] { writeFile(route, "server { }\n"); }},
      {"route added", [&] { writeFile(tmp.sub("etc/conf.d/b.conf"), "server {}\n"); }},
      {"certificate renewed", [&] { writeFile(cert, "renewed pem\n"); }},
      {"target of a linked file rewritten", [&] { writeFile(target, "server { }\n"); }},
      {"main file rewritten", [&] { writeFile(conf, "events {}\n"); }},
  };
  for (const auto& c : cases) {
    const auto before = runs();
    auto view = ngx.view();
    ASSERT_NE(view, nullptr) << c.label;
    EXPECT_EQ(runs(), before) << c.label;
    if (c.change) {
      c.change();
    } else {
      (void)support::readFile(route);
      (void)support::readFile(linked);
    }
    EXPECT_EQ(ngx.view() != view, c.change != nullptr) << c.label;
    EXPECT_EQ(runs(), before + (c.change ? 1 : 0)) << c.label;
  }
}

// A stand-in for the generation server: answers every request with value.
class GenerationStandIn {
 public:
  explicit GenerationStandIn(std::string value) : value_(std::move(value)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          return;
        }
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        std::string value;
        {
          std::lock_guard lock(mu_);
          value = value_;
        }
        const std::string reply =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(value.size()) + "\r\n\r\n" +
            value;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~GenerationStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int port() const { return port_; }
  void set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::string value_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// /proc/PID/stat as the reload reads it: parent, CPU ticks, start time.
std::string procStat(pid_t pid, pid_t ppid, int cpu, unsigned long long start) {
  return std::to_string(pid) + " (nginx) S " + std::to_string(ppid) + " 0 0 0 0 0 0 0 0 0 " +
         std::to_string(cpu) + " 0 0 0 0 0 0 0 " + std::to_string(start) + " 0 0\n";
}

// A running master whose log the agent reads, in a stand-in /proc.
struct StandInMaster {
  explicit StandInMaster(const TempDir& tmp) : tmp(tmp) {
    pid = startHangupCatcher();
    const std::string entry = proc() + "/" + std::to_string(pid);
    makeProc(proc(), {{std::to_string(pid), "nginx\n", ""}});
    writeFile(entry + "/stat", procStat(pid, 1, 0, 1));
    writeFile(entry + "/cmdline",
              std::string("nginx: master process /usr/sbin/nginx -c ") + conf() + "\0\0", 0644);
    writeFile(log(), "");
    writeFile(tmp.sub("nginx.pid"), std::to_string(pid) + "\n");
  }
  ~StandInMaster() { reapWithin(pid, std::chrono::seconds(5)); }
  std::string proc() const { return tmp.sub("proc"); }
  std::string conf() const { return tmp.sub("nginx.conf"); }
  std::string log() const { return tmp.sub("error.log"); }
  nginx::MasterHints hints() const {
    return {.pidFile = tmp.sub("nginx.pid"), .mainFile = conf(), .errorLog = log()};
  }
  // Worker processes a reload someone else sent just before started.
  void foreignWorkers() const {
    const pid_t worker = 4000001;
    std::filesystem::create_directories(proc() + "/" + std::to_string(worker));
    writeFile(proc() + "/" + std::to_string(worker) + "/stat",
              procStat(worker, pid, 0, ~0ULL >> 1));
  }
  const TempDir& tmp;
  pid_t pid = 0;
};

nginx::SystemProcess standInProcess(const TempDir& tmp, support::FakeRunner& runner,
                                    std::chrono::milliseconds wait) {
  Config cfg;
  cfg.NginxBinary = "nginx";
  cfg.NginxReloadWait = wait;
  HostPaths paths;
  paths.ProcDir = tmp.sub("proc");
  paths.NginxInstallPaths = {};
  return nginx::SystemProcess(cfg, paths, runner);
}

// The verdict is this reload's own: worker processes started by a reload
// someone else sent just before do not count while the master still serves
// the generation before this change's; the master's complaint then decides.
// Without a generation, workers are all there is to go by.
TEST(NginxVerdictTest, WorkersOfSomeoneElsesReloadAreNoVerdict) {
  TempDir tmp;
  support::FakeRunner runner;
  runner.installed({"nginx"});
  StandInMaster master(tmp);
  ASSERT_GT(master.pid, 0);
  master.foreignWorkers();
  GenerationStandIn served("old");
  auto process = standInProcess(tmp, runner, std::chrono::seconds(20));
  std::thread complain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(master.log(), std::ios::app)
        << "2025/03/14 09:30:15 [emerg] " << master.pid << "#" << master.pid
        << ": bind() to 0.0.0.0:80 failed (98: Address already in use)\n";
  });
  const auto start = std::chrono::steady_clock::now();
  nginx::ReloadResult r = process.reload(master.hints(), nginx::Generation{served.port(), "new"});
  complain.join();
  EXPECT_EQ(r.end, nginx::ReloadEnd::kRefused) << r.error.message();
  EXPECT_EQ(r.line, "nginx: [emerg] bind() to 0.0.0.0:80 failed (98: Address already in use)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the complaint, not the wait, decided";
}

TEST(NginxVerdictTest, TheGenerationServedIsTheVerdict) {
  TempDir tmp;
  support::FakeRunner runner;
  runner.installed({"nginx"});
  StandInMaster master(tmp);
  ASSERT_GT(master.pid, 0);
  GenerationStandIn served("old");
  auto process = standInProcess(tmp, runner, std::chrono::seconds(20));
  std::thread apply([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served.set("new");
  });
  nginx::ReloadResult r = process.reload(master.hints(), nginx::Generation{served.port(), "new"});
  apply.join();
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.master, master.pid);
}

// Whether the master's complaints can be read, from its flags, the
// configuration and what its log is: only a regular file that the master
// itself names is read; anything else is tested with nginx -t first.
TEST(NginxMasterLogTest, OnlyAFileTheMasterNamesIsRead) {
  TempDir tmp;
  support::FakeRunner runner;
  runner.installed({"nginx"});
  StandInMaster master(tmp);
  ASSERT_GT(master.pid, 0);
  auto process = standInProcess(tmp, runner, std::chrono::seconds(1));
  const std::string entry = master.proc() + "/" + std::to_string(master.pid);
  writeFile(tmp.sub("moved.log"), "");
  writeFile(tmp.sub("built-in.log"), "");
  std::filesystem::create_symlink("/dev/stderr", tmp.sub("stderr.log"));
  std::filesystem::create_symlink("error.log", tmp.sub("link.log"));
  ::mkfifo(tmp.sub("fifo.log").c_str(), 0600);
  struct Case {
    const char* label;
    std::string flags;     // after the executable in the master's title
    std::string errorLog;  // the configuration's main-level error_log
    bool known = true;     // no main-level include hides one
    std::string want;      // "" when the log cannot be read reliably
  };
  const std::string c = " -c " + master.conf();
  const Case cases[] = {
      {"named by the configuration", c, master.log(), true, master.log()},
      {"a link to a file", c, tmp.sub("link.log"), true, tmp.sub("link.log")},
      {"relative to the prefix", " -p " + tmp.path() + "/" + c, "error.log", true,
       tmp.sub("error.log")},
      {"stderr", c, "stderr", true, ""},
      {"syslog", c, "syslog:server=unix:/dev/log", true, ""},
      {"a link to /dev/stderr", c, tmp.sub("stderr.log"), true, ""},
      {"a FIFO", c, tmp.sub("fifo.log"), true, ""},
      {"none named: -e moves it", c + " -e " + tmp.sub("moved.log"), "", true,
       tmp.sub("moved.log")},
      {"none named: the built-in path", c, "", true, tmp.sub("built-in.log")},
      {"-g names it", c + " -g error_log " + tmp.sub("moved.log") + "; daemon on;", master.log(),
       true, tmp.sub("moved.log")},
      {"-g names stderr", c + " -g error_log stderr;", master.log(), true, ""},
      {"a main-level include may name another", c, "", false, ""},
      {"the master reads another main file", " -c " + tmp.sub("other.conf"), master.log(), true,
       ""},
  };
  for (const Case& k : cases) {
    writeFile(entry + "/cmdline", "nginx: master process /usr/sbin/nginx" + k.flags, 0644);
    nginx::MasterHints h = master.hints();
    h.errorLog = k.errorLog;
    h.errorLogKnown = k.known;
    h.build.errorLog = tmp.sub("built-in.log");
    const nginx::Master m = process.master(h);
    EXPECT_EQ(m.pid, master.pid) << k.label;
    EXPECT_EQ(m.errorLog, k.want) << k.label << " (" << m.why << ")";
  }
  ::kill(master.pid, SIGHUP);
}

}  // namespace
}  // namespace agent
