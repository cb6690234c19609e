/*
 * Tests the agent's frps installer, first its standalone helpers and then the whole install
 * handler. The helpers covered are version and proxy validation, checksum-file parsing and
 * fetching, download, hashing, archive extraction and systemd unit handling. The handler fixture
 * starts an App whose release origin and download accelerator are two local ReleaseServer
 * instances, with service tools answered through StandIns. Each handler test publishes an archive
 * and its checksum listing, posts an install request and then checks several things: the JSON
 * reply, the files left on disk, which paths each server was asked for, and which tool commands
 * ran.
 */
#include "agent/frps/frps_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/app.h"
#include "agent/config.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "support/release_server.h"
#include "support/standins.h"
#include "support/temp_dir.h"
#include "support/temp_server.h"

namespace agent {
namespace {

using support::fileMode;
using support::readFile;
using support::ReleaseServer;
using support::StandIns;
using support::TempDir;
using support::writeFile;

// A gzip-compressed tar holding the given (name, content) entries in order.
std::string tarGz(const TempDir& tmp,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  // The archive is built in a fixed file under tmp, read back into memory and deleted, so each
  // call overwrites the previous build and leaves nothing behind.
  std::string path = tmp / "build.tar.gz";
  struct archive* a = archive_write_new();
  // Gzip filter plus restricted pax format gives a .tar.gz like a release asset, which extractFile
  // must open through the same library.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // Entries are written in the given order, which lets the extraction tests check that the first
  // matching member wins.
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    // Every entry is a regular file with mode 0755, so extraction tests can tell the mode set on
    // the output from any mode carried in the archive.
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Only the bytes are returned; callers write them wherever the test needs, such as a served body
  // or a local archive file.
  std::string bytes = readFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// Lower-case hex SHA-256 of data, the same form a checksum file lists and a request may carry.
std::string sha256Hex(std::string_view data) { return base::hexLower(base::sha256(data)); }

// ASCII upper-casing through unsigned char, so bytes above 127 don't reach toupper as negative
// values; used to show digests match in either case.
std::string upperCase(std::string s) {
  for (char& ch : s) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return s;
}

// The three notes that can appear third in a successful reply, each naming where the accepted
// digest came from: the request, the origin's checksum file, or the accelerator's after the origin
// could not be reached.
const std::string kRequestNote = "SHA-256 来源：安装请求给出的值";
const std::string kOriginNote = "SHA-256 来源：官方发布地址的校验文件";
const std::string kAcceleratorNote =
    "警告：官方发布地址不可达，SHA-256 取自加速代理的校验文件，未经官方来源核实";

// A loopback port nothing listens on (connections are refused).
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel for any free port, and getsockname then reports which one
  // it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket is closed before returning, so the port is left without a listener and a connect to
  // it is refused.
  return ntohs(a.sin_port);
}

// A loopback socket that accepts connections into its backlog and never
// answers: a request to it runs into its time limit.
class SilentListener {
 public:
  // Binding to port 0 on loopback lets the kernel pick the port, read back below.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // listen queues up to 16 pending connections that are never accepted, so a client connects but
    // its request gets no reply.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Stored for building an origin URL that points at this socket.
    port_ = ntohs(a.sin_port);
  }
  // The destructor closes the socket, so the listener lives only as long as this object.
  ~SilentListener() { ::close(fd_); }
  // Copying is deleted because two copies would close the same descriptor twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// ---- pure pieces ----

TEST(FrpsInstallNames, VersionNormalization) {
  // want is nullopt where the input must be rejected. A rejected input has a missing part, a
  // suffix, a doubled or upper-case v, an empty component, a fourth part, a non-ASCII digit or a
  // path piece.
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"0.71.0", "0.71.0"},       {"v0.71.0", "0.71.0"},
      {"  0.71.0\n", "0.71.0"},   {" v10.2.33 ", "10.2.33"},
      {"0.71", std::nullopt},     {"0.71.0-rc1", std::nullopt},
      {"vv0.71.0", std::nullopt}, {"V0.71.0", std::nullopt},
      {"0..1", std::nullopt},     {".1.2", std::nullopt},
      {"1.2.3.", std::nullopt},   {"1.2.3.4", std::nullopt},
      {"", std::nullopt},         {"v", std::nullopt},
      {"１.2.3", std::nullopt},   {"0.71.0/../x", std::nullopt},
  };
  // The accepted inputs show that surrounding blanks and newlines are trimmed and one lower-case
  // leading v is dropped, leaving three dot-separated ASCII numbers.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeFrpsVersion(c.in), c.want) << c.in;
  }
}

TEST(FrpsInstallNames, ProxyAllowList) {
  const auto& list = frpsDownloadProxies();
  // The built-in list has exactly four entries.
  ASSERT_EQ(list.size(), 4u);
  // The first entry is empty, standing for a direct download with no accelerator.
  EXPECT_EQ(list[0], "");
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(base::startsWith(list[i], "https://") && base::endsWith(list[i], "/")) << list[i];
    // Input is trimmed before an exact comparison, so a tab or a space around an allowed prefix is
    // accepted.
    EXPECT_EQ(allowedFrpsProxy(" " + list[i] + "\t"), list[i]);
    // Dropping only the trailing slash makes a prefix unknown, so matching is exact and not by
    // prefix.
    EXPECT_EQ(allowedFrpsProxy(list[i].substr(0, list[i].size() - 1)), std::nullopt);
  }
  // Empty or all-blank input maps to the direct entry rather than being refused.
  EXPECT_EQ(allowedFrpsProxy(""), "");
  EXPECT_EQ(allowedFrpsProxy("  "), "");
  EXPECT_EQ(allowedFrpsProxy("https://evil.example/"), std::nullopt);
}

