// frps management through the running agent: installation from a release
// archive served on loopback (checksum first, then the archive behind a
// redirect), the unit file and the service commands through stand-in
// systemctl and pgrep, refused installations, start/stop/restart, and the
// configuration upload with its one backup copy; the digest an archive is
// checked against comes from the request or the origin, and from a download
// accelerator only when the origin cannot be reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "e2e/harness.h"
#include "support/release_server.h"

namespace e2e {
namespace {

using support::readFile;
using support::ReleaseServer;
using Json = nlohmann::ordered_json;

// Host paths that the tests read directly to check contents and modes. The expected unit text
// names kConfig after -c, and scratch directories are looked for under kDataDir.
const std::string kUnit = "/etc/systemd/system/frps.service";
const std::string kConfig = "/etc/frp/frps.toml";
const std::string kDataDir = "/var/lib/zentrop-agent";

// Maps the kernel's machine name to the arch tag in release asset names: x86_64 gives amd64 and
// aarch64 gives arm64. Any other machine gives an empty string, and SetUp skips the test on that.
std::string releaseArch() {
  utsname u{};
  uname(&u);
  std::string m = u.machine;
  return m == "x86_64" ? "amd64" : m == "aarch64" ? "arm64" : "";
}

// Parses without throwing, because exceptions are off. A body that is not JSON fails the test,
// printing status, body and transport error, and the discarded value goes back to the caller.
Json parse(const HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body << r.error;
  return j;
}

// Keeps the permission and special bits; 07777 masks off the file type. A failed stat gives 0, so
// a missing file never matches an expected mode such as 0600 or 0755.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each call as "tool arg arg ...", oldest first.
std::vector<std::string> callLines(const support::StandIns& tools) {
  std::vector<std::string> out;
  // Each recorded call becomes one space-joined string, so a whole sequence of service commands
  // compares as a plain vector of strings.
  for (const auto& c : tools.allCalls()) {
    out.push_back(support::joinArgs(c));
  }
  return out;
}

// Installation scratch directories left in the data directory.
std::vector<std::string> workDirsLeft() {
  std::vector<std::string> left;
  std::error_code ec;
  // The error_code overload turns a missing data directory into an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(kDataDir, ec)) {
    // rfind from position 0 can only match at the start, so this is a prefix test for tmp-frps-.
    if (e.path().filename().string().rfind("tmp-frps-", 0) == 0) {
      left.push_back(e.path());
    }
  }
  return left;
}

// Used with regex_match, so the whole value must be a UTC timestamp to the second, ending in Z.
const std::regex kRFC3339Z(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// Each test gets fresh release-origin and accelerator servers on loopback, plus an agent pointed
// at both. The origin comes through ZENTROP_AGENT_FRPS_RELEASE_BASE, and the accelerator is the
// second entry of ZENTROP_AGENT_FRPS_DOWNLOAD_PROXIES. frps installs to bin/frps under the test's
// temp directory.
class FrpsE2E : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // No host nginx takes part in these tests.
    ASSERT_EQ(hideSystemNginx(), "");
    arch_ = releaseArch();
    if (arch_.empty()) {
      GTEST_SKIP() << "release archives exist for amd64 and arm64 only";
    }
    // The bin directory must exist before an install, which places the program at binary().
    ASSERT_TRUE(support::makeDirs(tmp().sub("bin")));
    // The origin is held through a pointer so that a test can destroy it midway and leave the
    // origin unreachable.
    release_ = std::make_unique<ReleaseServer>();
    origin_ = release_->base();
    AgentOptions o = agentOptions();
    o.args = {"-nginx-conf-dir", tmp().sub("conf.d"),      "-frps-bin",
              binary(),          "-frps-checksum-timeout", "5"};
    o.env.push_back("ZENTROP_AGENT_FRPS_RELEASE_BASE=" + origin_);
    // A proxy named in a request must be one of these entries; the refused-installations case
    // shows another URL failing with 400.
    o.env.push_back("ZENTROP_AGENT_FRPS_DOWNLOAD_PROXIES=https://unused.example/ " +
                    mirror_.url("/"));
    ASSERT_TRUE(startAgent(o));
  }

