#include "e2e/harness.h"

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace e2e {

namespace {

// Reads errno when called, so it has to follow the failing call directly, before anything else can
// overwrite errno.
std::string mountError(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

nlohmann::ordered_json jsonBody(const HttpResponse& r) {
  // allow_exceptions is false, so a bad body gives a discarded value instead of throwing.
  auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  // EXPECT rather than ASSERT lets the caller go on, and the message carries the status, body and
  // transport error for diagnosis.
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body << r.error;
  return j;
}

// Works through each 3-byte group to make 4 characters; "ab" gives n = 0x616200, then indices 24,
// 22, 24 ("YWI") and one '=' because the third byte is missing.
std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The unsigned char cast stops bytes of 0x80 and above from sign-extending into the upper
    // bits.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) {
      n |= static_cast<unsigned char>(in[i + 1]) << 8;
    }
    if (i + 2 < in.size()) {
      n |= static_cast<unsigned char>(in[i + 2]);
    }
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    // A missing second or third input byte becomes '=' padding, so the output length is always a
    // multiple of 4.
    out += i + 1 < in.size() ? a[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[n & 63] : '=';
  }
  return out;
}

// SOCK_CLOEXEC keeps the socket out of child processes the tests start.
HeldPort::HeldPort(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Short-circuits, so bind is never tried on a failed socket; ok_ is false if any step fails.
  ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd_, 4) == 0;
}

// Copying is deleted, so the descriptor is closed exactly once.
HeldPort::~HeldPort() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

::testing::AssertionResult makeRouteCert(const std::string& domain) {
  // The pair is written as privkey.pem and fullchain.pem under this per-domain directory.
  const std::string certDir = "/var/lib/zentrop-agent/certs/" + domain;
  if (!support::makeDirs(certDir)) {
    return ::testing::AssertionFailure() << "cannot create " << certDir;
  }
  // Creates an unencrypted P-256 key and a certificate valid for 2 days with CN=domain.
  auto cert = support::runToEnd(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + domain, "-keyout",
       certDir + "/privkey.pem", "-out", certDir + "/fullchain.pem"},
      {});
  // On failure the message is openssl's stderr.
  if (cert.status.code != 0) {
    return ::testing::AssertionFailure() << cert.err;
  }
  return ::testing::AssertionSuccess();
}

HttpResponse viaNginx(const std::string& host, support::Headers extra) {
  support::HttpRequest req{"GET", "/", {{"Host", host}}, ""};
  // Extra headers go after Host, so passing another Host adds a second header rather than
  // replacing the first.
  req.headers.insert(req.headers.end(), extra.begin(), extra.end());
  return support::httpRequest(80, req);
}

::testing::AssertionResult eventually(const std::function<bool()>& done) {
  // At most 500 tries: 20 ms sleeps after a failure and 1 ms during a streak. Any failure resets
  // the streak, so five straight successes need only about 4 ms, while constant failure lasts 500
  // × 20 ms = 10 s.
  for (int i = 0, streak = 0; i < 500; ++i) {
    streak = done() ? streak + 1 : 0;
    if (streak == 5) {
      return ::testing::AssertionSuccess();
    }
    usleep(streak > 0 ? 1000 : 20000);
  }
  return ::testing::AssertionFailure() << "not within 10 s";
}

::testing::AssertionResult serves(const std::string& host, int status, support::Headers extra) {
  HttpResponse last;
  auto ok = eventually([&] {
    last = viaNginx(host, extra);
    return last.status == status;
  });
  // Success passes through; on failure the last response seen is appended to explain it.
  return ok ? ok : ok << ": last " << last.status << " " << last.body << last.error;
}

std::string presentedCertificate(int port, const std::string& serverName) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_client"};
  if (serverName.empty()) {
    // -noservername makes openssl send no SNI, to test the server's default certificate.
    argv.push_back("-noservername");
  } else {
    argv.insert(argv.end(), {"-servername", serverName});
  }
  argv.insert(argv.end(), {"-connect", "127.0.0.1:" + std::to_string(port)});
  support::Finished f = support::runToEnd(argv, {});
  const std::string endMark = "-----END CERTIFICATE-----\n";
  // Both marks are searched from the start, so the first BEGIN…END block is returned.
  const size_t begin = f.out.find("-----BEGIN CERTIFICATE-----");
  const size_t end = f.out.find(endMark);
  // With no PEM block, all of openssl's output is returned so the failure message shows why.
  return begin == std::string::npos || end == std::string::npos
             ? f.out + f.err
             : f.out.substr(begin, end + endMark.size() - begin);
}