TEST(FrpsInstallNames, ConfiguredPrefixesAndDigests) {
  // When a configured list is given, it replaces the built-in list instead of adding to it.
  const std::vector<std::string> mirrors = {"http://127.0.0.1:9/", "https://m.example/gh/"};
  EXPECT_EQ(allowedFrpsProxy(" http://127.0.0.1:9/ ", mirrors), "http://127.0.0.1:9/");
  EXPECT_EQ(allowedFrpsProxy("", mirrors), "");
  // A built-in prefix is refused while the configured list is non-empty.
  EXPECT_EQ(allowedFrpsProxy(frpsDownloadProxies()[1], mirrors), std::nullopt);
  // An empty configured list falls back to the built-in prefixes.
  EXPECT_EQ(allowedFrpsProxy(frpsDownloadProxies()[1], {}), frpsDownloadProxies()[1]);

  // The digest of "x" gives a valid 64-character hex string to mutate in each case.
  const std::string hex = sha256Hex("x");
  struct Case {
    const char* label;
    std::string text;
    bool want;
  } cases[] = {
      {"lower", hex, true},
      {"upper", upperCase(hex), true},
      {"one short", hex.substr(1), false},
      {"one long", hex + "0", false},
      {"not hex", "g" + hex.substr(1), false},
      {"blank around", " " + hex.substr(1), false},
      {"empty", "", false},
  };
  // Either letter case passes, but length must be exactly 64. No blanks are trimmed, so a leading
  // space fails even though the string has 64 characters.
  for (const auto& c : cases) {
    EXPECT_EQ(isSHA256Hex(c.text), c.want) << c.label;
  }

  ::setenv("ZENTROP_AGENT_FRPS_DOWNLOAD_PROXIES", " http://a/  https://b/\n", 1);
  ::setenv("ZENTROP_AGENT_FRPS_CHECKSUM_TIMEOUT", "3", 1);
  // The proxy variable is split on any whitespace, including the trailing newline, with empty
  // pieces dropped. The timeout is read as a count of seconds.
  Config cfg = configFromEnvironment();
  EXPECT_EQ(cfg.FrpsDownloadProxies, (std::vector<std::string>{"http://a/", "https://b/"}));
  EXPECT_EQ(cfg.FrpsChecksumTimeout, std::chrono::seconds(3));
  // A timeout that is zero, negative, fractional, carries a unit or is empty falls back to the
  // 10-second default.
  for (const char* bad : {"0", "-2", "1.5", "10s", ""}) {
    ::setenv("ZENTROP_AGENT_FRPS_CHECKSUM_TIMEOUT", bad, 1);
    EXPECT_EQ(configFromEnvironment().FrpsChecksumTimeout, std::chrono::seconds(10)) << bad;
  }
  ::unsetenv("ZENTROP_AGENT_FRPS_DOWNLOAD_PROXIES");
  ::unsetenv("ZENTROP_AGENT_FRPS_CHECKSUM_TIMEOUT");
  // With the variable unset, no configured prefixes remain, which means the built-in list applies.
  EXPECT_TRUE(configFromEnvironment().FrpsDownloadProxies.empty());
}

TEST(FrpsInstallNames, ArchAndURLs) {
  // Only these two machine names map to a release arch; others give an empty string, which makes
  // the handler fixture skip.
  EXPECT_EQ(frpsArchFor("x86_64"), "amd64");
  EXPECT_EQ(frpsArchFor("aarch64"), "arm64");
  EXPECT_EQ(frpsArchFor("armv7l"), "");
  // The release URL is proxy + base + "v" + version + "/". With an empty proxy it is just the base
  // with the tagged version directory appended.
  EXPECT_EQ(frpsReleaseURL("", "https://github.com/fatedier/frp/releases/download/", "0.71.0"),
            "https://github.com/fatedier/frp/releases/download/v0.71.0/");
  // An accelerator prefix is prepended to the full origin URL unchanged, which is why mirrorPath
  // below embeds the whole base.
  EXPECT_EQ(frpsReleaseURL("https://ghfast.top/", "https://r.example/dl/", "1.2.3"),
            "https://ghfast.top/https://r.example/dl/v1.2.3/");

  ::unsetenv("ZENTROP_AGENT_FRPS_RELEASE_BASE");
  // With no override, the default release base is used.
  EXPECT_EQ(configFromEnvironment().FrpsReleaseBase,
            "https://github.com/fatedier/frp/releases/download/");
  ::setenv("ZENTROP_AGENT_FRPS_RELEASE_BASE", "http://127.0.0.1:1/rel/", 1);
  EXPECT_EQ(configFromEnvironment().FrpsReleaseBase, "http://127.0.0.1:1/rel/");
  ::unsetenv("ZENTROP_AGENT_FRPS_RELEASE_BASE");
}

// Each line is a digest followed by the asset name, optionally marked with a single '*'.
TEST(FrpsInstallChecksum, FindsAssetLine) {
  const std::string asset = "frp_0.71.0_linux_amd64.tar.gz";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "aaa  frp_0.71.0_linux_arm64.tar.gz\nbbb  " + asset + "\n", "bbb"},
      {"binary-mode star", "ccc *" + asset, "ccc"},
      {"upper case kept", "ABCDEF  " + asset + "\n", "ABCDEF"},
      {"first line wins", "d1 " + asset + "\nd2 " + asset + "\n", "d1"},
      {"crlf and tabs", "\t e1 \t" + asset + "\r\n", "e1"},
      {"one field skipped", asset + "\nf1 " + asset, "f1"},
      {"longer name is not the asset", "g1 " + asset + ".sig\n", std::nullopt},
      {"two stars", "h1 **" + asset, std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Trace: in "crlf and tabs", the tab, space and CR around the fields are blanks, so the fields
  // are "e1" and the exact asset name. In "longer name" the name has ".sig" appended and no longer
  // matches, so nothing is returned.
  for (const auto& c : cases) {
    EXPECT_EQ(findChecksum(c.text, asset), c.want) << c.label;
  }
}