  std::string binary() const { return tmp().sub("bin/frps"); }
  // For example, 0.71.0 on amd64 gives frp_0.71.0_linux_amd64.tar.gz.
  std::string asset(const std::string& v) const {
    return "frp_" + v + "_linux_" + arch_ + ".tar.gz";
  }
  // For example, 0.71.0 gives /download/v0.71.0/, under which both the checksum files and the
  // asset are served.
  std::string releasePath(const std::string& v) const { return "/download/v" + v + "/"; }

  // A release archive as the project lays it out: frp_<v>_linux_<arch>/ with
  // frpc and frps, where frps is a script printing its version. Returns its
  // bytes and its SHA-256 in lower case.
  std::pair<std::string, std::string> buildArchive(const std::string& v, const std::string& tag) {
    // Each tag gets its own root, so two archives of the same version, such as new and forged, do
    // not overwrite each other.
    std::string root = tmp().sub("archive-" + tag);
    std::string top = "frp_" + v + "_linux_" + arch_;
    EXPECT_TRUE(support::makeDirs(root + "/" + top));
    EXPECT_TRUE(support::writeFile(root + "/" + top + "/frpc", "#!/bin/sh\necho frpc\n", 0755));
    EXPECT_TRUE(support::writeFile(root + "/" + top + "/frps", frpsScript(v, tag), 0755));
    std::string out = root + "/frp.tar.gz";
    auto tar = support::runToEnd({"/bin/tar", "-czf", out, "-C", root, top}, {});
    EXPECT_EQ(tar.status.describe(), "exit 0") << tar.err;
    auto sum = support::runToEnd({"/usr/bin/sha256sum", out}, {});
    EXPECT_EQ(sum.status.describe(), "exit 0") << sum.err;
    // sha256sum prints the 64-character hex digest and then the path; substr keeps only the
    // digest.
    return {readFile(out), sum.out.substr(0, 64)};
  }
  static std::string frpsScript(const std::string& v, const std::string& tag) {
    // The tag line makes builds of one version differ in bytes and digest, so comparing the
    // installed file with this script shows which archive was installed. The script prints the
    // version only for --version.
    return "#!/bin/sh\n# " + tag + "\n[ \"$1\" = --version ] && echo " + v + "\n";
  }

  // Serves the archive of version v behind a redirect, as the project's
  // download location does.
  void serveArchive(const std::string& v, const std::string& bytes) {
    // The origin's asset path answers 302 toward /objects/<asset>, where the bytes are served with
    // 200. A fetch therefore shows up as two requested paths.
    std::string object = "/objects/" + asset(v);
    release_->set(releasePath(v) + asset(v), {302, "", object});
    release_->set(object, {200, bytes, ""});
  }

  HttpResponse install(const Json& body) {
    return agent().request("POST", "/api/v1/frps/install", body.dump());
  }

  // Where the accelerator serves file of version v's release.
  std::string mirrorPath(const std::string& v, const std::string& file) const {
    // The accelerator is addressed by the full origin base put after a slash. For example, with
    // base B and version 0.71.0 the path is "/" + B + "v0.71.0/" + file.
    return "/" + origin_ + "v" + v + "/" + file;
  }

  std::string arch_;
  std::unique_ptr<ReleaseServer> release_;  // the release origin
  std::string origin_;                      // its release base
  // A plain member, so it stays up after release_ is reset.
  ReleaseServer mirror_;                    // a download accelerator
};

