#include "agent/nginx/confdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agent/app.h"
#include "base/process.h"
#include "base/text.h"
#include "support/nginx_prefix.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using support::NginxPrefix;
using support::readFile;
using support::TempDir;
using support::writeFile;

constexpr const char* kMarker = "# Managed by zentrop-agent. Do not edit.\n";
constexpr const char* kAdvice =
    "；也可用 ZENTROP_AGENT_NGINX_CONF_DIR 显式指定（Debian/Ubuntu 通常是 /etc/nginx/conf.d 或 "
    "/etc/nginx/sites-enabled）";

std::vector<std::string> probeFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (base::startsWith(e.path().filename().string(), kProbeFileName)) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

HostPaths pathsWithEmptyProc(const TempDir& tmp) {
  HostPaths p;
  p.ProcDir = tmp.sub("proc");
  fs::create_directories(p.ProcDir);
  p.NginxInstallPaths = {};
  p.NginxFixedDirs = {};
  return p;
}

TEST(TailTextTest, TrimsAndKeepsLastBytes) {
  struct Case {
    const char* label;
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short, trimmed", "  abc \n", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"longer", "\nabcdefgh\n", 3, "…（已截断）fgh"},
      {"cut on bytes inside a character", "xx中", 2, "…（已截断）\xb8\xad"},
      {"empty", " \n ", 300, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::tailText(c.in, c.limit), c.want) << c.label;
  }
}