TEST(FrpsInstallChecksum, FetchOverHTTP) {
  // Each test gets its own local server, so paths set here can't leak into other tests.
  ReleaseServer srv;
  const std::string asset = "frp_1.2.3_linux_amd64.tar.gz";
  srv.set("/ok.txt", {200, "abc  " + asset + "\n", ""});
  // The 302 is followed to /ok.txt, so redirects are honored when fetching checksums.
  srv.set("/moved.txt", {302, "", "/ok.txt"});
  srv.set("/other.txt", {200, "abc  frp_1.2.3_linux_arm64.tar.gz\n", ""});
  // Only the first MiB is read; a listing inside it still counts.
  srv.set("/huge.txt", {200, "big  " + asset + "\n" + std::string(3 << 20, 'x'), ""});
  // 1<<20 newlines fill the whole first MiB, pushing the listing just past the read limit, so it
  // is reported as not found rather than found.
  srv.set("/late.txt", {200, std::string(1 << 20, '\n') + "late  " + asset + "\n", ""});
  // A 410 that carries a valid listing still fails, so any non-success status is an error whatever
  // the body holds.
  srv.set("/gone.txt", {410, "abc  " + asset + "\n", ""});

  struct Case {
    const char* path;
    std::string want;  // digest, or "!" + error text
  } cases[] = {
      {"/ok.txt", "abc"},
      {"/moved.txt", "abc"},
      {"/huge.txt", "big"},
      {"/late.txt", "!校验文件中未找到 " + asset},
      {"/other.txt", "!校验文件中未找到 " + asset},
      {"/missing.txt", "!HTTP 404"},
      {"/gone.txt", "!HTTP 410"},
  };
  for (const auto& c : cases) {
    auto got = fetchChecksumFor(srv.url(c.path), asset);
    // Results are folded into one string so digests and error messages can be compared in a single
    // table.
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want) << c.path;
  }
  // Port 1 on loopback refuses the connection; only a non-empty message is required, since its
  // wording comes from the transport.
  auto refused = fetchChecksumFor("http://127.0.0.1:1/x.txt", asset);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().empty());
}

TEST(FrpsInstallChecksum, CandidatesInOrder) {
  ReleaseServer srv;
  const std::string asset = "frp_0.71.0_linux_amd64.tar.gz";
  // rel ends in the tagged version directory, and both candidate file names are looked up under
  // it.
  const std::string rel = srv.url("/v0.71.0/");

  // With nothing served, both candidates get 404. The error is the last failure, followed by a
  // suffix naming every file tried in order.
  auto none = fetchChecksumForCandidates(rel, "0.71.0", asset);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "HTTP 404（已尝试：frp_sha256_checksums.txt、frp_0.71.0_sha256sums.txt）");

  // Only the second candidate exists here; it is used, and the binary-mode star is accepted.
  srv.set("/v0.71.0/frp_0.71.0_sha256sums.txt", {200, "D2  *" + asset + "\n", ""});
  EXPECT_EQ(fetchChecksumForCandidates(rel, "0.71.0", asset).value_or("!"), "D2");

  // When both files answer but neither lists the asset, the error is the not-found message with
  // the same tried-files suffix.
  srv.set("/v0.71.0/frp_sha256_checksums.txt", {200, "other  x.tar.gz\n", ""});
  srv.set("/v0.71.0/frp_0.71.0_sha256sums.txt", {200, "nothing here\n", ""});
  auto unlisted = fetchChecksumForCandidates(rel, "0.71.0", asset);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(),
            "校验文件中未找到 " + asset +
                "（已尝试：frp_sha256_checksums.txt、frp_0.71.0_sha256sums.txt）");

  // Once the first candidate lists the asset, its digest wins and the second is not consulted.
  srv.set("/v0.71.0/frp_sha256_checksums.txt", {200, "D1  " + asset + "\n", ""});
  EXPECT_EQ(fetchChecksumForCandidates(rel, "0.71.0", asset).value_or("!"), "D1");
}

TEST(FrpsInstallDownload, WritesBodyAndReportsStatus) {
  ReleaseServer srv;
  TempDir tmp;
  // The body holds every byte value, including NUL, so the download must be binary-safe.
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7);
  }
  srv.set("/a.tar.gz", {200, body, ""});
  srv.set("/redirect", {301, "moved", "/a.tar.gz"});
  const std::string dest = tmp / "frp.tar.gz";

  // The existing 300000-byte file is longer than the 200000-byte body, so the equality below fails
  // unless the download truncates it.
  writeFile(dest, std::string(300000, 'z'));  // truncated, not appended to
  // The 301 redirect is followed to the archive.
  ASSERT_TRUE(downloadToFile(srv.url("/redirect"), dest));
  EXPECT_EQ(readFile(dest), body);

  auto missing = downloadToFile(srv.url("/nope.tar.gz"), dest);
  ASSERT_FALSE(missing);
  // A non-success status is reported as "HTTP " plus the code.
  EXPECT_EQ(missing.error().message(), "HTTP 404");

  // The parent directories don't exist and are not created here, so the failure surfaces as a
  // not-found error.
  auto unwritable = downloadToFile(srv.url("/a.tar.gz"), tmp / "no/such/dir/f");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().isNotFound()) << unwritable.error().message();
}