HttpsReply httpsGet(int port, const std::string& target, const std::string& token) {
  // -k skips certificate checks, --noproxy '*' ignores proxy settings and --max-time bounds a hung
  // server.
  std::vector<std::string> argv = {"/usr/bin/curl", "-sk", "--noproxy", "*", "--max-time", "10"};
  // -w prints a newline and the status code after the body, so the last line is the code.
  argv.insert(argv.end(), {"-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token,
                           "https://127.0.0.1:" + std::to_string(port) + target});
  std::string out = support::runToEnd(argv, {}).out;
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) {
    return {};
  }
  // "ok\n200" gives {200, "ok"}; with no connection curl prints 000, which atoi turns into status
  // 0.
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

bool inSandbox() {
  const char* v = std::getenv("ZENTROP_E2E_SANDBOX");
  // Requires ZENTROP_E2E_SANDBOX=1 and pid 1, meaning the process is init of its own pid
  // namespace.
  return v != nullptr && std::string(v) == "1" && getpid() == 1;
}

std::string hideSystemNginx() {
  if (!inSandbox()) {
    return "refusing to change /usr/sbin outside the sandbox";
  }
  // The real /usr/sbin stays reachable read-only under real/, and a view of
  // symlinks into it, minus nginx, is mounted over /usr/sbin. Both live on a
  // tmpfs of their own outside every TempDir, so no clean-up ever walks into
  // the real directory; the mounts end with the sandbox.
  const std::string root = "/tmp/.hidden-sbin";
  const std::string real = root + "/real";
  const std::string view = root + "/view";
  std::error_code ec;
  // Errors are ignored here; a failure surfaces at the mount below.
  std::filesystem::create_directories(root, ec);
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return mountError("mount tmpfs " + root);
  }
  std::filesystem::create_directories(real, ec);
  std::filesystem::create_directories(view, ec);
  // A bind mount can only be made read-only by a second remount call, since MS_RDONLY is ignored
  // on the initial MS_BIND.
  if (mount("/usr/sbin", real.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, real.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return mountError("bind /usr/sbin read-only");
  }
  for (const auto& e : std::filesystem::directory_iterator(real, ec)) {
    // Every entry except nginx becomes a symlink into real/, so other programs keep working
    // through the view.
    std::string name = e.path().filename();
    if (name == "nginx") {
      continue;
    }
    if (symlink((real + "/" + name).c_str(), (view + "/" + name).c_str()) != 0) {
      return mountError("symlink " + name);
    }
  }
  // The symlinks target real/ under the tmpfs, not /usr/sbin, so covering /usr/sbin creates no
  // loop.
  if (mount(view.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0) {
    return mountError("bind view over /usr/sbin");
  }
  // An empty string means success, matching the header's contract.
  return "";
}

// tools_ is built from tmp_.sub(), which relies on tmp_ being declared before tools_.
AgentTest::AgentTest() : tmp_("e2e"), tools_(tmp_.sub("standins")) {}

void AgentTest::SetUp() {
  ASSERT_TRUE(inSandbox()) << "end-to-end tests run one by one inside tests/e2e/sandbox.sh "
                              "(ctest does this); running them directly could touch the host";
  tools_.defineHostTools();
}

void AgentTest::TearDown() {
  // The agent goes before nginx, as on a real host.
  agent_.reset();
  // reset on a null pointer does nothing, so tests that never started nginx tear down cleanly.
  nginx_.reset();
}

AgentOptions AgentTest::agentOptions() const {
  AgentOptions o;
  o.pathFront = {tools_.binDir()};
  // Only when startNginx has already run; otherwise the agent gets no nginx wrapper or log
  // directory.
  if (nginx_) {
    o.env.push_back("ZENTROP_AGENT_NGINX_BIN=" + nginx_->wrapper());
    o.env.push_back("ZENTROP_AGENT_NGINX_LOG_DIR=" + nginx_->logDir());
  }
  return o;
}

support::NginxOptions AgentTest::nginxOptions() {
  support::NginxOptions o;
  o.user = "www-data";
  o.defaultServerPort = 8081;
  o.defaultServerReturn = "404";
  o.accessLog = true;
  o.workerConnections = 512;
  return o;
}

::testing::AssertionResult AgentTest::startNginx(support::NginxOptions opts) {
  // nginx daemonises; adopting the master lets stop() reap it.
  support::becomeSubreaper();
  // Any dir the caller set is overwritten.
  opts.dir = tmp_.sub("nginx");
  if (!support::makeDirs(opts.dir)) {
    return ::testing::AssertionFailure() << "cannot create " << opts.dir;
  }
  // nginx_ is set before start(), so TearDown also cleans up a failed start.
  nginx_ = std::make_unique<support::NginxPrefix>(std::move(opts));
  std::string err = nginx_->start();
  if (!err.empty()) {
    return ::testing::AssertionFailure() << err;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AgentTest::startAgent(AgentOptions opts) {
  std::string scratch = tmp_.sub("agent");
  support::makeDirs(scratch);
  // Calling this again destroys any previous agent first.
  agent_ = std::make_unique<AgentProcess>(std::move(opts), scratch);
  return agent_->start();
}

}  // namespace e2e