TEST(DirHasVhostConfTest, LooksAtConfFilesOnly) {
  TempDir tmp;
  struct Case {
    const char* label;
    std::function<void(const std::string&)> setup;
    bool want;
  } cases[] = {
      {"missing directory", [](const std::string&) {}, false},
      {"server_name in a .conf file",
       [](const std::string& d) {
         writeFile(d + "/a.conf", "# nothing\n");
         writeFile(d + "/b.conf", "server { server_name x; }\n");
       },
       true},
      {"server_name outside .conf files",
       [](const std::string& d) {
         writeFile(d + "/site", "server_name x;\n");
         fs::create_directories(d + "/sub.conf");
         writeFile(d + "/sub.conf/inner.conf", "server_name x;\n");
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string d = tmp.sub("d" + std::to_string(n++));
    c.setup(d);
    EXPECT_EQ(dirHasVhostConf(d), c.want) << c.label;
  }
}

TEST(NginxConfCandidatesTest, VhostDirectoriesFirstThenByName) {
  TempDir tmp;
  std::string etc = tmp.sub("etc/nginx");
  writeFile(etc + "/nginx.conf", "http { include conf.d/*.conf; }\n");
  writeFile(etc + "/conf.d/a.conf", "server { server_name a.test; }\n");
  writeFile(etc + "/modules-enabled/x.conf", "load_module x.so;\n");
  std::string out = "nginx: the configuration file " + etc + "/nginx.conf syntax is ok\n" +
                    "# configuration file " + etc + "/nginx.conf:\n" + "http { }\n" +
                    "  # configuration file " + etc + "/modules-enabled/x.conf:  \n" +
                    "# configuration file " + etc + "/conf.d/a.conf:\n" + "# configuration file " +
                    etc + "/conf.d/a.conf:\n" + "# configuration file bare.conf:\n";
  EXPECT_EQ(nginxConfCandidates(out),
            (std::vector<std::string>{etc + "/conf.d", etc, etc + "/modules-enabled"}));
  EXPECT_TRUE(nginxConfCandidates("# configuration file bare.conf:\n").empty());
}

TEST(CleanupLegacyZentropConfTest, RemovesOnlyManagedFilesNamedByNginx) {
  TempDir tmp;
  std::string d = tmp.sub("conf.d");
  std::string managed = d + "/zentrop-x.test.conf";
  std::string mine = d + "/zentrop-mine.conf";
  std::string quoted = d + "/zentrop-q.test.conf";
  std::string unnamed = d + "/zentrop-other.test.conf";
  for (const auto& f : {managed, quoted, unnamed}) {
    writeFile(f, std::string(kMarker) + "server {}\n");
  }
  writeFile(mine, "server {}\n");
  cleanupLegacyZentropConf("nginx: [emerg] unknown directive \"x\" in " + managed + ":12\n" +
                           "nginx: [emerg] unknown directive \"y\" in " + mine + ":3\n" +
                           "nginx: [crit] pread() \"" + quoted +
                           "\" failed (21: Is a directory)\n" +
                           "nginx: configuration file /x/nginx.conf test failed\n");
  EXPECT_FALSE(fs::exists(managed));
  EXPECT_TRUE(fs::exists(mine)) << "a user's file without the marker stays";
  EXPECT_TRUE(fs::exists(quoted)) << "a quoted path does not end in .conf";
  EXPECT_TRUE(fs::exists(unnamed));
}

TEST(LegacyVersionDirsTest, SweepMigratesVisibleAndKeepsHidden) {
  TempDir tmp;
  std::string d = tmp.sub("conf.d");
  writeFile(d + "/zentrop-a.test.conf.versions/20250101T000000.000-abcd.conf", "old");
  writeFile(d + "/.zentrop-b.test.conf.versions/20250101T000000.000-abcd.conf", "kept");
  writeFile(d + "/notes.versions", "a file, not a directory");
  for (int i = 0; i < 2; ++i) {
    migrateLegacyVersionDirs(" " + d + " ");
  }
  EXPECT_FALSE(fs::exists(d + "/zentrop-a.test.conf.versions"));
  EXPECT_EQ(readFile(d + "/.zentrop-a.test.conf.versions/20250101T000000.000-abcd.conf"), "old");
  EXPECT_EQ(readFile(d + "/.zentrop-b.test.conf.versions/20250101T000000.000-abcd.conf"), "kept");
  EXPECT_FALSE(fs::exists(d + "/..zentrop-b.test.conf.versions"));
  EXPECT_TRUE(fs::is_regular_file(d + "/notes.versions"));
  migrateLegacyVersionDirs("");  // nothing to do, nothing to crash
}

TEST(LegacyVersionDirsTest, FromNginxOutput) {
  TempDir tmp;
  std::string d = tmp.sub("sites");
  std::string legacy = d + "/zentrop-a.test.conf.versions";
  writeFile(legacy + "/v.conf", "old");
  struct Case {
    const char* label;
    std::string out;
    bool want;
  } cases[] = {
      {"quoted absolute path",
       "nginx: [crit] pread() \"" + legacy + "\" failed (21: Is a directory)\n", true},
      {"after a blank, nothing to migrate", "open " + d + "/gone.conf.versions failed\n", true},
      {"after a single quote", "x '" + d + "/other.conf.versions' y\n", true},
      {"relative path", "nginx: [crit] pread() \"conf.d/a.conf.versions\" failed\n", false},
      {"hidden final element", "\"" + d + "/.zentrop-a.test.conf.versions\" failed\n", false},
      {"no versions path", "nginx: [emerg] unknown directive \"x\"\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migrateVersionDirsFromNginxOutput(c.out), c.want) << c.label;
  }
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(readFile(d + "/.zentrop-a.test.conf.versions/v.conf"), "old");
}

// Detection against the real nginx of the host, one private prefix per case.
TEST(DetectNginxConfDirTest, RealNginx) {
  struct Case {
    const char* label;
    std::function<void(NginxPrefix&)> setup;
    std::string wantRel;  // the chosen directory relative to the prefix, or ""
    // The expected error for the prefix, when wantRel is "".
    std::function<std::string(NginxPrefix&)> wantErr;
    std::vector<std::string> wantRuns;
  } cases[] = {
      {"conf.d included", [](NginxPrefix&) {}, "conf.d", nullptr, {"-T", "-t", "-T", "-s reload"}},
      {"candidate whose probe is not included comes first",
       [](NginxPrefix& nx) {
         writeFile(nx.path("a/only.conf"),
                   "server { listen 127.0.0.1:" + std::to_string(nx.port()) +
                       "; server_name a.test; }\n");
         nx.writeNginxConf("    include " + nx.path("a/only.conf") + ";\n    include " +
                           nx.confDir() + "/*.conf;\n");
       },
       "conf.d",
       nullptr,
       {"-T", "-t", "-T", "-t", "-T", "-s reload"}},
      {"no candidate included by a pattern",
       [](NginxPrefix& nx) {
         writeFile(nx.path("a/only.conf"), "server { server_name a.test; }\n");
         nx.writeNginxConf("    include " + nx.path("a/only.conf") + ";\n");
       },
       "",
       [](NginxPrefix& nx) {
         return "在 2 个被加载目录中均无法放置完整 server 配置（已尝试: " + nx.path("a") + ", " +
                nx.dir() + "）；最后一次失败原因：" + nx.dir() +
                ": 目录未被 include 加载（nginx -T 输出中无探针文件）" + kAdvice;
       },
       {"-T", "-t", "-T", "-t", "-T"}},
      {"the probe alone breaks the test",
       [](NginxPrefix& nx) {
         writeFile(nx.path("inner/loc.conf"), "location /x { return 204; }\n");
         nx.writeNginxConf("    server {\n        listen 127.0.0.1:" + std::to_string(nx.port()) +
                           ";\n        server_name s.test;\n        include " + nx.path("inner") +
                           "/*.conf;\n    }\n");
       },
       "",
       [](NginxPrefix& nx) {
         return "在 2 个被加载目录中均无法放置完整 server 配置（已尝试: " + nx.dir() + ", " +
                nx.path("inner") + "）；最后一次失败原因：" + nx.path("inner") +
                ": 探针写入后 nginx -t 未通过" + kAdvice;
       },
       {"-T", "-t", "-T", "-t", "-t"}},
      {"legacy version directory included with *",
       [](NginxPrefix& nx) {
         writeFile(nx.confDir() + "/zentrop-x.test.conf.versions/20250101T000000.000-abcd.conf",
                   "old");
         nx.writeNginxConf("    include " + nx.confDir() + "/*;\n");
       },
       "conf.d",
       nullptr,
       {"-T", "-T", "-t", "-T", "-s reload"}},
      {"-T failing without a version directory is not retried",
       [](NginxPrefix& nx) { writeFile(nx.confDir() + "/bad.conf", "bogus_directive on;\n"); },
       "",
       [](NginxPrefix&) { return std::string("nginx -T 执行失败: exit status 1"); },
       {"-T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NginxPrefix nx;
    TempDir tmp;
    c.setup(nx);
    auto got = detectNginxConfDir(base::systemRunner(), nx.wrapper(), pathsWithEmptyProc(tmp));
    if (c.wantRel.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.wantErr(nx));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, nx.path(c.wantRel));
    }
    EXPECT_EQ(nx.runs(), c.wantRuns);
    EXPECT_EQ(probeFilesUnder(nx.dir()), std::vector<std::string>{});
  }
}

TEST(DetectNginxConfDirTest, MigratedLegacyDirectoryKeepsItsVersions) {
  NginxPrefix nx;
  TempDir tmp;
  std::string fixed = tmp.sub("etc-nginx");
  writeFile(fixed + "/zentrop-y.test.conf.versions/v.conf", "swept");
  writeFile(nx.confDir() + "/zentrop-x.test.conf.versions/v.conf", "from output");
  nx.writeNginxConf("    include " + nx.confDir() + "/*;\n");
  HostPaths paths = pathsWithEmptyProc(tmp);
  paths.NginxFixedDirs = {tmp.sub("missing"), fixed};
  ASSERT_TRUE(detectNginxConfDir(base::systemRunner(), nx.wrapper(), paths).has_value());
  EXPECT_EQ(readFile(fixed + "/.zentrop-y.test.conf.versions/v.conf"), "swept");
  EXPECT_EQ(readFile(nx.confDir() + "/.zentrop-x.test.conf.versions/v.conf"), "from output");
}

TEST(DetectNginxConfDirTest, ReloadsRunningMaster) {
  NginxPrefix nx;
  ASSERT_EQ(nx.start(), "");
  TempDir tmp;
  auto got = detectNginxConfDir(base::systemRunner(), nx.wrapper(), pathsWithEmptyProc(tmp));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, nx.confDir());
  EXPECT_EQ(nx.countRuns("-s reload"), 1);
  EXPECT_TRUE(nx.masterAlive());
  EXPECT_TRUE(base::contains(readFile(nx.logDir() + "/error.log"), "signal process started"));
}

// Detections share the probe file's name; overlapping ones would remove each
// other's probe and report a loaded directory as not included.
TEST(DetectNginxConfDirTest, ConcurrentDetectionsAgree) {
  NginxPrefix nx;
  TempDir tmp;
  HostPaths paths = pathsWithEmptyProc(tmp);
  std::vector<base::Result<std::string>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back(
        [&, i] { got[i] = detectNginxConfDir(base::systemRunner(), nx.wrapper(), paths); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(*g, nx.confDir());
  }
  EXPECT_EQ(probeFilesUnder(nx.dir()), std::vector<std::string>{});
}

// The configuration breaks after the first candidate is tried (as if someone
// edited it meanwhile): the last candidate's reason carries the tail of
// nginx's complaint, and only a managed file named there is removed.
TEST(DetectNginxConfDirTest, BrokenConfigurationReason) {
  for (bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "managed file" : "user's file");
    NginxPrefix nx;
    TempDir tmp;
    // No server_name anywhere: the prefix itself is tried before conf.d.
    writeFile(nx.confDir() + "/default.conf",
              "server { listen 127.0.0.1:" + std::to_string(nx.port()) + "; }\n");
    std::string bad = nx.confDir() + "/zentrop-bad.test.conf";
    std::string badContent =
        std::string(managed ? kMarker : "") + "unknown_" + std::string(300, 'x') + " on;\n";
    writeFile(nx.path("bad.src"), badContent);
    nx.setAfterRun("[ \"$1\" = -T ] && [ \"$(grep -c '^-T$' '" + nx.path("runs.log") +
                   "')\" = 2 ] && cp '" + nx.path("bad.src") + "' '" + bad + "'\nexit 0\n");

    auto got = detectNginxConfDir(base::systemRunner(), nx.wrapper(), pathsWithEmptyProc(tmp));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(fs::exists(bad), !managed);
    EXPECT_EQ(nx.runs(), (std::vector<std::string>{"-T", "-t", "-T", "-t", "-t", "-t"}));
    EXPECT_EQ(probeFilesUnder(nx.dir()), std::vector<std::string>{});

    // The same complaint once more, to compare the reason with.
    writeFile(bad, badContent);
    std::string out(base::trimSpace(base::runProgram({nx.wrapper(), "-t"}).output));
    ASSERT_GT(out.size(), 300u);
    EXPECT_EQ(got.error().message(),
              "在 2 个被加载目录中均无法放置完整 server 配置（已尝试: " + nx.dir() + ", " +
                  nx.confDir() + "）；最后一次失败原因：" + nx.confDir() +
                  ": nginx -t 失败：…（已截断）" + out.substr(out.size() - 300) + kAdvice);
  }
}

TEST(DetectNginxConfDirTest, NoUsableNginx) {
  TempDir tmp;
  auto got =
      detectNginxConfDir(base::systemRunner(), tmp.sub("none/nginx"), pathsWithEmptyProc(tmp));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "未找到可用的 nginx 可执行文件；请先在 VPS 安装 Nginx（apt install nginx / yum install "
            "nginx），或用 ZENTROP_AGENT_NGINX_BIN 显式指定路径");
}

Config agentConfig(const TempDir& tmp, const std::string& nginx) {
  Config cfg;
  cfg.Token = "t";
  cfg.NginxBinary = nginx;
  cfg.DataDir = tmp.sub("data");
  cfg.CertsDir = tmp.sub("certs");
  return cfg;
}

TEST(ResolveNginxConfDirTest, BackgroundResolutionStoresAndNotes) {
  NginxPrefix nx;
  TempDir tmp;
  auto s = App::create(agentConfig(tmp, nx.wrapper()), pathsWithEmptyProc(tmp));
  ASSERT_TRUE(s.has_value());
  (*s)->nginx().confDir().waitPreload();
  EXPECT_EQ((*s)->nginx().confDir().current(), nx.confDir());
  std::string note = tmp.sub("data/nginx_conf_dir");
  EXPECT_EQ(readFile(note), nx.confDir());
  struct stat st;
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Known now: no further detection.
  nx.clearRuns();
  auto again = (*s)->nginx().confDir().resolve();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nx.confDir());
  EXPECT_TRUE(nx.runs().empty());
}