TEST(FrpsInstallDownload, FileSHA256) {
  TempDir tmp;
  writeFile(tmp / "abc", "abc");
  // The lower-case hex SHA-256 of the three bytes "abc".
  EXPECT_EQ(fileSHA256(tmp / "abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A larger file must hash the same as hashing its whole content in memory.
  std::string big(300000, 'q');
  writeFile(tmp / "big", big);
  EXPECT_EQ(fileSHA256(tmp / "big").value_or(""), sha256Hex(big));
  // A missing file yields an error instead of a digest.
  EXPECT_FALSE(fileSHA256(tmp / "absent"));
}

TEST(FrpsInstallExtract, FindsMemberByCleanedName) {
  TempDir tmp;
  // The member is always the frps program inside the arch-named top directory.
  const std::string member = "frp_0.71.0_linux_amd64/frps";
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;  // content, or "!" + error text
  } cases[] = {
      {"plain", {{"frp_0.71.0_linux_amd64/LICENSE", "L"}, {member, "BIN"}}, "BIN"},
      {"behind ./", {{"./" + member, "DOT"}}, "DOT"},
      {"unclean", {{"frp_0.71.0_linux_amd64//x/../frps", "UNCLEAN"}}, "UNCLEAN"},
      {"surrounding blanks", {{" " + member + " ", "BLANK"}}, "BLANK"},
      {"first match wins", {{member, "ONE"}, {"./" + member, "TWO"}}, "ONE"},
      {"other arch only", {{"frp_0.71.0_linux_arm64/frps", "ARM"}}, "!压缩包内未找到 " + member},
      {"nested deeper", {{"x/" + member, "X"}}, "!压缩包内未找到 " + member},
      {"empty archive", {}, "!压缩包内未找到 " + member},
  };
  for (const auto& c : cases) {
    // The archive and destination are reused across cases, and dest is removed first so each
    // case's exists check sees only its own result.
    const std::string archive = tmp / "frp.tar.gz";
    // The out directory is never created by the test, so a successful extraction must create the
    // destination's parent itself.
    const std::string dest = tmp / "out/frps";
    std::filesystem::remove(dest);
    writeFile(archive, tarGz(tmp, c.entries));
    auto r = extractFile(archive, member, dest, 0755);
    // On failure the destination must not exist, so a miss leaves no partial or empty file.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.label;
      EXPECT_FALSE(std::filesystem::exists(dest)) << c.label;
    } else {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_EQ(readFile(dest), c.want) << c.label;
      // The mode passed to extractFile is applied to the output.
      EXPECT_EQ(fileMode(dest), 0755u) << c.label;
    }
  }
}

TEST(FrpsInstallExtract, DamagedArchiveFails) {
  TempDir tmp;
  const std::string member = "frp_0.71.0_linux_amd64/frps";
  // 100000 bytes make the archive large enough that cutting it in half breaks the gzip stream
  // partway through the data.
  std::string good = tarGz(tmp, {{member, std::string(100000, 'b')}});
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"not an archive", "just some text that is not gzip"},
      {"truncated gzip", good.substr(0, good.size() / 2)},
  };
  for (const auto& c : cases) {
    writeFile(tmp / "bad.tar.gz", c.bytes);
    auto r = extractFile(tmp / "bad.tar.gz", member, tmp / "dest", 0755);
    ASSERT_FALSE(r) << c.label;
    // A damaged archive must fail with a read error, not with the member-not-found message.
    EXPECT_FALSE(base::startsWith(r.error().message(), "压缩包内未找到")) << c.label;
    // A failure partway through extraction must leave no destination file.
    EXPECT_FALSE(std::filesystem::exists(tmp / "dest")) << c.label;
  }
}

TEST(FrpsInstallUnit, Decision) {
  TempDir tmp;
  // The program the kept units point at exists and is executable.
  writeFile(tmp / "bin/frps", "x", 0755);
  const std::string unit = tmp / "frps.service";
  // This path never exists, so a unit naming it counts as stale.
  const std::string gone = tmp / "gone/frps";
  struct Case {
    const char* label;
    // content is nullopt when no unit file should exist for that case.
    std::optional<std::string> content;  // nullopt: no unit file
    // A default FrpsUnitDecision means write is false with an empty note.
    FrpsUnitDecision want;
  } cases[] = {
      {"no unit", std::nullopt, {true, "已创建 systemd 单位 frps.service"}},
      {"program missing",
       "[Service]\nExecStart=" + gone + " -c /etc/frp/frps.toml\n",
       {true, "检测到现有 frps.service 的 ExecStart 指向不存在的 " + gone + "，已覆写接管"}},
      {"program exists", "[Service]\n  ExecStart=" + (tmp / "bin/frps") + " -c x\n", {}},
      {"first ExecStart line counts",
       "ExecStart=" + (tmp / "bin/frps") + "\nExecStart=" + gone + "\n",
       {}},
      {"no program named", "[Service]\nExecStart=   \n", {}},
      {"no ExecStart line", "[Service]\nType=simple\n", {}},
  };
  // The unit file is removed first so each case starts from only its own content.
  for (const auto& c : cases) {
    std::filesystem::remove(unit);
    if (c.content) {
      writeFile(unit, *c.content);
    }
    FrpsUnitDecision got = decideFrpsUnit(unit);
    EXPECT_EQ(got.write, c.want.write) << c.label;
    EXPECT_EQ(got.note, c.want.note) << c.label;
  }
}

