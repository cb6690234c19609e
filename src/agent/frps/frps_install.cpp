/*
 * Downloads, verifies and installs the frps binary and its systemd unit. Frps::install checks the
 * request, then takes a lock and a fresh work directory. It then decides the expected SHA-256: the
 * request's value, the origin's checksum file, or, only when the origin is unreachable, the
 * accelerator's file. After that it downloads the archive, hashes it, extracts the frps member
 * atomically to the install path, writes or keeps the unit, and starts or restarts the service.
 * Every GET goes through httpGet, which hands the body to onBody; onBody feeds a BodySink whose
 * put callback collects or writes the bytes up to a byte limit. WorkDir removes the work directory
 * on entry and on every exit.
 */
#include "agent/frps/frps_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/frps/frps.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/version.h"
#include "fetch/fetch.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent {

namespace {

constexpr size_t kChecksumLimit = 1 << 20;    // 1 MiB
constexpr size_t kArchiveLimit = 256u << 20;  // 256 MiB
// This limit covers the whole archive exchange, redirects included.
constexpr std::chrono::seconds kDownloadTimeout{600};

// ---- HTTP client (libzentrop-fetch) ----

bool successStatus(long code) { return code >= 200 && code <= 299; }

// Receives the body of one GET: refuses it unless the final status is 2xx,
// and stops (successfully) once limit bytes have been taken.
struct BodySink {
  // Must be set before use. With the default 0, any non-empty chunk is refused at once as over the
  // limit.
  size_t limit = 0;
  size_t taken = 0;
  bool limitReached = false;
  bool badStatus = false;
  std::function<base::Result<void>(const char*, size_t)> put;
  std::optional<base::Error> writeError;
};

// Returning less than data.size() asks fetch to stop the transfer. Example: limit 10, taken 8 and
// a 5-byte chunk give take = 2; two bytes are stored, taken becomes 10, limitReached is set and 0
// is returned. taken never exceeds limit, so limit - taken cannot wrap.
size_t onBody(BodySink& sink, long code, std::string_view data) {
  size_t n = data.size();
  // Bodies of non-2xx responses are never stored. httpGet later reports the status itself.
  if (!successStatus(code)) {
    sink.badStatus = true;
    return 0;
  }
  size_t take = std::min(n, sink.limit - sink.taken);
  if (take > 0) {
    if (auto r = sink.put(data.data(), take); !r) {
      sink.writeError = r.error();
      return 0;
    }
    sink.taken += take;
  }
  if (take < n) {
    sink.limitReached = true;
    return 0;  // the rest of the body is ignored
  }
  return n;
}

// One GET with redirects followed, the whole exchange limited to timeout.
// *transport (when given) is set when the exchange failed without a complete
// answer: no connection, TLS, the time limit.
base::Result<void> httpGet(const std::string& url, std::chrono::milliseconds timeout,
                           BodySink& sink, bool* transport = nullptr) {
  fetch::GetRequest req;
  req.url = url;
  req.timeout = timeout;
  req.followRedirects = true;
  req.protocols = "http,https";
  req.userAgent = base::kAgentProduct;
  // The lambda captures sink by reference, so the state onBody records is visible after fetch::get
  // returns.
  auto got = fetch::get(
      req, [&sink](long code, std::string_view data) { return onBody(sink, code, data); });
  if (!got) {
    return base::fail(got.error());
  }
  // A failed put also stops the transfer. Checking writeError first reports the local write error
  // instead of a generic GET failure.
  if (sink.writeError) {
    return base::fail(*sink.writeError);
  }
  // A stop this code caused counts as a complete answer. A truncated body is success, and a
  // refused status is left to the status check below.
  bool ourStop = got->outcome == fetch::Outcome::kStopped && (sink.limitReached || sink.badStatus);
  if (got->outcome != fetch::Outcome::kDone && !ourStop) {
    // Only Outcome::kFailed counts as a transport failure. Any other incomplete outcome leaves
    // *transport false.
    if (transport != nullptr) {
      *transport = got->outcome == fetch::Outcome::kFailed;
    }
    return base::fail(base::Error::external("GET " + url + ": " + got->error));
  }
  // got->status is the final status after redirects, so a redirect chain that ends in 404 fails
  // here.
  if (!successStatus(got->status)) {
    return base::fail(base::Error::external("HTTP " + std::to_string(got->status)));
  }
  return {};
}

// ---- the install handler's helpers ----

// Removes the installation work directory with everything in it on every
// way out of the handler.
class WorkDir {
 public:
  // Removing on construction clears anything left over from an interrupted earlier install of the
  // same version. Errors are ignored in both places.
  explicit WorkDir(std::string path) : path_(std::move(path)) { removeAll(); }
  ~WorkDir() { removeAll(); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

 private:
  void removeAll() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

}  // namespace

const std::vector<std::string>& frpsDownloadProxies() {
  // The empty first entry stands for a direct download without a proxy.
  static const std::vector<std::string> proxies = {
      "",
      "https://ghfast.top/",
      "https://gh-proxy.com/",
      "https://ghproxy.net/",
  };
  return proxies;
}

std::optional<std::string> allowedFrpsProxy(std::string_view proxy) {
  // Surrounding spaces are trimmed before the exact match, so "  " matches the empty entry and
  // returns "".
  std::string p(base::trimSpace(proxy));
  for (const auto& allowed : frpsDownloadProxies()) {
    if (p == allowed) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::string> allowedFrpsProxy(std::string_view proxy,
                                            const std::vector<std::string>& prefixes) {
  // An empty list falls back to the built-in allow-list.
  if (prefixes.empty()) {
    return allowedFrpsProxy(proxy);
  }
  std::string p(base::trimSpace(proxy));
  // A direct download is accepted even when the custom list has no empty entry. Built-in prefixes
  // not in the list are refused.
  if (p.empty()) {
    return p;
  }
  for (const auto& allowed : prefixes) {
    if (p == allowed) {
      return p;
    }
  }
  return std::nullopt;
}

bool isSHA256Hex(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> normalizeFrpsVersion(std::string_view raw) {
  std::string_view v = base::trimSpace(raw);
  if (!v.empty() && v.front() == 'v') {
    v.remove_prefix(1);
  }
  int groups = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && groups < 2) {
      ++groups;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (groups != 2 || digits == 0) {
    return std::nullopt;
  }
  return std::string(v);
}

std::string frpsArchFor(std::string_view machine) {
  if (machine == "x86_64") {
    return "amd64";
  }
  if (machine == "aarch64") {
    return "arm64";
  }
  return "";
}

// If uname fails, the result is "", which frpsArchFor maps to "" and install reports as an
// unsupported arch.
std::string hostMachine() {
  struct utsname u;
  if (::uname(&u) != 0) {
    return "";
  }
  return u.machine;
}

// The proxy is put in front of the whole base URL; it does not replace the host.
std::string frpsReleaseURL(std::string_view proxy, std::string_view base,
                           std::string_view version) {
  std::string url(proxy);
  url.append(base).append("v").append(version).append("/");
  return url;
}

// Lines with fewer than two fields, blank ones included, are skipped. A leading "*" is the
// binary-mode marker that sha256sum writes. The first matching line wins.
std::optional<std::string> findChecksum(std::string_view text, std::string_view asset) {
  for (std::string_view line : base::split(text, '\n')) {
    auto f = base::fields(line);
    if (f.size() < 2) {
      continue;
    }
    std::string_view name = f[1];
    if (!name.empty() && name.front() == '*') {
      name.remove_prefix(1);
    }
    if (name == asset) {
      return std::string(f[0]);
    }
  }
  return std::nullopt;
}

base::Result<std::string> fetchChecksumFor(const std::string& url, const std::string& asset,
                                           std::chrono::milliseconds timeout, bool* unreachable) {
  // The flag is reset first so that success, or a failure after an answer, leaves it false.
  // httpGet sets it only for a failed exchange that gave no complete answer.
  if (unreachable != nullptr) {
    *unreachable = false;
  }
  std::string body;
  BodySink sink;
  sink.limit = kChecksumLimit;
  // Only the first 1 MiB is collected, so an asset listed after that point is reported as not
  // found.
  sink.put = [&body](const char* data, size_t n) -> base::Result<void> {
    body.append(data, n);
    return {};
  };
  if (auto r = httpGet(url, timeout, sink, unreachable); !r) {
    return base::fail(r.error());
  }
  auto digest = findChecksum(body, asset);
  if (!digest) {
    return base::fail(base::Error::external("校验文件中未找到 " + asset));
  }
  return *digest;
}

namespace {

std::vector<std::string> checksumFileNames(const std::string& version) {
  // This order is the order in which both fetchChecksumForCandidates and fetchTrustedChecksum try
  // the files.
  return {"frp_sha256_checksums.txt", "frp_" + version + "_sha256sums.txt"};
}

base::Error triedError(const base::Error& last, const std::vector<std::string>& tried) {
  // Keeps the kind of the last error and appends the names that were tried, joined.
  return base::Error(last.kind(), last.message() + "（已尝试：" + base::join(tried, "、") + "）");
}

}  // namespace

// Returns the first digest found. names always has two entries, so last is set whenever the loop
// ends without a digest.
base::Result<std::string> fetchChecksumForCandidates(const std::string& releaseURL,
                                                     const std::string& version,
                                                     const std::string& asset) {
  const std::vector<std::string> names = checksumFileNames(version);
  std::optional<base::Error> last;
  for (const auto& name : names) {
    auto digest = fetchChecksumFor(releaseURL + name, asset);
    if (digest) {
      return digest;
    }
    last = digest.error();
  }
  return base::fail(triedError(*last, names));
}

// Trace: if the first origin file fails in transport, the loop breaks with unreachable true and
// the accelerator is tried. If the origin answers the first file, the flag is reset and the second
// file is tried. Its transport failure is reset as well, so the origin's error is final.
base::Result<FrpsDigest> fetchTrustedChecksum(const std::string& originURL,
                                              const std::string& acceleratedURL,
                                              const std::string& version, const std::string& asset,
                                              std::chrono::milliseconds originTimeout) {
  std::vector<std::string> tried;
  std::optional<base::Error> last;
  bool unreachable = false;
  for (const auto& name : checksumFileNames(version)) {
    tried.push_back(name);
    auto digest = fetchChecksumFor(originURL + name, asset, originTimeout, &unreachable);
    if (digest) {
      return FrpsDigest{*digest, FrpsDigestSource::kOrigin};
    }
    last = digest.error();
    // An origin that answered the first file is reachable, whatever happens
    // to the second; one that did not is not asked again, which would only
    // double the wait.
    if (unreachable && tried.size() == 1) {
      break;
    }
    unreachable = false;
  }
  // Also final when there is no accelerator, which is the case for a direct download.
  if (!unreachable || acceleratedURL.empty()) {
    return base::fail(triedError(*last, tried));
  }
  // The accelerator serves both the archive and this file, so what it says
  // is only as trustworthy as the accelerator itself.
  auto digest = fetchChecksumForCandidates(acceleratedURL, version, asset);
  if (!digest) {
    return base::fail(digest.error().prefixed("源站不可达，经加速代理获取: "));
  }
  return FrpsDigest{*digest, FrpsDigestSource::kAccelerator};
}

std::string frpsDigestNote(FrpsDigestSource source) {
  // The switch has no default. kAccelerator and any value outside the enum both fall through to
  // the warning.
  switch (source) {
    case FrpsDigestSource::kRequest:
      return "SHA-256 来源：安装请求给出的值";
    case FrpsDigestSource::kOrigin:
      return "SHA-256 来源：官方发布地址的校验文件";
    case FrpsDigestSource::kAccelerator:
      break;
  }
  return "警告：官方发布地址不可达，SHA-256 取自加速代理的校验文件，未经官方来源核实";
}

base::Result<void> downloadToFile(const std::string& url, const std::string& dest) {
  // UniqueFd closes the file on every return, and O_TRUNC drops what an earlier attempt left
  // behind.
  base::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) {
    return base::fail(base::errnoError("open", dest, errno));
  }
  BodySink sink;
  sink.limit = kArchiveLimit;
  sink.put = [&](const char* data, size_t n) -> base::Result<void> {
    // Loops because write may store only part of the buffer or be interrupted by a signal. EINTR
    // retries the same bytes.
    while (n > 0) {
      ssize_t w = ::write(out.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return base::fail(base::errnoError("write", dest, errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  };
  return httpGet(url, kDownloadTimeout, sink);
}

base::Result<std::string> fileSHA256(const std::string& path) {
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    return base::fail(base::errnoError("open", path, errno));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail(base::Error::internal("sha256: digest init failed"));
  }
  // The file is hashed in 64 KiB reads, so memory use does not grow with the archive.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::fail(base::errnoError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // SHA-256 yields 32 bytes, so the result is 64 lower-case hex digits.
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

base::Result<void> extractFile(const std::string& archivePath, const std::string& member,
                               const std::string& dest, unsigned mode) {
  std::string data;
  // The first callback selects the entry whose cleaned, trimmed name equals member. The second
  // appends at most the room left under kArchiveLimit and returns false once that much is held,
  // which stops the read.
  auto got = fetch::extractTarGz(
      archivePath,
      [&member, &data](std::string_view raw, int64_t size) {
        if (base::trimSpace(base::pathClean(raw)) != member) {
          return false;
        }
        if (size > 0) {
          // The size comes from the archive header, so the reservation is capped at the same
          // limit.
          data.reserve(static_cast<size_t>(std::min<int64_t>(size, kArchiveLimit)));
        }
        return true;
      },
      [&data](std::string_view chunk) {
        data.append(chunk.substr(0, kArchiveLimit - data.size()));
        return data.size() < kArchiveLimit;
      });
  if (!got) {
    return base::fail(got.error());
  }
  if (*got == fetch::Extracted::kNoEntry) {
    return base::fail(base::Error::notFound("压缩包内未找到 " + member));
  }
  // The whole entry is held in memory and written atomically, so dest never holds a partly written
  // binary.
  return fsutil::atomicWrite(dest, data, mode);
}

FrpsUnitDecision decideFrpsUnit(const std::string& unitPath) {
  struct stat st;
  // Only ENOENT means the unit is missing. Other stat errors fall through to readFile.
  if (::stat(unitPath.c_str(), &st) != 0 && errno == ENOENT) {
    return {true, "已创建 systemd 单位 frps.service"};
  }
  auto content = base::readFile(unitPath);
  if (!content) {
    return {};
  }
  const std::string& text = *content;
  // Every branch inside the loop returns, so only the first ExecStart= line is examined.
  for (std::string_view line : base::split(text, '\n')) {
    line = base::trimSpace(line);
    if (!base::startsWith(line, "ExecStart=")) {
      continue;
    }
    auto f = base::fields(line.substr(std::string_view("ExecStart=").size()));
    if (f.empty()) {
      return {};
    }
    std::string program(f[0]);
    // Any stat failure on the program, not only ENOENT, leads to taking over the unit.
    if (::stat(program.c_str(), &st) != 0) {
      return {true,
              "检测到现有 frps.service 的 ExecStart 指向不存在的 " + program + "，已覆写接管"};
    }
    return {};
  }
  return {};
}

std::string frpsUnitText(std::string_view binary, std::string_view configPath) {
  std::string s =
      "[Unit]\n"
      "Description=frps service (managed by zentrop-agent)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=";
  // The binary and config paths are placed into ExecStart as they are given.
  s.append(binary).append(" -c ").append(configPath).append("\n");
  s += "Restart=on-failure\n"
       "RestartSec=3\n"
       "\n"
       "[Install]\n"
       "WantedBy=multi-user.target\n";
  return s;
}

namespace frps {

api::Reply Frps::install(const api::Request& req) {
  std::string rawVersion;
  std::string rawProxy;
  std::string givenDigest;
  // bodyFailed is checked before parsing, so an unread body is refused even if its bytes are
  // well-formed.
  if (req.bodyFailed ||
      !base::decodeObject(
          req.body, {{"version", &rawVersion}, {"proxy", &rawProxy}, {"sha256", &givenDigest}})) {
    return api::errorReply(400, "invalid JSON");
  }
  auto version = normalizeFrpsVersion(rawVersion);
  if (!version) {
    return api::errorReply(400, "version 需形如 0.71.0");
  }
  std::string machine = hostMachine();
  std::string arch = frpsArchFor(machine);
  if (arch.empty()) {
    return api::errorReply(400, "unsupported agent arch: " + machine);
  }
  // proxies_ may be empty, and then the built-in allow-list applies.
  auto proxy = allowedFrpsProxy(rawProxy, proxies_);
  if (!proxy) {
    return api::errorReply(400, "不支持的下载加速代理");
  }
  // An omitted sha256 is allowed; a given one must be 64 hex digits.
  if (!givenDigest.empty() && !isSHA256Hex(givenDigest)) {
    return api::errorReply(400, "sha256 需为 64 位十六进制数字");
  }

  const std::string asset = "frp_" + *version + "_linux_" + arch + ".tar.gz";
  const std::string releaseURL = frpsReleaseURL(*proxy, releaseBase_, *version);
  const std::string member = "frp_" + *version + "_linux_" + arch + "/frps";
  // A configured binary path is used only when it is absolute.
  const std::string installPath = base::startsWith(binary_, "/") ? binary_ : "/usr/local/bin/frps";

  // Two installations of one version would share the work directory.
  base::MutexLock installLock(installMu_);
  const std::string workPath = base::pathJoin(dataDir_, "tmp-frps-" + *version);
  WorkDir work(workPath);
  if (auto r = fsutil::MkdirAll(workPath, 0750); !r) {
    return api::errorReply(502, r.error().message());
  }

  // The digest comes from the origin, never from the accelerator that also
  // serves the archive, unless the origin cannot be reached at all: a mirror
  // could otherwise hand out a matching pair.
  FrpsDigest expected{givenDigest, FrpsDigestSource::kRequest};
  if (givenDigest.empty()) {
    auto fetched =
        fetchTrustedChecksum(frpsReleaseURL("", releaseBase_, *version),
                             proxy->empty() ? "" : releaseURL, *version, asset, checksumTimeout_);
    if (!fetched) {
      return api::errorReply(502, "获取 frps 官方校验信息失败: " + fetched.error().message());
    }
    expected = *fetched;
  }
  const std::string archivePath = base::pathJoin(workPath, "frp.tar.gz");
  // The archive itself always comes through the chosen proxy, if any.
  if (auto r = downloadToFile(releaseURL + asset, archivePath); !r) {
    return api::errorReply(502, "下载 frps 失败: " + r.error().message());
  }
  auto actual = fileSHA256(archivePath);
  if (!actual) {
    return api::errorReply(502, "校验 frps 安装包失败: " + actual.error().message());
  }
  // The comparison ignores case because a digest given in the request may be upper-case, while
  // fileSHA256 returns lower-case.
  if (!base::equalFoldASCII(*actual, expected.value)) {
    return api::errorReply(502, "frps 安装包 SHA-256 校验失败");
  }
  // The binary is extracted only after the digest matches, so a mismatching archive never reaches
  // installPath.
  if (auto r = extractFile(archivePath, member, installPath, 0755); !r) {
    return api::errorReply(502, "解压 frps 失败: " + r.error().message());
  }

  std::vector<std::string> notes = {"frps 二进制已安装: " + installPath, "安装包 SHA-256 校验通过",
                                    frpsDigestNote(expected.source)};
  // A digest that only the accelerator vouched for is also written to the log.
  if (expected.source == FrpsDigestSource::kAccelerator) {
    base::logLine("frps " + *version + ": " + notes.back());
  }
  FrpsUnitDecision unit = decideFrpsUnit(unitPath_);
  if (unit.write) {
    auto r = fsutil::atomicWrite(unitPath_, frpsUnitText(installPath, configPath_), 0644);
    if (!r) {
      return api::errorReply(502, "写入 frps.service 失败: " + r.error().message());
    }
    notes.push_back(unit.note);
    // The result of daemon-reload is not checked.
    runner_.run({"systemctl", "daemon-reload"});
  }

  bool active = runner_.run({"systemctl", "is-active", "--quiet", "frps"}).ok();
  // pgrep runs only when the service is not active.
  if (!active && runner_.run({"pgrep", "-x", "frps"}).ok()) {
    // A frps started outside the service manager would hold its ports.
    runner_.run({"pkill", "-x", "frps"});
    // The pause gives the killed process time to exit before systemd starts frps on the same
    // ports.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    notes.push_back("已停止 nohup 方式运行的旧 frps 进程");
  }

  // An active service is restarted to load the new binary. Otherwise it is enabled and started in
  // one step.
  std::vector<std::string> args = active ? std::vector<std::string>{"restart", "frps"}
                                         : std::vector<std::string>{"enable", "--now", "frps"};
  const char* label = active ? "已重启以加载新版本" : "已启动";
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunResult run = runner_.run(argv);

  base::SortedJson reply;
  reply["version"] = *version;
  reply["binary"] = installPath;
  // A failed systemctl still returns 200 with ok false, because the binary is already installed.
  // The error quotes the arguments, the run's cause and the tail of its trimmed output.
  if (!run.ok()) {
    reply["ok"] = false;
    reply["notes"] = notes;
    reply["error"] = "frps 二进制已安装，但 systemctl " + base::join(args, " ") + " 失败：" +
                     run.cause() + "：" + base::tailText(base::trimSpace(run.output), 400);
    return api::writeJSON(200, reply);
  }
  notes.push_back(std::string("frps.service ") + label);
  reply["ok"] = true;
  reply["notes"] = notes;
  return api::writeJSON(200, reply);
}

}  // namespace frps

}  // namespace agent