TEST(ResolveNginxConfDirTest, ConfiguredDirectoryIsNeverDetected) {
  NginxPrefix nx;
  TempDir tmp;
  Config cfg = agentConfig(tmp, nx.wrapper());
  cfg.NginxConfDir = tmp.sub("managed");
  auto s = App::create(cfg, pathsWithEmptyProc(tmp));
  ASSERT_TRUE(s.has_value());
  (*s)->nginx().confDir().waitPreload();
  auto dir = (*s)->nginx().confDir().resolve();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, tmp.sub("managed"));
  EXPECT_TRUE(nx.runs().empty());
  EXPECT_FALSE(fs::exists(tmp.sub("data/nginx_conf_dir")));
}

TEST(ResolveNginxConfDirTest, BackgroundFailureIsLoggedOnly) {
  TempDir tmp;
  ::testing::internal::CaptureStderr();
  auto s = App::create(agentConfig(tmp, tmp.sub("none/nginx")), pathsWithEmptyProc(tmp));
  ASSERT_TRUE(s.has_value());
  (*s)->nginx().confDir().waitPreload();
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(base::contains(
      logged, " nginx conf dir 预解析失败（路由写入时会重试）: 未找到可用的 nginx 可执行文件；"))
      << logged;
  EXPECT_EQ((*s)->nginx().confDir().current(), "");
  EXPECT_FALSE(fs::exists(tmp.sub("data/nginx_conf_dir")));
}

}  // namespace
}  // namespace agent