TEST(FrpsInstallUnit, Text) {
  // The unit must match byte for byte; ServiceStates compares rewritten units against this text.
  EXPECT_EQ(frpsUnitText("/usr/local/bin/frps", "/etc/frp/frps.toml"),
            "[Unit]\n"
            "Description=frps service (managed by zentrop-agent)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/frps -c /etc/frp/frps.toml\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// ---- the handler ----

class InstallFRPSHandler : public ::testing::Test {
 protected:
  // Assets are named by arch, so the handler tests run only where frpsArchFor gives a name.
  void SetUp() override {
    arch_ = frpsArchFor(hostMachine());
    if (arch_.empty()) {
      GTEST_SKIP() << "release archives exist only for amd64 and arm64";
    }
    settings_ = support::tempServerSettings(tmp_.path());
    // The origin is srv_, and binary and config paths sit under tmp_, so the host system is never
    // touched.
    settings_.cfg.FrpsReleaseBase = srv_.url("/rel/");
    settings_.cfg.FrpsBinary = tmp_ / "usr/bin/frps";
    settings_.cfg.FrpsConfigPath = tmp_ / "etc/frps.toml";
    // The configured list is only mirror_, so built-in prefixes are refused in requests to this
    // server.
    settings_.cfg.FrpsDownloadProxies = {mirror_.url("/")};
    // server_ holds the App whose frps handler the tests call through install().
    server_ = support::createTempServer(settings_);
    ASSERT_TRUE(server_);
  }

  // The agent again, its release origin at base, which it waits for one
  // second.
  void reopen(const std::string& base) {
    // The old App is destroyed before the new one is created from the changed settings.
    server_.reset();
    settings_.cfg.FrpsReleaseBase = base;
    // The one-second limit keeps the no-answer case against SilentListener short.
    settings_.cfg.FrpsChecksumTimeout = std::chrono::seconds(1);
    server_ = support::createTempServer(settings_);
    ASSERT_TRUE(server_);
  }
  std::string mirrorProxy() const { return mirror_.url("/"); }
  // The path on the accelerator of a release file of v at the origin.
  std::string mirrorPath(const std::string& v, const std::string& file) const {
    return "/" + settings_.cfg.FrpsReleaseBase + "v" + v + "/" + file;
  }

  std::string asset(const std::string& v) const {
    return "frp_" + v + "_linux_" + arch_ + ".tar.gz";
  }
  std::string member(const std::string& v) const {
    return "frp_" + v + "_linux_" + arch_ + "/frps";
  }
  // Read from the running App's config and paths, not from settings_, so it reflects what the
  // handler actually uses.
  std::string binary() const { return server_->config().FrpsBinary; }
  std::string unitPath() const { return server_->paths().FrpsUnitPath; }
  // The per-version working directory the handler uses; every test checks it is gone afterwards.
  std::string workDir(const std::string& v) const { return tmp_ / ("data/tmp-frps-" + v); }

  // Serves the release archive of v holding frps (with the given member
  // name) and lists its digest in the first checksum file; returns the
  // executable's content.
  std::string publish(const std::string& v, std::optional<std::string> memberName = {}) {
    std::string program = "#!/bin/sh\necho frps " + v + "\n";
    // lastArchive_ keeps the exact bytes served, so tests can compute or forge digests against
    // them.
    lastArchive_ = tarGz(tmp_, {{memberName.value_or(member(v)), program}});
    // Each call resets both the archive and the first checksum file, replacing whatever an earlier
    // case left there.
    srv_.set("/rel/v" + v + "/" + asset(v), {200, lastArchive_, ""});
    srv_.set("/rel/v" + v + "/frp_sha256_checksums.txt",
             {200, sha256Hex(lastArchive_) + "  " + asset(v) + "\n", ""});
    return program;
  }

  // Builds a POST to the install route and calls the handler directly, without going through a
  // socket.
  api::Reply install(const std::string& body) {
    api::Request req;
    req.method = "POST";
    req.path = "/api/v1/frps/install";
    req.body = body;
    return server_->frps().install(req);
  }

  // Handler replies are the encoded JSON followed by one newline.
  static std::string replyText(const base::SortedJson& j) { return base::encodeJSON(j) + "\n"; }

  TempDir tmp_;
  ReleaseServer srv_;
  ReleaseServer mirror_;  // a download accelerator
  support::TempServerSettings settings_;
  // tools_ is declared after tmp_, so the directory it builds under already exists when it is
  // constructed.
  StandIns tools_{tmp_ / "tools", StandIns::serviceTools()};
  std::string arch_;
  std::string lastArchive_;
  // Declared last, so the App is destroyed before the servers and the temporary directory it uses.
  std::unique_ptr<App> server_;
};

TEST_F(InstallFRPSHandler, FreshHostGetsUnitAndEnabledService) {
  // publish serves a first checksum file, which this test then replaces with a 404.
  std::string program = publish("0.71.0");
  // The first checksum file is absent; the second lists an upper-case digest
  // in binary mode.
  std::string upper = sha256Hex(lastArchive_);
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // The 404 forces the second candidate. That candidate also has an unrelated first line, so the
  // matching line is picked by name.
  srv_.set("/rel/v0.71.0/frp_sha256_checksums.txt", {404, "", ""});
  srv_.set("/rel/v0.71.0/frp_0.71.0_sha256sums.txt",
           {200, "0000  other.tar.gz\n" + upper + "  *" + asset("0.71.0") + "\n", ""});
  // Exit 3 from is-active means the service is not running, and exit 1 from pgrep means no stray
  // process exists, so the handler goes straight to enable --now.
  tools_.answer({{"systemctl is-active --quiet frps", "exit 3"}, {"pgrep -x frps", "exit 1"}});

  // The version has blanks and a leading v, and the all-blank proxy means a direct download.
  api::Reply r = install(R"({"version":" v0.71.0 ","proxy":" "})");

  base::SortedJson want = {
      {"ok", true},
      {"version", "0.71.0"},
      {"binary", binary()},
      {"notes",
       {"frps 二进制已安装: " + binary(), "安装包 SHA-256 校验通过", kOriginNote,
        "已创建 systemd 单位 frps.service", "frps.service 已启动"}},
  };
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, replyText(want));
  EXPECT_EQ(readFile(binary()), program);
  EXPECT_EQ(fileMode(binary()), 0755u);
  EXPECT_EQ(readFile(unitPath()), frpsUnitText(binary(), server_->config().FrpsConfigPath));
  EXPECT_EQ(fileMode(unitPath()), 0644u);
  // daemon-reload runs only because a unit was written, and it runs before any state check or
  // start.
  EXPECT_EQ(tools_.callLines(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl is-active --quiet frps",
                                      "pgrep -x frps", "systemctl enable --now frps"}));
  // Both checksum candidates are requested before the archive, so the digest is known before
  // anything is downloaded.
  EXPECT_EQ(srv_.requested(), (std::vector<std::string>{
                                  "/rel/v0.71.0/frp_sha256_checksums.txt",
                                  "/rel/v0.71.0/frp_0.71.0_sha256sums.txt",
                                  "/rel/v0.71.0/" + asset("0.71.0"),
                              }));
  // The working directory is removed after a successful install.
  EXPECT_FALSE(std::filesystem::exists(workDir("0.71.0")));
}