TEST_F(FrpsE2E, FreshHostGetsTheVerifiedBinaryAUnitAndAStartedService) {
  auto [bytes, digest] = buildArchive("0.71.0", "new");
  serveArchive("0.71.0", bytes);
  // The checksum file lists another asset's line first, so the agent has to pick the digest by the
  // asset's name.
  release_->set(releasePath("0.71.0") + "frp_sha256_checksums.txt",
                {200,
                 std::string(64, '0') + "  frp_0.71.0_windows_amd64.zip\n" + digest + "  " +
                     asset("0.71.0") + "\n",
                 ""});
  // is-active exits 3 and pgrep exits 1, so the service counts as stopped and gets enable --now
  // instead of restart.
  tools().define("systemctl", {{{"is-active", "--quiet", "frps"}, false, "", "", 3, ""}});
  tools().define("pgrep", {}, support::anyCall("", 1));

  // Surrounding spaces and a leading v are accepted; the reply reports the version as 0.71.0.
  auto r = install({{"version", " v0.71.0 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string bin = binary();
  EXPECT_EQ(r.body, "{\"binary\":\"" + bin + "\",\"notes\":[\"frps 二进制已安装: " + bin +
                        "\",\"安装包 SHA-256 校验通过\",\"SHA-256 来源：官方发布地址的校验文件\","
                        "\"已创建 systemd 单位 frps.service\","
                        "\"frps.service 已启动\"],\"ok\":true,\"version\":\"0.71.0\"}\n");

  // The digest was known before the archive was fetched; the redirect was
  // followed.
  EXPECT_EQ(release_->requested(),
            (std::vector<std::string>{releasePath("0.71.0") + "frp_sha256_checksums.txt",
                                      releasePath("0.71.0") + asset("0.71.0"),
                                      "/objects/" + asset("0.71.0")}));
  EXPECT_EQ(readFile(bin), frpsScript("0.71.0", "new"));
  EXPECT_EQ(modeOf(bin), 0755u);
  EXPECT_EQ(readFile(kUnit),
            "[Unit]\nDescription=frps service (managed by zentrop-agent)\n"
            "After=network-online.target\nWants=network-online.target\n\n"
            "[Service]\nType=simple\nExecStart=" +
                bin + " -c " + kConfig +
                "\nRestart=on-failure\nRestartSec=3\n\n"
                "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(modeOf(kUnit), 0644u);
  // daemon-reload runs after the new unit is written and before the running checks. Enabling comes
  // last.
  EXPECT_EQ(callLines(tools()),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl is-active --quiet frps",
                                      "pgrep -x frps", "systemctl enable --now frps"}));
  // A successful install also removes its scratch directory.
  EXPECT_EQ(workDirsLeft(), std::vector<std::string>{});

  // The status report runs the installed program for its version.
  EXPECT_EQ(parse(agent().get("/api/v1/status"))["frps_version"], "0.71.0");
}

TEST_F(FrpsE2E, ActiveServiceIsRestartedOnTheNewBinaryAndItsUnitKept) {
  const std::string bin = binary();
  ASSERT_TRUE(support::writeFile(bin, frpsScript("0.70.0", "old"), 0755));
  // A unit that already exists is kept byte for byte, as the later comparison shows.
  const std::string unit = "[Service]\nExecStart=" + bin + " -c /srv/frps.toml\n";
  ASSERT_TRUE(support::writeFile(kUnit, unit, 0644));
  // The old inode is recorded to show that the binary is replaced by a new file rather than
  // rewritten in place.
  struct stat before{};
  ASSERT_EQ(stat(bin.c_str(), &before), 0);

  auto [bytes, digest] = buildArchive("0.71.0", "new");
  serveArchive("0.71.0", bytes);
  // The first checksum file is missing; the second lists the asset in
  // binary mode, its digest in upper case.
  std::string upper = digest;
  for (char& c : upper) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  // Only the version-named checksum file is served. The first request asserted below shows that
  // the common name is still tried first.
  release_->set(releasePath("0.71.0") + "frp_0.71.0_sha256sums.txt",
                {200, upper + "  *" + asset("0.71.0") + "\n", ""});
  // systemctl answers 0 to everything: the service is active.

  auto r = install({{"version", "0.71.0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r)["notes"],
            (Json{"frps 二进制已安装: " + bin, "安装包 SHA-256 校验通过",
                  "SHA-256 来源：官方发布地址的校验文件", "frps.service 已重启以加载新版本"}));
  EXPECT_EQ(parse(r)["ok"], true);
  // With an active service, only the check and restart run. There is no daemon-reload, since the
  // unit was not rewritten.
  EXPECT_EQ(callLines(tools()), (std::vector<std::string>{"systemctl is-active --quiet frps",
                                                          "systemctl restart frps"}));
  EXPECT_EQ(readFile(kUnit), unit);
  EXPECT_EQ(readFile(bin), frpsScript("0.71.0", "new"));
  // Replaced by a rename: a running frps keeps the program it started with.
  struct stat after{};
  ASSERT_EQ(stat(bin.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(release_->requested().front(), releasePath("0.71.0") + "frp_sha256_checksums.txt");
  EXPECT_EQ(workDirsLeft(), std::vector<std::string>{});
}

TEST_F(FrpsE2E, RefusedInstallationsLeaveTheHostAsItWas) {
  const std::string bin = binary();
  const std::string old = frpsScript("0.70.0", "old");
  ASSERT_TRUE(support::writeFile(bin, old, 0755));
  auto [bytes, digest] = buildArchive("0.71.0", "new");
  serveArchive("0.71.0", bytes);
  std::string wrong = digest;
  // Changes the first hex digit whatever it was: an 'a' becomes 'b' and anything else becomes 'a'.
  // The result is a well-formed digest that the archive does not have.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  release_->set(releasePath("0.71.0") + "frp_sha256_checksums.txt",
                {200, wrong + "  " + asset("0.71.0") + "\n", ""});

  struct Case {
    const char* label;
    Json body;
    int status;
    std::string error;
    // False for cases refused by validation, which must be answered before any download.
    bool fetches;  // whether the release server is asked at all
  } cases[] = {
      {"short version", {{"version", "0.71"}}, 400, "version 需形如 0.71.0", false},
      {"proxy not listed",
       {{"version", "0.71.0"}, {"proxy", "https://mirror.example/"}},
       400,
       "不支持的下载加速代理",
       false},
      {"no checksum file for the version",
       {{"version", "0.70.0"}},
       502,
       "获取 frps 官方校验信息失败: HTTP 404（已尝试：frp_sha256_checksums.txt、"
       "frp_0.70.0_sha256sums.txt）",
       true},
      {"digest differs", {{"version", "0.71.0"}}, 502, "frps 安装包 SHA-256 校验失败", true},
  };
  // Every case must leave the old binary, no unit and no scratch directory behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the log means the fetch check sees only this case's requests.
    release_->clearRequested();
    auto r = install(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, (Json{{"error", c.error}}.dump() + "\n"));
    EXPECT_EQ(release_->requested().empty(), !c.fetches);
    EXPECT_EQ(readFile(bin), old);
    EXPECT_FALSE(support::fileExists(kUnit));
    EXPECT_EQ(workDirsLeft(), std::vector<std::string>{});
  }
  // No refused case ran any service command.
  EXPECT_EQ(callLines(tools()), std::vector<std::string>{});
}

TEST_F(FrpsE2E, ArchiveIsVouchedForByTheRequestOrTheOriginBeforeAnyAccelerator) {
  const std::string bin = binary();
  const std::string v = "0.71.0";
  auto [bytes, digest] = buildArchive(v, "new");
  // Same version, different tag line, so the forged archive's digest differs from the real one.
  auto [forged, forgedDigest] = buildArchive(v, "forged");
  serveArchive(v, bytes);
  release_->set(releasePath(v) + "frp_sha256_checksums.txt",
                {200, digest + "  " + asset(v) + "\n", ""});
  // The accelerator serves a forged archive with a checksum file to match.
  mirror_.set(mirrorPath(v, asset(v)), {200, forged, ""});
  mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"),
              {200, forgedDigest + "  " + asset(v) + "\n", ""});
  tools().define("systemctl", {{{"is-active", "--quiet", "frps"}, false, "", "", 3, ""}});
  tools().define("pgrep", {}, support::anyCall("", 1));
  // An upper-case digest in the request is accepted in the last case.
  std::string upper = digest;
  for (char& c : upper) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }

  // With the origin reachable, its checksum file is read first and the forged archive from the
  // accelerator fails against it; the accelerator's own checksum file is never asked for. A digest
  // in the request replaces any checksum file, so neither server is asked for one. A digest of 62
  // characters is refused before any fetch.
  struct Case {
    const char* label;
    Json body;
    int status;
    std::string result;  // the note naming who vouched, or the error
    std::string installed;
    std::vector<std::string> originAsked;
    std::vector<std::string> mirrorAsked;
  } cases[] = {
      {"invalid digest",
       {{"version", v}, {"sha256", digest.substr(2)}},
       400,
       "sha256 需为 64 位十六进制数字",
       "",
       {},
       {}},
      {"forged pair behind the accelerator, origin reachable",
       {{"version", v}, {"proxy", mirror_.url("/")}},
       502,
       "frps 安装包 SHA-256 校验失败",
       "",
       {releasePath(v) + "frp_sha256_checksums.txt"},
       {mirrorPath(v, asset(v))}},
      {"digest in the request that the archive does not have",
       {{"version", v}, {"sha256", forgedDigest}},
       502,
       "frps 安装包 SHA-256 校验失败",
       "",
       {releasePath(v) + asset(v), "/objects/" + asset(v)},
       {}},
      {"digest in the request, no checksum file read",
       {{"version", v}, {"sha256", upper}},
       200,
       "SHA-256 来源：安装请求给出的值",
       frpsScript(v, "new"),
       {releasePath(v) + asset(v), "/objects/" + asset(v)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    release_->clearRequested();
    mirror_.clearRequested();
    auto r = install(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json j = parse(r);
    // notes[2] is the note naming the source the digest came from.
    if (c.status == 200) {
      EXPECT_EQ(j["notes"][2], c.result);
      EXPECT_EQ(readFile(bin), c.installed);
    } else {
      EXPECT_EQ(r.body, (Json{{"error", c.result}}.dump() + "\n"));
      // The host started without frps here, so a failure must leave no binary at all.
      EXPECT_FALSE(support::fileExists(bin));
      EXPECT_FALSE(support::fileExists(kUnit));
    }
    EXPECT_EQ(release_->requested(), c.originAsked);
    EXPECT_EQ(mirror_.requested(), c.mirrorAsked);
    EXPECT_EQ(workDirsLeft(), std::vector<std::string>{});
  }

  // With the origin gone, the accelerator's checksum file is all there is:
  // the installation goes ahead with a warning.
  auto [mirrored, mirroredDigest] = buildArchive(v, "mirrored");
  // A fresh archive and matching checksum file on the accelerator, so that a success shows this
  // archive was the one installed.
  mirror_.set(mirrorPath(v, asset(v)), {200, mirrored, ""});
  mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"),
              {200, mirroredDigest + "  " + asset(v) + "\n", ""});
  mirror_.clearRequested();
  // Destroys the origin server, so connections to its base fail.
  release_.reset();
  auto r = install({{"version", v}, {"proxy", mirror_.url("/")}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r)["notes"][2],
            "警告：官方发布地址不可达，SHA-256 取自加速代理的校验文件，未经官方来源核实");
  EXPECT_EQ(readFile(bin), frpsScript(v, "mirrored"));
  // Only once the origin is unreachable is the accelerator's checksum file read, before the
  // archive.
  EXPECT_EQ(mirror_.requested(), (std::vector<std::string>{
                                     mirrorPath(v, "frp_sha256_checksums.txt"),
                                     mirrorPath(v, asset(v)),
                                 }));
  EXPECT_EQ(workDirsLeft(), std::vector<std::string>{});
}

TEST_F(FrpsE2E, ActionsRunTheServiceAndReportWhetherItCameUp) {
  // A service whose state survives between calls: start brings it up, stop
  // takes it down, and restart is accepted but frps exits at once.
  const std::string state = tmp().sub("frps-running");
  // A file shared between calls stands for the running state: start creates it, stop removes it,
  // and is-active exits 3 when it is absent.
  tools().define(
      "systemctl",
      {
          {{"start", "frps"}, false, "", "", 0, "touch '" + state + "'"},
          {{"stop", "frps"}, false, "", "", 0, "rm -f '" + state + "'"},
          {{"is-active", "--quiet", "frps"}, false, "", "", 0, "[ -e '" + state + "' ] || exit 3"},
      });
  // What journalctl prints for the failed restart. The error below carries it without its final
  // newline.
  const std::string journal =
      "Mar 14 09:30:15 vps frps[812]: [E] bind port 7000: address already in use\n"
      "Mar 14 09:30:15 vps systemd[1]: frps.service: Failed with result 'exit-code'.\n";
  tools().define("journalctl",
                 {{{"-u", "frps", "-n", "8", "--no-pager"}, false, journal, "", 0, ""}});

  // restart has no rule of its own and exits 0, but the state file is gone after stop, so
  // is-active fails. The reply is still 200, with ok and frps_active false. "Start" and " stop"
  // show that the action must match exactly, with no case folding or trimming.
  struct Case {
    std::string action;
    int status;
    std::string body;
  } cases[] = {
      {"start", 200, R"({"action":"start","frps_active":true,"ok":true})"},
      {"stop", 200, R"({"action":"stop","frps_active":false,"ok":true})"},
      {"restart", 200,
       Json{{"action", "restart"},
            {"error", "systemctl restart 已执行但 frps 未进入运行状态，最近日志：\n" +
                          journal.substr(0, journal.size() - 1)},
            {"frps_active", false},
            {"ok", false}}
           .dump()},
      {"Start", 400, R"({"error":"action 需为 start/stop/restart"})"},
      {" stop", 400, R"({"error":"action 需为 start/stop/restart"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = agent().request("POST", "/api/v1/frps/action", Json{{"action", c.action}}.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // journalctl runs only after the restart whose check failed.
  EXPECT_EQ(callLines(tools()),
            (std::vector<std::string>{"systemctl start frps", "systemctl is-active --quiet frps",
                                      "systemctl stop frps", "systemctl is-active --quiet frps",
                                      "systemctl restart frps", "systemctl is-active --quiet frps",
                                      "journalctl -u frps -n 8 --no-pager"}));
}

TEST_F(FrpsE2E, ConfigurationUploadKeepsOneBackupAndReadsBack) {
  auto get = [&] { return agent().get("/api/v1/frps/config"); };
  auto put = [&](const std::string& content) {
    return agent().request("PUT", "/api/v1/frps/config", Json{{"content", content}}.dump());
  };

  Json none = parse(get());
  EXPECT_EQ(none["exists"], false);
  EXPECT_EQ(none["content"], "");
  EXPECT_EQ(none["path"], kConfig);
  // mod_time is left out entirely when there is no file.
  EXPECT_FALSE(none.contains("mod_time"));

  // Whitespace-only content is refused, and no file is created.
  auto r = put(" \n\t\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"frps config content is required\"}\n");
  EXPECT_FALSE(support::fileExists(kConfig));

  const std::string first = "bindPort = 7000\n";
  const std::string second =
      "bindPort = 7000\nwebServer.addr = \"0.0.0.0\"\nwebServer.port = 7500\n  ";
  const std::string saved =
      "{\"ok\":true,\"path\":\"" + kConfig + "\",\"restart_required\":true}\n";
  EXPECT_EQ(put(first).body, saved);
  // There was no earlier file, so the first upload makes no backup.
  EXPECT_FALSE(support::fileExists(kConfig + ".bak"));
  // The second upload moves the first content into .bak. Its trailing spaces are stored as sent.
  EXPECT_EQ(put(second).body, saved);
  EXPECT_EQ(readFile(kConfig), second);
  EXPECT_EQ(readFile(kConfig + ".bak"), first);
  EXPECT_EQ(modeOf(kConfig), 0600u);
  EXPECT_EQ(modeOf(kConfig + ".bak"), 0600u);

  r = get();
  Json j = parse(r);
  // ordered_json keeps keys in the order of the reply, so this checks that the reply's keys come
  // in alphabetical order.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "content", "exists", "mod_time", "path",
                                            "truncated"}));
  EXPECT_EQ(j["content"], second);
  EXPECT_EQ(j["exists"], true);
  EXPECT_EQ(j["truncated"], false);
  EXPECT_TRUE(std::regex_match(j["mod_time"].get<std::string>(), kRFC3339Z)) << r.body;
  // Both times must be whole UTC timestamps to the second, not just contain one.
  EXPECT_TRUE(std::regex_match(j["checked_at"].get<std::string>(), kRFC3339Z)) << r.body;

  // The status report reads its dashboard address from the uploaded file.
  EXPECT_EQ(parse(agent().get("/api/v1/status"))["dashboard_addr"], "http://127.0.0.1:7500");
}

}  // namespace
}  // namespace e2e