TEST_F(InstallFRPSHandler, ServiceStates) {
  const std::string existing = tmp_ / "opt/frps";
  // An existing executable lets keptUnit count as valid and stay untouched.
  writeFile(existing, "old", 0755);
  const std::string keptUnit = "[Service]\nExecStart=" + existing + " -c /x.toml\n";
  const std::string staleUnit = "[Service]\nExecStart=" + (tmp_ / "gone/frps") + " -c /x.toml\n";
  struct Case {
    const char* label;
    std::optional<std::string> unit;  // content before the install
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::string> extraNotes;
    std::vector<std::string> calls;
    bool unitRewritten;
  } cases[] = {
      {"active service is restarted, kept unit untouched",
       keptUnit,
       {{"systemctl is-active --quiet frps", "exit 0"}},
       {"frps.service 已重启以加载新版本"},
       {"systemctl is-active --quiet frps", "systemctl restart frps"},
       false},
      {"stray frps is killed before the start",
       keptUnit,
       {{"systemctl is-active --quiet frps", "exit 3"}, {"pgrep -x frps", "echo 812"}},
       {"已停止 nohup 方式运行的旧 frps 进程", "frps.service 已启动"},
       {"systemctl is-active --quiet frps", "pgrep -x frps", "pkill -x frps",
        "systemctl enable --now frps"},
       false},
      {"unit naming a missing program is taken over",
       staleUnit,
       {{"systemctl is-active --quiet frps", "exit 3"}, {"pgrep -x frps", "exit 1"}},
       {"检测到现有 frps.service 的 ExecStart 指向不存在的 " + (tmp_ / "gone/frps") +
            "，已覆写接管",
        "frps.service 已启动"},
       {"systemctl daemon-reload", "systemctl is-active --quiet frps", "pgrep -x frps",
        "systemctl enable --now frps"},
       true},
  };
  // All cases install 0.72.1 again; each writes its own unit and clears recorded calls so only
  // that run is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string program = publish("0.72.1");
    // Every case here has a unit, so dereferencing c.unit is valid.
    writeFile(unitPath(), *c.unit);
    tools_.answer(c.answers);
    // Prior calls are cleared, so only commands from this install are compared below.
    tools_.clearCalls();

    api::Reply r = install(R"({"version":"0.72.1"})");

    // The first three notes are always the same; each case adds its service notes after them.
    std::vector<std::string> notes = {"frps 二进制已安装: " + binary(), "安装包 SHA-256 校验通过",
                                      kOriginNote};
    notes.insert(notes.end(), c.extraNotes.begin(), c.extraNotes.end());
    base::SortedJson want = {
        {"ok", true}, {"version", "0.72.1"}, {"binary", binary()}, {"notes", notes}};
    EXPECT_EQ(r.body, replyText(want));
    EXPECT_EQ(tools_.callLines(), c.calls);
    EXPECT_EQ(readFile(binary()), program);
    // A kept unit must still hold exactly what was written before the install.
    EXPECT_EQ(readFile(unitPath()),
              c.unitRewritten ? frpsUnitText(binary(), server_->config().FrpsConfigPath) : *c.unit);
    EXPECT_FALSE(std::filesystem::exists(workDir("0.72.1")));
  }
}

TEST_F(InstallFRPSHandler, FailedStartKeepsBinaryAndCutsOutput) {
  std::string program = publish("0.71.0");
  // The printed output is 1005 characters: "head-", 600 'x' and 400 'y'.
  std::string output = "head-" + std::string(600, 'x') + std::string(400, 'y');
  tools_.answer({{"systemctl is-active --quiet frps", "exit 3"},
                 {"pgrep -x frps", "exit 1"},
                 {"systemctl enable --now frps", "printf '%s\\n' '" + output + "'; exit 1"}});

  // A failed start still answers 200, but with ok false and an error field.
  api::Reply r = install(R"({"version":"0.71.0"})");

  EXPECT_EQ(r.status, 200);
  // The binary stays installed. The start note is absent, and the error keeps only a marker and
  // the final 400 'y', dropping the head and all the 'x's.
  base::SortedJson want = {
      {"ok", false},
      {"version", "0.71.0"},
      {"binary", binary()},
      {"notes",
       {"frps 二进制已安装: " + binary(), "安装包 SHA-256 校验通过", kOriginNote,
        "已创建 systemd 单位 frps.service"}},
      {"error",
       "frps 二进制已安装，但 systemctl enable --now frps 失败：exit status 1：…（已截断）" +
           std::string(400, 'y')},
  };
  EXPECT_EQ(r.body, replyText(want));
  EXPECT_EQ(readFile(binary()), program);
  EXPECT_FALSE(std::filesystem::exists(workDir("0.71.0")));
}

TEST_F(InstallFRPSHandler, RefusedRequestsChangeNothing) {
  // A valid release is served, so any fetch would succeed and show up in requested().
  publish("0.71.0");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "invalid JSON"},
      {"[1]", "invalid JSON"},
      {R"({"version":71})", "invalid JSON"},
      {R"({"version":"0.71"})", "version 需形如 0.71.0"},
      {R"({"version":"0.71.0-rc1"})", "version 需形如 0.71.0"},
      {R"({"version":"../0.71.0"})", "version 需形如 0.71.0"},
      {R"({})", "version 需形如 0.71.0"},
      {R"({"version":"0.71.0","proxy":"https://evil.example/"})", "不支持的下载加速代理"},
      {R"({"version":"0.71.0","proxy":")" +
           frpsDownloadProxies()[1].substr(0, frpsDownloadProxies()[1].size() - 1) + R"("})",
       "不支持的下载加速代理"},
      {R"({"version":"0.71.0","sha256":"abc"})", "sha256 需为 64 位十六进制数字"},
      {R"({"version":"0.71.0","sha256":")" + sha256Hex("x").substr(1) + "g\"}",
       "sha256 需为 64 位十六进制数字"},
      {R"({"version":"0.71.0","sha256":" )" + sha256Hex("x") + "\"}",
       "sha256 需为 64 位十六进制数字"},
      {R"({"version":"0.71.0","sha256":")" + sha256Hex("x") + "0\"}",
       "sha256 需为 64 位十六进制数字"},
      {R"({"version":"0.71.0","sha256":7})", "invalid JSON"},
  };
  for (const auto& c : cases) {
    api::Reply r = install(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, replyText({{"error", c.error}})) << c.body;
  }
  // When reading the body failed, the reply is invalid JSON even though the body text itself is
  // valid.
  api::Request tooLong;
  tooLong.body = R"({"version":"0.71.0"})";
  tooLong.bodyFailed = true;
  EXPECT_EQ(server_->frps().install(tooLong).body, replyText({{"error", "invalid JSON"}}));

  // None of the refused requests reached a server, ran a tool or wrote a file.
  EXPECT_TRUE(srv_.requested().empty());
  EXPECT_TRUE(tools_.callLines().empty());
  EXPECT_FALSE(std::filesystem::exists(binary()));
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
  EXPECT_FALSE(std::filesystem::exists(workDir("0.71.0")));
}

TEST_F(InstallFRPSHandler, FailuresBeforeInstallLeaveHostAsItWas) {
  const std::string v = "0.71.0";
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"wrong digest",
       [&] {
         // The listed digest belongs to other bytes, so the downloaded archive fails verification.
         srv_.set("/rel/v" + v + "/frp_sha256_checksums.txt",
                  {200, sha256Hex("something else") + "  " + asset(v) + "\n", ""});
       },
       "frps 安装包 SHA-256 校验失败"},
      {"no checksum file",
       [&] {
         // Neither candidate has the digest; the error carries the last status, 500, and names
         // both files.
         srv_.set("/rel/v" + v + "/frp_sha256_checksums.txt", {404, "", ""});
         srv_.set("/rel/v" + v + "/frp_" + v + "_sha256sums.txt", {500, "", ""});
       },
       "获取 frps 官方校验信息失败: HTTP "
       "500（已尝试：frp_sha256_checksums.txt、frp_0.71.0_sha256sums.txt）"},
      {"archive missing", [&] { srv_.set("/rel/v" + v + "/" + asset(v), {404, "", ""}); },
       "下载 frps 失败: HTTP 404"},
      {"member missing", [&] { publish(v, "frp_" + v + "_linux_" + arch_ + "/frpc"); },
       "解压 frps 失败: 压缩包内未找到 " + member(v)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // publish resets the served files, and setup then applies the failure for this case.
    publish(v);
    c.setup();
    // A leftover from an earlier run must be gone after the failure, so the working directory is
    // cleared even on these failure paths.
    writeFile(workDir(v) + "/leftover", "from an earlier run");

    api::Reply r = install(R"({"version":"0.71.0"})");

    // Failures fetching, verifying or extracting answer 502 and leave no binary, no unit and no
    // tool calls.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, replyText({{"error", c.error}}));
    EXPECT_FALSE(std::filesystem::exists(binary()));
    EXPECT_FALSE(std::filesystem::exists(unitPath()));
    EXPECT_TRUE(tools_.callLines().empty());
    EXPECT_FALSE(std::filesystem::exists(workDir(v)));
  }
}

// Who vouches for the archive: a digest in the request, else the origin's
// checksum file, and the accelerator's only when the origin does not answer.
TEST_F(InstallFRPSHandler, DigestSources) {
  const std::string v = "0.71.0";
  // The forged archive has the right member name but different content, so only its digest gives
  // it away.
  const std::string forged = tarGz(tmp_, {{member(v), "#!/bin/sh\necho forged\n"}});
  const std::string forgedList = sha256Hex(forged) + "  " + asset(v) + "\n";
  const std::string originSums = "/rel/v" + v + "/frp_sha256_checksums.txt";
  const std::string originArchive = "/rel/v" + v + "/" + asset(v);
  struct Case {
    const char* label;
    // The body is built lazily because some cases need the digest of lastArchive_, which exists
    // only after publish.
    std::function<std::string()> body;  // after publish(v)
    std::function<void()> setup;
    int status;
    std::string note;  // the source note, or the error
    // The exact paths each server must have received, in order.
    std::vector<std::string> originAsked;
    std::vector<std::string> mirrorAsked;
  } cases[] = {
      {"given digest in any case, checksum files unread",
       [&] {
         // A digest in the request, in upper case, is accepted. The origin then serves only the
         // archive; its checksum file, here forged, is never read.
         return R"({"version":"0.71.0","sha256":")" + upperCase(sha256Hex(lastArchive_)) + "\"}";
       },
       [&] { srv_.set(originSums, {200, forgedList, ""}); },
       200,
       kRequestNote,
       {originArchive},
       {}},
      {"given digest differs from the archive",
       [&] { return R"({"version":"0.71.0","sha256":")" + sha256Hex(forged) + "\"}"; },
       [] {},
       502,
       "frps 安装包 SHA-256 校验失败",
       {originArchive},
       {}},
      {"accelerator with the genuine archive, origin's checksum",
       [&] { return R"({"version":"0.71.0","proxy":")" + mirrorProxy() + "\"}"; },
       [&] {
         // The archive comes from the accelerator, but the digest is read from the origin; the
         // accelerator's forged listing is never requested.
         mirror_.set(mirrorPath(v, asset(v)), {200, lastArchive_, ""});
         mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"), {200, forgedList, ""});
       },
       200,
       kOriginNote,
       {originSums},
       {mirrorPath(v, asset(v))}},
      {"forged pair behind the accelerator, origin reachable",
       [&] { return R"({"version":"0.71.0","proxy":")" + mirrorProxy() + "\"}"; },
       [&] {
         // The origin's digest rejects the forged archive the accelerator serves, even though the
         // accelerator's own listing would match it.
         mirror_.set(mirrorPath(v, asset(v)), {200, forged, ""});
         mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"), {200, forgedList, ""});
       },
       502,
       "frps 安装包 SHA-256 校验失败",
       {originSums},
       {mirrorPath(v, asset(v))}},
      {"origin answers without the digest: final, accelerator not asked",
       [&] { return R"({"version":"0.71.0","proxy":")" + mirrorProxy() + "\"}"; },
       [&] {
         // The origin answered, even though with 404s, so the failure is final. The accelerator
         // gets no request, not even for the archive.
         srv_.set(originSums, {404, "", ""});
         mirror_.set(mirrorPath(v, asset(v)), {200, forged, ""});
         mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"), {200, forgedList, ""});
       },
       502,
       "获取 frps 官方校验信息失败: HTTP 404（已尝试：frp_sha256_checksums.txt、"
       "frp_0.71.0_sha256sums.txt）",
       {originSums, "/rel/v0.71.0/frp_0.71.0_sha256sums.txt"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The binary and unit are removed so each case judges only its own install.
    std::filesystem::remove(binary());
    std::filesystem::remove(unitPath());
    publish(v);
    c.setup();
    // Request logs are cleared after setup, so only the install's requests are compared.
    srv_.clearRequested();
    mirror_.clearRequested();
    tools_.answer({{"systemctl is-active --quiet frps", "exit 3"}, {"pgrep -x frps", "exit 1"}});

    api::Reply r = install(c.body());

    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = nlohmann::json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(j["notes"][1], "安装包 SHA-256 校验通过");
      EXPECT_EQ(j["notes"][2], c.note);
      // The installed program is the genuine one served by publish, whichever server delivered it.
      EXPECT_EQ(readFile(binary()), "#!/bin/sh\necho frps " + v + "\n");
    } else {
      EXPECT_EQ(j["error"], c.note);
      EXPECT_FALSE(std::filesystem::exists(binary()));
      EXPECT_FALSE(std::filesystem::exists(unitPath()));
    }
    EXPECT_EQ(srv_.requested(), c.originAsked);
    EXPECT_EQ(mirror_.requested(), c.mirrorAsked);
    EXPECT_FALSE(std::filesystem::exists(workDir(v)));
  }
}

// An origin that refuses connections or never answers leaves the
// accelerator's checksum file, and the reply warns about it; without an
// accelerator the installation fails.
TEST_F(InstallFRPSHandler, UnreachableOriginFallsBackToTheAccelerator) {
  // The origin is reached at one of two ports, one refusing and one silent.
  const std::string v = "0.71.0";
  SilentListener silent;
  struct Case {
    const char* label;
    std::string origin;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/rel/"},
      {"no answer in time", "http://127.0.0.1:" + std::to_string(silent.port()) + "/rel/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // reopen points the App at the unreachable origin, and mirrorPath then uses that origin in its
    // paths.
    reopen(c.origin);
    std::string program = "#!/bin/sh\necho frps via mirror\n";
    std::string archive = tarGz(tmp_, {{member(v), program}});
    mirror_.set(mirrorPath(v, asset(v)), {200, archive, ""});
    mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"),
                {200, sha256Hex(archive) + "  " + asset(v) + "\n", ""});
    mirror_.clearRequested();
    std::filesystem::remove(binary());
    tools_.answer({{"systemctl is-active --quiet frps", "exit 3"}, {"pgrep -x frps", "exit 1"}});

    // Without an accelerator there is nothing to fall back to. The error names only the first
    // file, so a transport failure stops the candidate list, while a 404 goes on to the next.
    api::Reply direct = install(R"({"version":"0.71.0"})");
    EXPECT_EQ(direct.status, 502);
    std::string error = nlohmann::json::parse(direct.body)["error"];
    EXPECT_TRUE(base::startsWith(error, "获取 frps 官方校验信息失败: ")) << error;
    EXPECT_TRUE(base::endsWith(error, "（已尝试：frp_sha256_checksums.txt）")) << error;
    EXPECT_FALSE(std::filesystem::exists(binary()));

    // With the accelerator, both the checksum and the archive come from it, in that order, and the
    // reply carries the warning note.
    api::Reply r = install(R"({"version":"0.71.0","proxy":")" + mirrorProxy() + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["notes"][2], kAcceleratorNote);
    EXPECT_EQ(readFile(binary()), program);
    EXPECT_EQ(mirror_.requested(), (std::vector<std::string>{
                                       mirrorPath(v, "frp_sha256_checksums.txt"),
                                       mirrorPath(v, asset(v)),
                                   }));

    // A forged pair is all the accelerator can vouch for; what it lists
    // still has to match.
    mirror_.set(mirrorPath(v, "frp_sha256_checksums.txt"), {404, "", ""});
    // After the first listing is 404 on the accelerator, the second candidate is tried; its digest
    // is for other bytes, so verification fails.
    mirror_.set(mirrorPath(v, "frp_0.71.0_sha256sums.txt"),
                {200, sha256Hex("other") + "  " + asset(v) + "\n", ""});
    api::Reply wrong = install(R"({"version":"0.71.0","proxy":")" + mirrorProxy() + "\"}");
    EXPECT_EQ(wrong.status, 502);
    EXPECT_EQ(wrong.body, replyText({{"error", "frps 安装包 SHA-256 校验失败"}}));
    // With both accelerator listings missing, the error says the origin was unreachable and the
    // checksum came through the accelerator, then lists both files tried.
    mirror_.set(mirrorPath(v, "frp_0.71.0_sha256sums.txt"), {404, "", ""});
    api::Reply none = install(R"({"version":"0.71.0","proxy":")" + mirrorProxy() + "\"}");
    EXPECT_EQ(none.body,
              replyText({{"error",
                          "获取 frps 官方校验信息失败: 源站不可达，经加速代理获取: HTTP "
                          "404（已尝试：frp_sha256_checksums.txt、frp_0.71.0_sha256sums.txt）"}}));
    // The failed attempts leave the binary installed by the earlier success unchanged.
    EXPECT_EQ(readFile(binary()), program);
  }
}

}  // namespace
}  // namespace agent
